#include "run_daily_people.h"

#include "config.h"
#include "user_store.h"

namespace run_daily {

std::vector<Person> people_for_run() {
  // Service-account mode: one run for the deployment.
  if (!config::user_mode()) return {Person{}};
  // User mode: every connected person, in store order, with their own settings.
  std::vector<Person> people;
  for (const auto& key : user_store::connected_users()) people.push_back(Person{key, user_store::env_overlay(key)});
  return people;
}

}  // namespace run_daily
