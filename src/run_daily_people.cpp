#include "run_daily_people.h"

#include "config.h"

namespace run_daily {

std::vector<Person> people_for_run() {
  // Service-account mode: one run for the deployment.
  if (!config::user_mode()) return {Person{}};
  // User mode needs the user store; without connected people there is nobody to run for.
  return {};
}

}  // namespace run_daily
