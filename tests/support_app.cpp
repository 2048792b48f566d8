/*
 * Builds the web app for tests with one extra GET /test/signin route, which signs in a user named
 * by the query's email and name (defaulting to Ann). sign_in calls that route and returns the
 * session cookie. handle runs one request through the app, optionally carrying a Cookie header,
 * and returns the response.
 */
#include "support.h"

#include <nlohmann/json.hpp>

#include "web/app.h"
#include "web/auth.h"

namespace testing_support {

std::unique_ptr<web::App> test_app() { return test_app(web::AppCollaborators{}); }

std::unique_ptr<web::App> test_app(web::AppCollaborators parts) {
  auto app = web::create_app(std::move(parts));
  add_test_route(app->router(), "GET", "/test/signin", [](web::Request& req, web::Response& res) {
    web::sign_in(req, web::User{req.query_param("email", "ann@example.com"), req.query_param("name", "Ann"), "",
                                std::nullopt});
    res.json({{"ok", true}});
  });
  return app;
}

std::string sign_in(web::App& app, const std::string& email, const std::string& name) {
  web::Request req;
  req.method = "GET";
  req.path = "/test/signin";
  req.query = {{"email", email}, {"name", name}};
  std::string set_cookie = handle(app, std::move(req), "").header("Set-Cookie");
  // Keeps only the part before the first ';', which is the cookie's name=value without attributes;
  // if there is no ';', find gives npos and substr keeps the whole header.
  return set_cookie.substr(0, set_cookie.find(';'));
}

web::Response handle(web::App& app, web::Request req, const std::string& cookie) {
  if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
  web::Response res;
  app.handle(req, res);
  return res;
}

}  // namespace testing_support
