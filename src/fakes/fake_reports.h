// The suite's two other servers on the fake cloud, as this copy meets them:
//
//   FakeReportServer  the maker's error-report server (https://reports.tessary.app/v1/report):
//                     takes a JSON report, refuses one without an ID token, records what it got
//                     and answers {"ok": true, "report_id"}; scripted answers play its failures.
//   FakeSuiteGateway  the Lumaro gateway's internal update API (GATEWAY_URL, plain http to
//                     the fake cloud under /lumaro-gateway): GET /internal/suite/version and
//                     POST /internal/suite/update, only with the right "x-lm-gateway" secret.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

class FakeReportServer {
 public:
  static constexpr const char* HOST = "reports.tessary.app";
  static constexpr const char* URL = "https://reports.tessary.app/v1/report";

  explicit FakeReportServer(FakeCloud& cloud);
  ~FakeReportServer();
  // The next report is answered with this status, body and content type instead.
  void answer_next(int status, const std::string& body, const std::string& content_type = "application/json");
  // The reports accepted (parsed bodies), in order.
  std::vector<Json> reports() const;

 private:
  struct Answer {
    int status;
    std::string body, type;
  };
  mutable std::mutex mutex_;
  std::deque<Answer> scripted_;
  std::vector<Json> reports_;
};

class FakeSuiteGateway {
 public:
  static constexpr const char* HOST = "lumaro-gateway";
  static constexpr const char* SECRET = "gateway-secret-for-tests";

  explicit FakeSuiteGateway(FakeCloud& cloud);
  // The value for GATEWAY_URL.
  static std::string url(const FakeCloud& cloud) { return cloud.url() + "/" + HOST; }
  void set_version(const Json& answer);
  void set_update(const Json& answer, int status = 200);
  int updates() const;

 private:
  bool allowed(const web::Request& req, web::Response& res) const;
  mutable std::mutex mutex_;
  std::string version_;  // JSON texts of the answers
  std::string update_;
  int update_status_ = 200;
  int updates_ = 0;
};

}  // namespace fakes
