#include "web/frame/route_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "config.h"
#include "support.h"
#include "web/app.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The application in a temporary project, asked about request heads as the server asks it.
class Gate : public ::testing::Test {
 protected:
  TempDir project, bin, home;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<web::App> app;

  void SetUp() override {
    SKIP_WITHOUT_POSIX_SHELL();  // the machine's cron is played by shell scripts
    set("TESSARY_PROJECT_DIR", project.path().string());
    for (const char* k : {"STATE_DIR", "ZOOM_APP_MODE", "BASE_PATH", "BASE_URL", "SESSION_SECRET_KEY", "ROLES_FILE",
                          "TRUST_PROXY_AUTH", "GATEWAY_SECRET", "LOCAL_PORT"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
    testing_support::install_fake_cron(bin.path());
    set("HOME", home.path().string());
    set("PATH", testing_support::path_with(bin.path()));
  }
  void TearDown() override {
    app.reset();
    envs.clear();
    config::load();
  }
  void set(const std::string& k, const std::string& v) { envs.push_back(std::make_unique<ScopedEnv>(k, v)); }

  void start() {
    config::load();
    app = testing_support::test_app();
  }
  std::string cookie_for(const std::string& email) { return testing_support::sign_in(*app, email, ""); }
  // A request head as a same-origin browser page on port 8080 sends it.
  static web::Request head(const std::string& method, const std::string& path, const std::string& cookie = "") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.local_port = 8080;
    req.headers = {{"Host", "127.0.0.1:8080"}};
    if (method != "GET") req.headers.emplace_back("Origin", "http://127.0.0.1:8080");
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    return req;
  }
  // 0 when admitted (the body would be read and the handler run), else the answer's status.
  int admitted(web::Request req, std::string* location = nullptr, std::string* body = nullptr) {
    web::Admission a = app->admit(req);
    if (!a.answered) return 0;
    if (location) *location = a.answer.header("Location");
    if (body) *body = a.answer.body;
    return a.answer.status;
  }
};

// A path that matches `pattern`, parameters filled in.
std::string sample_path(const std::string& pattern) {
  std::string out;
  for (const auto& seg : base::split(pattern, '/')) {
    if (seg.empty()) continue;
    out += "/" + (seg.front() == '{' ? std::string("x1") : seg);
  }
  return out.empty() || pattern.back() == '/' ? out + "/" : out;
}

TEST_F(Gate, EveryRouteOfTheAppHasItsRowAndAnUnlistedRouteStopsTheStart) {
  start();
  size_t checked = 0;
  for (const auto& route : app->router().routes()) {
    if (route.row.pattern.rfind("/test/", 0) == 0) continue;
    const web::RouteRow* row = web::find_route_row(route.method, route.row.pattern);
    ASSERT_NE(row, nullptr) << route.method << " " << route.row.pattern;
    EXPECT_EQ(row->access, route.row.access) << route.row.pattern;
    ++checked;
  }
  EXPECT_GE(checked, 30u);
  web::Router strict(/*rows_required=*/true);
  EXPECT_THROW(strict.get("/api/not-in-the-table", [](web::Request&, web::Response&) {}), std::logic_error);
}

// Every route, for each kind of caller, in service-account mode with a roles file: nobody
// signed in is sent to sign in before any body is read; a signed-in person who is not an
// administrator is refused every change an administrator's route makes; an administrator
// passes everywhere.
TEST_F(Gate, WalkingTheTableAsEachKindOfCaller) {
  project.write("roles.json", R"({"users": {"ann@example.com": ["staff"], "boss@example.com": ["admin"]}})");
  set("ROLES_FILE", (project / "roles.json").string());
  set("ZOOM_APP_MODE", "s2s");
  start();
  std::string ann = cookie_for("ann@example.com"), boss = cookie_for("boss@example.com");
  for (const auto& route : app->router().routes()) {
    const web::RouteRow& row = route.row;
    if (row.pattern.rfind("/test/", 0) == 0) continue;
    std::string path = sample_path(row.pattern);
    std::string where = row.method + " " + path;
    bool guarded = row.access == web::Access::User || row.access == web::Access::Admin;
    bool change = row.method != "GET";

    std::string location;
    int anonymous = admitted(head(row.method, path), &location);
    if (guarded) {
      EXPECT_EQ(anonymous, 307) << where;
      EXPECT_EQ(location, "/login") << where;
    } else {
      EXPECT_EQ(anonymous, 0) << where;
    }

    std::string body;
    int staff = admitted(head(row.method, path, ann), nullptr, &body);
    if (row.access == web::Access::Admin && change) {
      EXPECT_EQ(staff, 403) << where;
      EXPECT_EQ(Json::parse(body), (Json{{"ok", false}, {"error", "Admin only"}})) << where;
    } else {
      EXPECT_EQ(staff, 0) << where;
    }
    EXPECT_EQ(admitted(head(row.method, path, boss)), 0) << where;
  }
  // Pages of administrators' routes answer non-administrators in their own way.
  web::Request page = head("GET", "/pipeline", ann);
  web::Response res;
  app->handle(page, res);
  EXPECT_EQ(res.header("Location"), "/meetings");
}

// Changes must come from this app's own pages; a Host that is not this app's is refused; a JSON
// route takes JSON only; nothing is read for a route that does not exist.
TEST_F(Gate, OriginHostAndBodyTypeAreCheckedFromTheHead) {
  set("BASE_URL", "https://suite.example/meet");
  start();
  std::string cookie = cookie_for("ann@example.com");
  auto with = [&](web::Request req, const web::Pairs& headers) {
    for (const auto& [k, v] : headers) {
      std::erase_if(req.headers, [&](const auto& h) { return h.first == k; });
      if (!v.empty()) req.headers.emplace_back(k, v);
    }
    return req;
  };
  web::Request post = head("POST", "/api/settings", cookie);
  web::Request get = head("GET", "/meetings", cookie);
  struct Case {
    const char* name;
    web::Request req;
    int want;
  } cases[] = {
      {"same origin", post, 0},
      {"localhost", with(post, {{"Origin", "http://localhost:8080"}, {"Host", "localhost:8080"}}), 0},
      {"BASE_URL's origin and host", with(post, {{"Origin", "https://suite.example"}, {"Host", "suite.example"}}), 0},
      {"another port", with(post, {{"Origin", "http://127.0.0.1:9999"}}), 403},
      {"another site", with(post, {{"Origin", "https://evil.example"}}), 403},
      {"opaque origin", with(post, {{"Origin", "null"}}), 403},
      {"referer of this app", with(post, {{"Origin", ""}, {"Referer", "http://127.0.0.1:8080/settings?x=1"}}), 0},
      {"referer elsewhere", with(post, {{"Origin", ""}, {"Referer", "http://127.0.0.1:8081/"}}), 403},
      {"neither", with(post, {{"Origin", ""}}), 403},
      {"page with a rebound host", with(get, {{"Host", "evil.example:8080"}}), 421},
      {"change with a rebound host", with(post, {{"Host", "attacker.example"}}), 421},
      {"JSON", with(post, {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", "2"}}), 0},
      {"text", with(post, {{"Content-Type", "text/plain"}, {"Content-Length", "2"}}), 415},
      {"a form", with(post, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "2"}}), 415},
      {"files", with(post, {{"Content-Type", "multipart/form-data; boundary=b"}, {"Content-Length", "99"}}), 415},
      {"no route", head("POST", "/api/nothing-here", cookie), 404},
      {"another method", head("DELETE", "/meetings", cookie), 405},
  };
  for (const auto& c : cases) EXPECT_EQ(admitted(c.req), c.want) << c.name;
}

// Through real sockets: the server asks the application before reading; a body that is not
// JSON, or nested too deep, is refused and changes nothing.
TEST_F(Gate, ServedRequestsAreCheckedAndBadJsonChangesNothing) {
  set("ZOOM_APP_MODE", "local");
  start();
  std::string cookie = cookie_for("ann@example.com");
  web::HttpServer server(*app);
  ASSERT_TRUE(server.start_background("127.0.0.1", 0));
  std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  auto post = [&](const std::string& path, const std::string& body, const std::string& from) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = origin + path;
    r.headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", from}};
    r.body = body;
    return base::http_request(r);
  };
  fs::path crontab = bin / "crontab.txt";
  auto set_ok = post("/api/setup/schedule", R"({"enabled": true, "time": "06:15"})", origin);
  ASSERT_EQ(set_ok.status, 200) << set_ok.body;
  std::string installed = testing_support::slurp(crontab);
  ASSERT_NE(installed.find("15 6 * * * cd "), std::string::npos) << installed;

  EXPECT_EQ(post("/api/setup/schedule", R"({"enabled": false})", "http://127.0.0.1:1").status, 403);
  std::string deep(60000, '[');
  for (const std::string& bad : {std::string(R"({"enabled": fal)"), std::string("{\"enabled\": false"),
                                 std::string(65, '[') + std::string(65, ']'), deep}) {
    auto res = post("/api/setup/schedule", bad, origin);
    EXPECT_EQ(res.status, 400) << bad.substr(0, 40);
    EXPECT_EQ(Json::parse(res.body)["error"], "The request body is not valid JSON.");
  }
  EXPECT_EQ(testing_support::slurp(crontab), installed);  // still scheduled
  // Sixty-four levels reach the handler, which finds nothing to save in them.
  auto at_limit = post("/api/settings", std::string(63, '[') + "{}" + std::string(63, ']'), origin);
  EXPECT_EQ(Json::parse(at_limit.body)["error"], "Nothing to save");
  auto saved = post("/api/settings", R"({"meeting_types": "a"})", origin);
  EXPECT_EQ(saved.status, 200) << saved.body;
  server.stop();
}

TEST(JsonNesting, DeepStateFilesReadAsEmptyAndStringsDoNotCount) {
  TempDir dir;
  fs::path deep = dir.write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_TRUE(base::read_json_tolerant(deep).is_null());
  Json out;
  EXPECT_TRUE(base::parse_json_checked(R"({"text": "[[[[[[[[[[ \" {{{{{{"})", out, 2));
  EXPECT_EQ(out["text"], "[[[[[[[[[[ \" {{{{{{");
  EXPECT_FALSE(base::parse_json_checked("[[[1]]]", out, 2));
  EXPECT_TRUE(base::parse_json_checked("[[1]]", out, 2));
}

}  // namespace
