// What the setup and settings pages accept and how they word what was granted: the check of
// every personal setting before it is saved (a wrong value is refused naming its field, and
// nothing is saved), and OAuth scopes in plain words.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace web::setting_values {

struct Problem {
  std::string field;    // the setting key, which is also the form field's name
  std::string message;  // names the field as the page labels it, and what it takes
};

// The first value in `values` (setting key → JSON value, in order) that the phases could not
// run with, or absent. An empty value is always fine: the deployment's value applies then.
// Keys that are not settings are not looked at.
std::optional<Problem> check(const Json& values);

// A Zoom scope the app asks for, in plain words ("list your cloud recordings"); the
// scope itself when it is not one this app knows.
std::string scope_words(const std::string& scope);
// [{"scope", "words"}] for a space-separated scope list, in order.
Json scope_list(const std::string& scopes);

}  // namespace web::setting_values
