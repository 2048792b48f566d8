#include "web/auth.h"

#include <nlohmann/json.hpp>

#include "errors.h"

namespace web {

Json user_to_json(const User& user) {
  Json j{{"email", user.email}, {"name", user.name}, {"picture", user.picture}};
  if (user.id_token) j["id_token"] = *user.id_token;
  return j;
}

std::optional<User> user_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  User u{text("email"), text("name"), text("picture"), std::nullopt};
  if (u.email.empty()) return std::nullopt;
  if (j.contains("id_token") && j["id_token"].is_string()) u.id_token = j["id_token"].get<std::string>();
  return u;
}

std::optional<User> current_user(const Request& req) { return user_from_json(req.session.get("user")); }

User require_user(const Request& req) {
  auto u = current_user(req);
  if (!u) throw NotAuthenticatedException();
  return *u;
}

void sign_in(Request& req, const User& user) { req.session.set("user", user_to_json(user)); }

}  // namespace web
