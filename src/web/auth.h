// Who is signed in: the suite gateway's identity when it can be trusted, else the session's
// "user". Routes that need a user call require_user().
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "web/http_server.h"

namespace web {

struct User {
  std::string email;
  std::string name;
  std::string picture;
  std::optional<std::string> id_token;  // only from the suite gateway
};

Json user_to_json(const User& user);
// A user record from JSON; absent when it has no e-mail address.
std::optional<User> user_from_json(const Json& j);

// The signed-in user of this request, or absent.
std::optional<User> current_user(const Request& req);
// The signed-in user; throws NotAuthenticatedException when there is none.
User require_user(const Request& req);

// Signs `user` in for this browser session.
void sign_in(Request& req, const User& user);

}  // namespace web
