#include "fakes/fake_tasks.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"

namespace fakes {

namespace {

constexpr const char* TASKS_SCOPE = "https://www.googleapis.com/auth/tasks";

bool digits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// The date part of an RFC 3339 date-time ("2026-04-01T00:00:00.000Z", "…T09:30:00+02:00") when
// it is one of a real calendar date; "" otherwise.
std::string rfc3339_date(const std::string& t) {
  if (!digits(t, 0, 4) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2)) return "";
  if (t[10] != 'T' && t[10] != 't') return "";
  if (!digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' || !digits(t, 17, 2)) return "";
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return "";
  }
  std::string zone = t.substr(i);
  bool zone_ok = zone == "Z" || zone == "z" ||
                 (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
                  digits(zone, 4, 2));
  if (!zone_ok) return "";
  int year = std::stoi(t.substr(0, 4)), month = std::stoi(t.substr(5, 2)), day = std::stoi(t.substr(8, 2));
  int hour = std::stoi(t.substr(11, 2)), minute = std::stoi(t.substr(14, 2)), second = std::stoi(t.substr(17, 2));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return "";
  int max = days[month - 1] + (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0) ? 1 : 0);
  if (day > max) return "";
  return t.substr(0, 10);
}

std::string etag(const std::string& id) {
  std::string e = "\"e";
  e += id;
  e += '"';
  return e;
}

std::string now_rfc3339() {
  return base::clock::format_utc(base::clock::now(), "%Y-%m-%dT%H:%M:%S.000Z");
}

}  // namespace

FakeTasks::FakeTasks(FakeCloud& cloud, FakeDrive& drive) : drive_(drive) {
  lists_.push_back({DEFAULT_LIST_ID, "My Tasks", {}});
  auto bind = [this](void (FakeTasks::*m)(web::Request&, web::Response&)) {
    return [this, m](web::Request& req, web::Response& res) { (this->*m)(req, res); };
  };
  cloud.on("GET", HOST, "/tasks/v1/users/@me/lists", bind(&FakeTasks::lists));
  cloud.on("GET", HOST, "/tasks/v1/lists/{list}/tasks", bind(&FakeTasks::list_tasks));
  cloud.on("POST", HOST, "/tasks/v1/lists/{list}/tasks", bind(&FakeTasks::insert));
}

std::string FakeTasks::add_list(const std::string& title) {
  std::lock_guard lock(mutex_);
  std::string id = "TL" + std::to_string(next_id_++) + "fake";
  lists_.push_back({id, title, {}});
  return id;
}

std::vector<Json> FakeTasks::tasks(const std::string& list) const {
  std::lock_guard lock(mutex_);
  auto* l = const_cast<FakeTasks*>(this)->find_list(list);
  return l ? l->tasks : std::vector<Json>{};
}

FakeTasks::List* FakeTasks::find_list(const std::string& id) {
  const std::string& want = id == "@default" ? std::string(DEFAULT_LIST_ID) : id;
  for (auto& l : lists_) {
    if (l.id == want) return &l;
  }
  return nullptr;
}

bool FakeTasks::admit(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return false;
  std::function<std::set<std::string>(const std::string&)> scopes_of;
  {
    std::lock_guard lock(mutex_);
    scopes_of = token_scopes;
  }
  if (scopes_of) {
    std::string token = base::trim(req.header("Authorization").substr(7));
    auto scopes = scopes_of(token);
    if (!scopes.empty() && !scopes.count(TASKS_SCOPE)) {
      Json body = google_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
      body["error"]["status"] = "PERMISSION_DENIED";
      res.json(body, 403);
      return false;
    }
  }
  return true;
}

void FakeTasks::lists(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  Json items = Json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : lists_) {
      items.push_back({{"kind", "tasks#taskList"}, {"id", l.id}, {"etag", etag(l.id)}, {"title", l.title},
                       {"updated", now_rfc3339()},
                       {"selfLink", "https://www.googleapis.com/tasks/v1/users/@me/lists/" + l.id}});
    }
  }
  res.json(Json{{"kind", "tasks#taskLists"}, {"etag", "\"lists\""}, {"items", items}});
}

void FakeTasks::list_tasks(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  std::lock_guard lock(mutex_);
  List* l = find_list(req.param("list"));
  if (!l) return answer_google_error(res, 400, "Invalid task list ID", "invalid");
  Json items = Json::array();
  for (const auto& t : l->tasks) items.push_back(t);
  res.json(Json{{"kind", "tasks#tasks"}, {"etag", "\"tasks\""}, {"items", items}});
}

void FakeTasks::insert(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  Json body = req.json();
  if (!body.is_object()) return answer_google_error(res, 400, "Parse Error", "parseError");
  Json task{{"kind", "tasks#task"}};
  for (const char* key : {"title", "notes", "due"}) {
    if (body.contains(key) && !body[key].is_string()) {
      return answer_google_error(res, 400, std::string("Invalid value for: ") + key, "invalid");
    }
  }
  std::string due;
  if (body.contains("due")) {
    std::string text = body["due"].get<std::string>();
    due = rfc3339_date(text);
    if (due.empty()) return answer_google_error(res, 400, "Invalid value for: Invalid format: \"" + text + "\"", "invalid");
  }
  std::lock_guard lock(mutex_);
  List* l = find_list(req.param("list"));
  if (!l) return answer_google_error(res, 400, "Invalid task list ID", "invalid");
  std::string id = "T";
  id += std::to_string(next_id_++);
  id += "fakeTask";
  task["id"] = id;
  task["etag"] = etag(id);
  task["title"] = body.value("title", "");
  task["updated"] = now_rfc3339();
  task["selfLink"] = "https://www.googleapis.com/tasks/v1/lists/" + l->id + "/tasks/" + id;
  char position[24];
  std::snprintf(position, sizeof position, "%020zu", l->tasks.size());
  task["position"] = position;
  if (body.contains("notes")) task["notes"] = body["notes"];
  task["status"] = "needsAction";
  if (!due.empty()) task["due"] = due + "T00:00:00.000Z";
  task["links"] = Json::array();
  task["webViewLink"] = "https://tasks.google.com/task/" + id;
  l->tasks.push_back(task);
  res.json(task);
}

}  // namespace fakes
