#include "fakes/fake_reports.h"

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace fakes {

FakeReportServer::FakeReportServer(FakeCloud& cloud) {
  cloud.on("POST", HOST, "/v1/report", [this](web::Request& req, web::Response& res) {
    std::lock_guard lock(mutex_);
    if (!scripted_.empty()) {
      Answer a = scripted_.front();
      scripted_.pop_front();
      return res.text(a.body, a.status, a.type);
    }
    if (req.header("Content-Type").rfind("application/json", 0) != 0) {
      return res.json(Json{{"ok", false}, {"error", "Reports are JSON"}}, 415);
    }
    Json body = base::parse_json_tolerant(req.body);
    if (!body.is_object() || !body.contains("id_token") || !body["id_token"].is_string() ||
        body["id_token"].get<std::string>().empty()) {
      return res.json(Json{{"ok", false}, {"error", "The report carries no identity token"}}, 401);
    }
    reports_.push_back(body);
    res.json(Json{{"ok", true}, {"report_id", "r-" + std::to_string(reports_.size())}});
  });
}

FakeReportServer::~FakeReportServer() = default;

void FakeReportServer::answer_next(int status, const std::string& body, const std::string& content_type) {
  std::lock_guard lock(mutex_);
  scripted_.push_back({status, body, content_type});
}

std::vector<Json> FakeReportServer::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

FakeSuiteGateway::FakeSuiteGateway(FakeCloud& cloud)
    : version_(Json{{"installed", true}, {"current", "2.3.0"}, {"latest", "2.4.0"}, {"behind", true},
                    {"notes_url", "https://lumaro.example/releases/2.4.0"}}.dump()),
      update_(Json{{"ok", true}, {"updated", true}, {"message", "Lumaro is updating — the suite will restart"}}.dump()) {
  cloud.on("GET", HOST, "/internal/suite/version", [this](web::Request& req, web::Response& res) {
    std::lock_guard lock(mutex_);
    if (!allowed(req, res)) return;
    res.text(version_, 200, "application/json");
  });
  cloud.on("POST", HOST, "/internal/suite/update", [this](web::Request& req, web::Response& res) {
    std::lock_guard lock(mutex_);
    if (!allowed(req, res)) return;
    ++updates_;
    res.text(update_, update_status_, "application/json");
  });
}

bool FakeSuiteGateway::allowed(const web::Request& req, web::Response& res) const {
  if (req.header("x-lm-gateway") == SECRET) return true;
  res.json(Json{{"ok", false}, {"error", "Not from the gateway"}}, 401);
  return false;
}

void FakeSuiteGateway::set_version(const Json& answer) {
  std::lock_guard lock(mutex_);
  version_ = answer.dump();
}

void FakeSuiteGateway::set_update(const Json& answer, int status) {
  std::lock_guard lock(mutex_);
  update_ = answer.dump();
  update_status_ = status;
}

int FakeSuiteGateway::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

}  // namespace fakes
