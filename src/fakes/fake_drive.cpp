#include "fakes/fake_drive.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/text.h"

namespace fakes {
namespace fs = std::filesystem;

namespace {

constexpr const char* HOST = "www.googleapis.com";
constexpr const char* FOLDER = "application/vnd.google-apps.folder";
constexpr const char* SPREADSHEET = "application/vnd.google-apps.spreadsheet";
constexpr const char* SESSION_BASE = "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=";

std::string canonical_status(int code) {
  switch (code) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

// ---- field masks ----

struct Mask {
  bool whole = false;
  std::vector<std::pair<std::string, Mask>> children;
  Mask* child(const std::string& name) {
    for (auto& [k, v] : children) {
      if (k == name) return &v;
    }
    children.emplace_back(name, Mask{});
    return &children.back().second;
  }
  const Mask* find(const std::string& name) const {
    for (const auto& [k, v] : children) {
      if (k == name || k == "*") return &v;
    }
    return nullptr;
  }
};

void merge(Mask& into, const Mask& from) {
  if (from.whole) into.whole = true;
  for (const auto& [k, v] : from.children) merge(*into.child(k), v);
}

Mask parse_mask(const std::string& s, size_t& i) {
  Mask m;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '(' && s[i] != ')') ++i;
    std::string path = base::trim(s.substr(start, i - start));
    Mask* node = &m;
    if (!path.empty()) {
      for (auto& seg : base::split(path, '.')) {
        for (auto& part : base::split(seg, '/')) node = node->child(part);
      }
    }
    if (i < s.size() && s[i] == '(') {
      ++i;
      Mask sub = parse_mask(s, i);
      if (i < s.size() && s[i] == ')') ++i;
      merge(*node, sub);
    } else if (!path.empty()) {
      node->whole = true;
    }
    if (i < s.size() && s[i] == ',') {
      ++i;
    } else if (i < s.size() && s[i] == ')') {
      return m;
    }
  }
  return m;
}

Json apply_mask(const Json& v, const Mask& m) {
  if (m.whole || m.children.empty()) return v;
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& x : v) out.push_back(apply_mask(x, m));
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (const Mask* c = m.find(it.key())) out[it.key()] = apply_mask(it.value(), *c);
  }
  return out;
}

// ---- the query language of files.list ----

struct QueryError {};

struct Token {
  enum Kind { Word, String, Symbol, End } kind;
  std::string text;
};

std::vector<Token> tokenize(const std::string& q) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < q.size()) {
    char c = q[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '\'') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < q.size()) {
        if (q[i] == '\\' && i + 1 < q.size()) {
          s += q[i + 1];
          i += 2;
        } else if (q[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          s += q[i++];
        }
      }
      if (!closed) throw QueryError{};
      out.push_back({Token::String, s});
    } else if (c == '!' || c == '<' || c == '>') {
      if (i + 1 < q.size() && q[i + 1] == '=') {
        out.push_back({Token::Symbol, std::string{c, '='}});
        i += 2;
      } else if (c == '!') {
        throw QueryError{};
      } else {
        out.push_back({Token::Symbol, std::string(1, c)});
        ++i;
      }
    } else if (std::strchr("(){}=", c) != nullptr) {
      out.push_back({Token::Symbol, std::string(1, c)});
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_' || q[i] == '.')) ++i;
      out.push_back({Token::Word, q.substr(start, i - start)});
    } else {
      throw QueryError{};
    }
  }
  out.push_back({Token::End, ""});
  return out;
}

using Pred = std::function<bool(const FakeDriveFile&)>;

// A parsed query: its test, and, when the query can only hold children of certain folders, those
// folders (the listing then tests just their children instead of every file).
struct Query {
  Pred pred;
  std::optional<std::set<std::string>> within;
};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c & 0x80) != 0; }

// Drive's `name contains`: case-insensitive prefix match on the name's word tokens.
bool name_contains(const std::string& name, const std::string& needle) {
  std::string n = base::lower(name), k = base::lower(needle);
  if (k.empty()) return true;
  for (size_t pos = n.find(k); pos != std::string::npos; pos = n.find(k, pos + 1)) {
    if (pos == 0 || !is_word_char(n[pos - 1]) || !is_word_char(k[0])) return true;
  }
  return false;
}

class QueryParser {
 public:
  QueryParser(const std::string& q, std::function<std::string(const std::string&)> resolve)
      : tokens_(tokenize(q)), resolve_(std::move(resolve)) {}

  Query parse() {
    Query p = expr();
    if (peek().kind != Token::End) throw QueryError{};
    return p;
  }
  const std::set<std::string>& parents() const { return parents_; }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  Token next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  void expect(Token::Kind kind, const std::string& text) {
    Token t = next();
    if (t.kind != kind || t.text != text) throw QueryError{};
  }
  std::string string_value() {
    Token t = next();
    if (t.kind != Token::String) throw QueryError{};
    return t.text;
  }
  bool is_word(const char* w) const { return peek().kind == Token::Word && peek().text == w; }

  // and/or are applied left to right.
  Query expr() {
    Query left = unary();
    for (;;) {
      if (is_word("and")) {
        next();
        Query right = unary();
        // Either side's folders bound the answer; the smaller bound is the cheaper one.
        auto within = left.within;
        if (!within || (right.within && right.within->size() < within->size())) within = right.within;
        left = {[l = left.pred, r = right.pred](const FakeDriveFile& f) { return l(f) && r(f); }, std::move(within)};
      } else if (is_word("or")) {
        next();
        Query right = unary();
        std::optional<std::set<std::string>> within;
        if (left.within && right.within) {
          within = *left.within;
          within->insert(right.within->begin(), right.within->end());
        }
        left = {[l = left.pred, r = right.pred](const FakeDriveFile& f) { return l(f) || r(f); }, std::move(within)};
      } else {
        return left;
      }
    }
  }

  Query unary() {
    if (is_word("not")) {
      next();
      Query inner = unary();
      return {[p = inner.pred](const FakeDriveFile& f) { return !p(f); }, std::nullopt};
    }
    if (peek().kind == Token::Symbol && peek().text == "(") {
      next();
      Query inner = expr();
      expect(Token::Symbol, ")");
      return inner;
    }
    if (peek().kind == Token::String) {
      std::string id = resolve_(peek().text);
      return {term(), std::set<std::string>{id}};
    }
    return {term(), std::nullopt};
  }

  Pred term() {
    Token t = next();
    if (t.kind == Token::String) {
      expect(Token::Word, "in");
      expect(Token::Word, "parents");
      std::string id = resolve_(t.text);
      parents_.insert(id);
      return [id](const FakeDriveFile& f) { return std::find(f.parents.begin(), f.parents.end(), id) != f.parents.end(); };
    }
    if (t.kind != Token::Word) throw QueryError{};
    if (t.text == "appProperties" || t.text == "properties") {
      bool app = t.text == "appProperties";
      expect(Token::Word, "has");
      expect(Token::Symbol, "{");
      expect(Token::Word, "key");
      expect(Token::Symbol, "=");
      std::string key = string_value();
      expect(Token::Word, "and");
      expect(Token::Word, "value");
      expect(Token::Symbol, "=");
      std::string value = string_value();
      expect(Token::Symbol, "}");
      return [app, key, value](const FakeDriveFile& f) {
        const auto& props = app ? f.appProperties : f.properties;
        auto it = props.find(key);
        return it != props.end() && it->second == value;
      };
    }
    Token op = next();
    bool is_contains = op.kind == Token::Word && op.text == "contains";
    if (!is_contains && (op.kind != Token::Symbol || (op.text != "=" && op.text != "!="))) throw QueryError{};
    bool negate = op.text == "!=";
    if (t.text == "trashed") {
      if (is_contains) throw QueryError{};
      Token v = next();
      if (v.kind != Token::Word || (v.text != "true" && v.text != "false")) throw QueryError{};
      bool want = v.text == "true";
      return [want, negate](const FakeDriveFile& f) { return (f.trashed == want) != negate; };
    }
    if (t.text == "name" || t.text == "mimeType") {
      bool name = t.text == "name";
      std::string v = string_value();
      if (is_contains) {
        return [name, v](const FakeDriveFile& f) {
          return name ? name_contains(f.name, v) : f.mimeType.find(v) != std::string::npos;
        };
      }
      return [name, v, negate](const FakeDriveFile& f) { return ((name ? f.name : f.mimeType) == v) != negate; };
    }
    throw QueryError{};
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  std::function<std::string(const std::string&)> resolve_;
  std::set<std::string> parents_;
};

std::string path_at_host(const std::string& path) {
  size_t slash = path.find('/', 1);
  return slash == std::string::npos ? "/" : path.substr(slash);
}

std::vector<std::string> comma_list(const std::string& s) { return base::split_list(s, ','); }

bool parse_u64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(s);
  return true;
}

// One key of files.list's orderBy.
struct SortKey {
  enum Kind { Name, Folder, Created } kind;
  bool desc;
};

// Drive sorts names alphabetically, not by code point: letters compare without their case
// ("apple" before "Banana"), digits as text ("12" before "2"). Equal names keep a stable order.
int compare_names(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); };
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// The keys of an orderBy value ("folder,name desc"). The fake keeps no times, so of Drive's keys
// it sorts by name, folder (folders first) and createdTime (creation order); any other key is
// refused rather than ignored, so that a caller relying on it notices. Throws QueryError.
std::vector<SortKey> parse_order(const std::string& text) {
  std::vector<SortKey> keys;
  for (const std::string& item : base::split_list(text, ',')) {
    std::vector<std::string> words;
    for (const std::string& w : base::split(item, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.empty() || words.size() > 2 || (words.size() == 2 && words[1] != "desc" && words[1] != "asc")) {
      throw QueryError{};
    }
    bool desc = words.size() == 2 && words[1] == "desc";
    if (words[0] == "name") {
      keys.push_back({SortKey::Name, desc});
    } else if (words[0] == "folder") {
      keys.push_back({SortKey::Folder, desc});
    } else if (words[0] == "createdTime") {
      keys.push_back({SortKey::Created, desc});
    } else {
      throw QueryError{};
    }
  }
  return keys;
}

// The files that answer `query`, sorted by `order` (creation order without one). `kids` holds
// each folder's children's positions in `files`, ascending.
std::vector<const FakeDriveFile*> match(const std::vector<FakeDriveFile>& files,
                                        const std::unordered_map<std::string, std::vector<size_t>>& kids,
                                        const Query& query, const std::vector<SortKey>& order) {
  // The same answer as testing every file, in creation order: only the children of the folders
  // that bound the query can match, and their positions keep that order.
  std::vector<size_t> candidates;
  if (query.within) {
    for (const auto& p : *query.within) {
      if (auto it = kids.find(p); it != kids.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  } else {
    candidates.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) candidates[i] = i;
  }
  std::vector<const FakeDriveFile*> hits;
  for (size_t i : candidates) {
    const FakeDriveFile& f = files[i];
    if (f.id != FakeDrive::ROOT_ID && query.pred(f)) hits.push_back(&f);
  }
  if (!order.empty()) {
    const FakeDriveFile* first = files.data();
    std::stable_sort(hits.begin(), hits.end(), [&](const FakeDriveFile* a, const FakeDriveFile* b) {
      for (const SortKey& k : order) {
        int c = 0;
        if (k.kind == SortKey::Name) {
          c = compare_names(a->name, b->name);
        } else if (k.kind == SortKey::Folder) {
          c = (a->mimeType == FOLDER) == (b->mimeType == FOLDER) ? 0 : a->mimeType == FOLDER ? -1 : 1;
        } else {
          c = a - first < b - first ? -1 : a - first > b - first ? 1 : 0;
        }
        if (c != 0) return k.desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  return hits;
}

}  // namespace

Json google_error(int code, const std::string& message, const std::string& reason, const std::string& location,
                  const std::string& location_type) {
  Json item = {{"message", message}, {"domain", "global"}, {"reason", reason}};
  if (!location.empty()) item["location"] = location;
  if (!location_type.empty()) item["locationType"] = location_type;
  return {{"error", {{"code", code}, {"message", message}, {"errors", Json::array({item})}, {"status", canonical_status(code)}}}};
}

void answer_google_error(web::Response& res, int code, const std::string& message, const std::string& reason,
                         const std::string& location, const std::string& location_type) {
  res.json(google_error(code, message, reason, location, location_type), code);
  res.content_type = "application/json; charset=UTF-8";
}

Json select_fields(const Json& value, const std::string& mask) {
  if (base::trim(mask).empty()) return value;
  size_t i = 0;
  return apply_mask(value, parse_mask(mask, i));
}

std::string FakeSheet::cell(size_t row, size_t col) const {
  if (row >= cells.size() || col >= cells[row].size()) return "";
  return cells[row][col];
}

const FakeSheet* FakeSpreadsheet::sheet(const std::string& title) const {
  for (const auto& s : sheets) {
    if (s.title == title) return &s;
  }
  return nullptr;
}

FakeSheet* FakeSpreadsheet::sheet(const std::string& title) {
  for (auto& s : sheets) {
    if (s.title == title) return &s;
  }
  return nullptr;
}

FakeDrive::FakeDrive(FakeCloud& cloud) {
  token_ok = [](const std::string& token) { return !token.empty(); };
  dir_ = fs::temp_directory_path() / ("tessary-fake-drive-" + base::hex_encode(base::random_bytes(6)));
  fs::create_directories(dir_);
  FakeDriveFile root;
  root.id = ROOT_ID;
  root.name = "My Drive";
  root.mimeType = FOLDER;
  files_.push_back(root);
  index_locked(0);
  auto bind = [this](void (FakeDrive::*m)(web::Request&, web::Response&)) {
    return [this, m](web::Request& req, web::Response& res) { (this->*m)(req, res); };
  };
  cloud.on("GET", HOST, "/drive/v3/about", bind(&FakeDrive::about));
  cloud.on("GET", HOST, "/drive/v3/files", bind(&FakeDrive::list));
  cloud.on("POST", HOST, "/drive/v3/files", bind(&FakeDrive::create));
  cloud.on("GET", HOST, "/drive/v3/files/{id}", bind(&FakeDrive::get));
  cloud.on("GET", "drive.usercontent.google.com", "/download", bind(&FakeDrive::public_download));
  cloud.on("GET", "accounts.google.com", "/ServiceLogin", [](web::Request&, web::Response& res) {
    res.html("<!doctype html><html><head><title>Sign in - Google Accounts</title></head><body>Sign in</body></html>");
  });
  cloud.on("PATCH", HOST, "/drive/v3/files/{id}", bind(&FakeDrive::update));
  cloud.on("DELETE", HOST, "/drive/v3/files/{id}", bind(&FakeDrive::erase));
  cloud.on("POST", HOST, "/upload/drive/v3/files", bind(&FakeDrive::upload_start));
  cloud.on("PUT", HOST, "/upload/drive/v3/files", bind(&FakeDrive::upload_put));
}

FakeDrive::~FakeDrive() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeDrive::fail_next(int count, int status, const std::string& reason, const std::string& path_prefix,
                          const std::string& method, int skip) {
  std::lock_guard lock(mutex_);
  faults_.push_back({count, status, reason, path_prefix, method, skip});
}

bool FakeDrive::admit(const web::Request& req, web::Response& res, bool needs_token) {
  std::string path = path_at_host(req.path);
  std::optional<Fault> fault;
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(mutex_);
    for (auto& f : faults_) {
      if (f.count > 0 && path.rfind(f.prefix, 0) == 0 && (f.method.empty() || f.method == req.method)) {
        if (f.skip > 0) {
          --f.skip;
          break;
        }
        --f.count;
        fault = f;
        break;
      }
    }
    std::erase_if(faults_, [](const Fault& f) { return f.count <= 0; });
    check = token_ok;
  }
  if (fault) {
    std::string reason = fault->reason, message;
    switch (fault->status) {
      case 429: message = "Rate Limit Exceeded"; if (reason.empty()) reason = "rateLimitExceeded"; break;
      case 403: message = "User rate limit exceeded."; if (reason.empty()) reason = "userRateLimitExceeded"; break;
      case 404: message = "File not found: ."; if (reason.empty()) reason = "notFound"; break;
      case 500: message = "Internal Error"; if (reason.empty()) reason = "backendError"; break;
      case 502: message = "Bad Gateway"; if (reason.empty()) reason = "badGateway"; break;
      case 503: message = "The service is currently unavailable."; if (reason.empty()) reason = "backendError"; break;
      case 504: message = "Deadline exceeded"; if (reason.empty()) reason = "backendError"; break;
      default: message = "Error " + std::to_string(fault->status); if (reason.empty()) reason = "error"; break;
    }
    answer_google_error(res, fault->status, message, reason);
    return false;
  }
  if (!needs_token) return true;
  std::string auth = req.header("Authorization");
  const std::string prefix = "Bearer ";
  const char* see = " Expected OAuth 2 access token, login cookie or other valid authentication credential. "
                    "See https://developers.google.com/identity/sign-in/web/devconsole-project.";
  if (auth.rfind(prefix, 0) != 0 || base::trim(auth.substr(prefix.size())).empty()) {
    Json body = google_error(401, std::string("Request is missing required authentication credential.") + see,
                             "required", "Authorization", "header");
    body["error"]["errors"][0]["message"] = "Login Required.";
    res.json(body, 401);
    return false;
  }
  if (!check || !check(base::trim(auth.substr(prefix.size())))) {
    Json body = google_error(401, std::string("Request had invalid authentication credentials.") + see, "authError",
                             "Authorization", "header");
    body["error"]["errors"][0]["message"] = "Invalid Credentials";
    res.json(body, 401);
    return false;
  }
  return true;
}

std::string FakeDrive::new_id() {
  // Drive ids are long URL-safe texts; a counter keeps them distinct and readable in failures.
  return "fid" + std::to_string(next_id_++) + base::hex_encode(base::random_bytes(4));
}

std::string FakeDrive::resolve(const std::string& id) const { return id == "root" ? ROOT_ID : id; }

FakeDriveFile* FakeDrive::find(const std::string& id) {
  auto it = at_.find(resolve(id));
  return it == at_.end() ? nullptr : &files_[it->second];
}

void FakeDrive::index_locked(size_t pos) {
  at_[files_[pos].id] = pos;
  for (const auto& p : files_[pos].parents) {
    auto& kids = kids_[p];
    kids.insert(std::upper_bound(kids.begin(), kids.end(), pos), pos);
  }
}

void FakeDrive::unindex_parents_locked(size_t pos) {
  for (const auto& p : files_[pos].parents) {
    auto it = kids_.find(p);
    if (it == kids_.end()) continue;
    auto at = std::lower_bound(it->second.begin(), it->second.end(), pos);
    if (at != it->second.end() && *at == pos) it->second.erase(at);
  }
}

void FakeDrive::reindex_locked() {
  at_.clear();
  kids_.clear();
  for (size_t i = 0; i < files_.size(); ++i) index_locked(i);
}

const FakeDriveFile* FakeDrive::find(const std::string& id) const {
  return const_cast<FakeDrive*>(this)->find(id);
}

Json FakeDrive::resource(const FakeDriveFile& f) const {
  Json j = {{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mimeType}};
  j["parents"] = f.parents;
  j["trashed"] = f.trashed;
  if (!f.appProperties.empty()) j["appProperties"] = f.appProperties;
  if (!f.properties.empty()) j["properties"] = f.properties;
  if (f.has_content) j["size"] = std::to_string(f.size);
  return j;
}

std::string FakeDrive::create_locked(FakeDriveFile f) {
  f.id = new_id();
  for (auto& p : f.parents) p = resolve(p);
  if (f.mimeType == SPREADSHEET) {
    FakeSpreadsheet s;
    FakeSheet first;
    first.sheetId = 0;
    first.title = "Sheet1";
    s.sheets.push_back(first);
    spreadsheets_[f.id] = s;
  }
  files_.push_back(f);
  index_locked(files_.size() - 1);
  ++version_;
  return f.id;
}

std::string FakeDrive::add_folder(const std::string& name, const std::vector<std::string>& parents,
                                  const std::map<std::string, std::string>& app_properties) {
  std::lock_guard lock(mutex_);
  FakeDriveFile f;
  f.name = name;
  f.mimeType = FOLDER;
  f.parents = parents;
  f.appProperties = app_properties;
  return create_locked(f);
}

std::string FakeDrive::add_file(const std::string& name, const std::vector<std::string>& parents,
                                const std::string& content, const std::string& mime) {
  std::lock_guard lock(mutex_);
  FakeDriveFile f;
  f.name = name;
  f.mimeType = mime;
  f.parents = parents;
  bool blob = mime.rfind("application/vnd.google-apps.", 0) != 0;
  f.has_content = blob;
  f.size = blob ? content.size() : 0;
  std::string id = create_locked(f);
  if (blob) {
    std::ofstream out(dir_ / id, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  return id;
}

std::string FakeDrive::add_file_from_disk(const std::string& name, const std::vector<std::string>& parents,
                                          const std::filesystem::path& source, const std::string& mime) {
  std::lock_guard lock(mutex_);
  FakeDriveFile f;
  f.name = name;
  f.mimeType = mime;
  f.parents = parents;
  f.has_content = true;
  f.size = fs::file_size(source);
  std::string id = create_locked(f);
  fs::copy_file(source, dir_ / id, fs::copy_options::overwrite_existing);
  return id;
}

std::optional<FakeDriveFile> FakeDrive::file(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const FakeDriveFile* f = find(id);
  if (!f) return std::nullopt;
  return *f;
}

std::vector<FakeDriveFile> FakeDrive::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

std::vector<FakeDriveFile> FakeDrive::children(const std::string& parent_id) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeDriveFile> out;
  auto it = kids_.find(resolve(parent_id));
  if (it == kids_.end()) return out;
  for (size_t i : it->second) {
    if (!files_[i].trashed) out.push_back(files_[i]);
  }
  return out;
}

void FakeDrive::share_by_link(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto* f = find(id)) f->link_shared = true;
}

void FakeDrive::hide_from_api(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto* f = find(id)) f->api_hidden = true;
}

void FakeDrive::redirect_public_download(const std::string& id, const std::string& url) {
  std::lock_guard lock(mutex_);
  public_redirects_[id] = url;
}

void FakeDrive::public_download(web::Request& req, web::Response& res) {
  std::string id = req.query_param("id");
  std::lock_guard lock(mutex_);
  if (auto it = public_redirects_.find(id); it != public_redirects_.end()) return res.redirect(it->second, 302);
  const FakeDriveFile* f = find(id);
  if (!f || !f->has_content || f->trashed) {
    res.html("<!doctype html><html><head><title>Google Drive - Page Not Found</title></head><body>Sorry, the file you "
             "have requested does not exist.</body></html>",
             404);
    return;
  }
  if (!f->link_shared) {  // a private file: Google asks the visitor to sign in
    res.redirect("https://accounts.google.com/ServiceLogin?service=wise&continue=" +
                     base::percent_encode("https://drive.usercontent.google.com/download?id=" + id),
                 302);
    return;
  }
  res.set_file(dir_ / f->id, f->mimeType);
  res.set_header("Content-Disposition", "attachment; filename=\"" + f->name + "\"");
}

void FakeDrive::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const FakeDriveFile& f) { return f.id == id; });
  reindex_locked();
  ++version_;
  spreadsheets_.erase(id);
  std::error_code ec;
  fs::remove(dir_ / id, ec);
}

std::filesystem::path FakeDrive::content_path(const std::string& id) const { return dir_ / id; }

std::string FakeDrive::content(const std::string& id) const {
  std::ifstream in(content_path(id), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- routes ----

void FakeDrive::about(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  std::string fields = req.query_param("fields");
  if (fields.empty()) {
    answer_google_error(res, 400, "The 'fields' parameter is required for this method.", "required", "fields",
                        "parameter");
    return;
  }
  Json about;
  {
    std::lock_guard lock(mutex_);
    about = {{"kind", "drive#about"},
             {"user", {{"kind", "drive#user"}, {"displayName", display_name}, {"me", true}, {"emailAddress", email}}}};
  }
  res.json(select_fields(about, fields));
}

void FakeDrive::list(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  if (before_list) before_list(req.query_param("q"));
  uint64_t page_size = 100, offset = 0;
  if (req.has_query("pageSize")) {
    std::string v = req.query_param("pageSize");
    if (!parse_u64(v, page_size) || page_size < 1 || page_size > 1000) {
      answer_google_error(res, 400, "Invalid value '" + v + "'. Values must be within the range: [1, 1000]", "invalid",
                          "pageSize", "parameter");
      return;
    }
  }
  std::string token = req.query_param("pageToken");
  if (!token.empty() && (token.rfind("pt", 0) != 0 || !parse_u64(token.substr(2), offset))) {
    answer_google_error(res, 400, "Invalid Value", "invalid", "pageToken", "parameter");
    return;
  }
  std::vector<SortKey> order;
  try {
    order = parse_order(req.query_param("orderBy"));
  } catch (const QueryError&) {
    answer_google_error(res, 400, "Invalid Value", "invalid", "orderBy", "parameter");
    return;
  }
  std::lock_guard lock(mutex_);
  Query query{[](const FakeDriveFile&) { return true; }, std::nullopt};
  std::string q = req.query_param("q");
  if (!base::trim(q).empty()) {
    try {
      QueryParser parser(q, [this](const std::string& id) { return resolve(id); });
      query = parser.parse();
      for (const auto& p : parser.parents()) {
        if (!find(p)) {
          answer_google_error(res, 404, "File not found: " + p + ".", "notFound", "fileId", "parameter");
          return;
        }
      }
    } catch (const QueryError&) {
      answer_google_error(res, 400, "Invalid Value", "invalid", "q", "parameter");
      return;
    }
  }
  // The answer of a query stays as it is until the files change: paging through it tests and
  // sorts the files once, not once per page.
  const std::string cache_key = q + '\n' + req.query_param("orderBy");
  if (listed_.size() > 64) listed_.clear();
  Listed& answer_of = listed_[cache_key];
  if (answer_of.version != version_ || answer_of.hits.empty()) {
    answer_of.version = version_;
    answer_of.hits = match(files_, kids_, query, order);
  }
  const std::vector<const FakeDriveFile*>& hits = answer_of.hits;
  size_t take = static_cast<size_t>(std::min<uint64_t>(page_size, std::max<size_t>(page_cap, 1)));
  Json answer = {{"kind", "drive#fileList"}};
  size_t end = std::min(hits.size(), static_cast<size_t>(offset) + take);
  if (end < hits.size()) answer["nextPageToken"] = "pt" + std::to_string(end);
  answer["incompleteSearch"] = false;
  Json files = Json::array();
  for (size_t i = static_cast<size_t>(offset); i < end; ++i) files.push_back(resource(*hits[i]));
  answer["files"] = files;
  std::string fields = req.query_param("fields");
  res.json(select_fields(answer, fields.empty() ? "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)" : fields));
}


namespace {

// Drive refuses a property whose key and value together exceed 124 bytes of UTF-8 (deleting one,
// a null value, counts the key alone), as a permanent 403, and keeps nothing of the request.
bool properties_fit(const Json& body, web::Response& res) {
  for (const char* key : {"appProperties", "properties"}) {
    if (!body.contains(key) || !body[key].is_object()) continue;
    for (auto it = body[key].begin(); it != body[key].end(); ++it) {
      size_t bytes = it.key().size() + (it.value().is_string() ? it.value().get_ref<const std::string&>().size() : 0);
      if (bytes > 124) {
        answer_google_error(res, 403,
                            "Properties and app properties are limited to 124 bytes in UTF-8 encoding, counting both "
                            "the key and the value.",
                            "propertyLengthLimitExceeded");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> FakeDrive::new_parents(const Json& meta, web::Response& res) const {
  std::vector<std::string> parents = {"root"};
  if (meta.contains("parents") && meta["parents"].is_array()) {
    parents.clear();
    for (const Json& p : meta["parents"]) {
      if (p.is_string()) parents.push_back(p.get<std::string>());
    }
  }
  if (parents.size() > 1) {
    answer_google_error(res, 403, "Increasing the number of parents is not allowed.", "cannotAddParent");
    return std::nullopt;
  }
  for (const auto& p : parents) {
    const FakeDriveFile* parent = find(p);
    if (!parent || parent->mimeType != FOLDER) {
      answer_google_error(res, 404, "File not found: " + p + ".", "notFound", "fileId", "parameter");
      return std::nullopt;
    }
  }
  return parents;
}

void FakeDrive::create(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  Json body = base::trim(req.body).empty() ? Json::object() : req.json();
  if (!body.is_object()) {
    answer_google_error(res, 400, "Invalid JSON payload received.", "parseError");
    return;
  }
  if (!properties_fit(body, res)) return;
  std::lock_guard lock(mutex_);
  FakeDriveFile f;
  f.name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "Untitled";
  f.mimeType = body.contains("mimeType") && body["mimeType"].is_string() ? body["mimeType"].get<std::string>()
                                                                         : "application/octet-stream";
  auto checked = new_parents(body, res);
  if (!checked) return;
  std::vector<std::string> parents = *checked;
  f.parents = parents;
  for (const char* key : {"appProperties", "properties"}) {
    if (!body.contains(key) || !body[key].is_object()) continue;
    auto& target = std::string(key) == "appProperties" ? f.appProperties : f.properties;
    for (auto it = body[key].begin(); it != body[key].end(); ++it) {
      if (it.value().is_string()) target[it.key()] = it.value().get<std::string>();
    }
  }
  std::string id = create_locked(f);
  std::string fields = req.query_param("fields");
  res.json(select_fields(resource(*find(id)), fields.empty() ? "kind,id,name,mimeType" : fields));
}

void FakeDrive::get(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  std::string id = req.param("id");
  std::lock_guard lock(mutex_);
  const FakeDriveFile* f = find(id);
  if (f && f->api_hidden) f = nullptr;
  if (!f || f->id == ROOT_ID) {
    if (f && req.query_param("alt") != "media") {
      Json root = {{"kind", "drive#file"}, {"id", ROOT_ID}, {"name", "My Drive"}, {"mimeType", FOLDER},
                   {"parents", Json::array()}, {"trashed", false}};
      res.json(select_fields(root, req.query_param("fields", "kind,id,name,mimeType")));
      return;
    }
    answer_google_error(res, 404, "File not found: " + id + ".", "notFound", "fileId", "parameter");
    return;
  }
  if (req.query_param("alt") == "media") {
    if (!f->has_content) {
      answer_google_error(res, 403,
                          "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                          "fileNotDownloadable", "alt", "parameter");
      return;
    }
    res.set_file(dir_ / f->id, f->mimeType);
    return;
  }
  res.json(select_fields(resource(*f), req.query_param("fields", "kind,id,name,mimeType")));
}

void FakeDrive::update(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  Json body = base::trim(req.body).empty() ? Json::object() : req.json();
  if (!body.is_object()) {
    answer_google_error(res, 400, "Invalid JSON payload received.", "parseError");
    return;
  }
  if (!properties_fit(body, res)) return;
  if (body.contains("parents")) {
    answer_google_error(res, 403,
                        "The parents field is not directly writable in update requests. Use the addParents and "
                        "removeParents parameters instead.",
                        "fieldNotWritable");
    return;
  }
  std::string id = req.param("id");
  std::lock_guard lock(mutex_);
  FakeDriveFile* f = find(id);
  if (!f || f->id == ROOT_ID) {
    answer_google_error(res, 404, "File not found: " + id + ".", "notFound", "fileId", "parameter");
    return;
  }
  ++version_;
  auto add = comma_list(req.query_param("addParents"));
  auto remove = comma_list(req.query_param("removeParents"));
  for (const auto& p : add) {
    const FakeDriveFile* parent = find(p);
    if (!parent || parent->mimeType != FOLDER) {
      answer_google_error(res, 404, "File not found: " + p + ".", "notFound", "fileId", "parameter");
      return;
    }
  }
  std::vector<std::string> parents = f->parents;
  for (const auto& p : remove) std::erase(parents, resolve(p));
  for (const auto& p : add) {
    if (std::find(parents.begin(), parents.end(), resolve(p)) == parents.end()) parents.push_back(resolve(p));
  }
  if (parents.size() > 1 && parents.size() > f->parents.size()) {
    answer_google_error(res, 403, "Increasing the number of parents is not allowed.", "cannotAddParent");
    return;
  }
  size_t pos = static_cast<size_t>(f - files_.data());
  unindex_parents_locked(pos);
  f->parents = parents;
  index_locked(pos);
  if (body.contains("name") && body["name"].is_string()) f->name = body["name"].get<std::string>();
  if (body.contains("trashed") && body["trashed"].is_boolean()) f->trashed = body["trashed"].get<bool>();
  for (const char* key : {"appProperties", "properties"}) {
    if (!body.contains(key) || !body[key].is_object()) continue;
    auto& target = std::string(key) == "appProperties" ? f->appProperties : f->properties;
    for (auto it = body[key].begin(); it != body[key].end(); ++it) {
      if (it.value().is_null()) {
        target.erase(it.key());
      } else if (it.value().is_string()) {
        target[it.key()] = it.value().get<std::string>();
      }
    }
  }
  res.json(select_fields(resource(*f), req.query_param("fields", "kind,id,name,mimeType")));
}

void FakeDrive::erase(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  std::string id = req.param("id");
  {
    std::lock_guard lock(mutex_);
    if (!find(id) || resolve(id) == ROOT_ID) {
      answer_google_error(res, 404, "File not found: " + id + ".", "notFound", "fileId", "parameter");
      return;
    }
  }
  remove(resolve(id));
  res.text("", 204);
}

void FakeDrive::upload_start(web::Request& req, web::Response& res) {
  if (!admit(req, res)) return;
  std::string type = req.query_param("uploadType");
  if (type != "resumable" && type != "media") {
    answer_google_error(res, 400, "Invalid value for uploadType: the fake serves \"resumable\" and \"media\".",
                        "invalid", "uploadType", "parameter");
    return;
  }
  Json meta = Json::object();
  if (type == "resumable" && !base::trim(req.body).empty()) meta = req.json();
  if (!meta.is_object()) {
    answer_google_error(res, 400, "Invalid JSON payload received.", "parseError");
    return;
  }
  if (!properties_fit(meta, res)) return;
  std::lock_guard lock(mutex_);
  auto checked = new_parents(meta, res);
  if (!checked) return;
  std::vector<std::string> parents = *checked;
  if (type == "media") {
    FakeDriveFile f;
    f.name = "Untitled";
    f.mimeType = req.header("Content-Type").empty() ? "application/octet-stream" : req.header("Content-Type");
    f.parents = parents;
    f.has_content = true;
    f.size = req.body.size();
    std::string id = create_locked(f);
    std::ofstream(dir_ / id, std::ios::binary).write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
    res.json(select_fields(resource(*find(id)), req.query_param("fields", "kind,id,name,mimeType")));
    return;
  }
  Session s;
  meta["parents"] = parents;
  s.metadata = meta;
  s.fields = req.query_param("fields");
  s.upload_type = req.header("X-Upload-Content-Type");
  std::string upload_id = base::hex_encode(base::random_bytes(12));
  s.part = dir_ / ("upload-" + upload_id);
  std::ofstream(s.part, std::ios::binary).flush();
  sessions_[upload_id] = s;
  res.status = 200;
  res.set_header("Location", SESSION_BASE + upload_id);
  res.set_header("X-GUploader-UploadID", upload_id);
  res.content_type = "text/plain; charset=utf-8";
}

void FakeDrive::upload_put(web::Request& req, web::Response& res) {
  // Session addresses carry their own authority: Drive does not require the token here.
  if (!admit(req, res, false)) return;
  std::string upload_id = req.query_param("upload_id");
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(upload_id);
  if (it == sessions_.end()) {
    answer_google_error(res, 404, "Upload session not found.", "notFound");
    return;
  }
  Session& s = it->second;
  auto answer_file = [&](int status) {
    const FakeDriveFile* f = find(*s.file_id);
    res.json(select_fields(resource(*f), s.fields.empty() ? "kind,id,name,mimeType" : s.fields), status);
  };
  if (s.file_id) {
    answer_file(200);
    return;
  }
  // Content-Range: "bytes a-b/total", "bytes a-b/*", "bytes */total" or "bytes */*"; none means
  // the body is the whole file.
  std::string range = base::trim(req.header("Content-Range"));
  uint64_t first = 0, last = 0, total = 0;
  bool has_data = !req.body.empty(), total_known = true;
  if (range.empty()) {
    first = 0;
    total = req.body.size();
    last = total == 0 ? 0 : total - 1;
  } else {
    auto bad = [&] {
      answer_google_error(res, 400, "Failed to parse Content-Range header.", "badContent");
    };
    if (range.rfind("bytes ", 0) != 0) return bad();
    std::string spec = range.substr(6);
    size_t slash = spec.find('/');
    if (slash == std::string::npos) return bad();
    std::string span = spec.substr(0, slash), tot = spec.substr(slash + 1);
    if (tot == "*") {
      total_known = false;
    } else if (!parse_u64(tot, total)) {
      return bad();
    }
    if (span == "*") {
      if (has_data) return bad();
    } else {
      size_t dash = span.find('-');
      if (dash == std::string::npos || !parse_u64(span.substr(0, dash), first) ||
          !parse_u64(span.substr(dash + 1), last) || last < first) {
        return bad();
      }
      if (req.body.size() != last - first + 1) {
        answer_google_error(res, 400, "The Content-Range header does not match the size of the request body.",
                            "badContent");
        return;
      }
      if (first > s.received) {
        answer_google_error(res, 400,
                            "Invalid request. According to the Content-Range header, the upload offset is " +
                                std::to_string(first) + " byte(s), which exceeds already uploaded size of " +
                                std::to_string(s.received) + " byte(s).",
                            "badRequest");
        return;
      }
      // Skip what is already stored, keep at most upload_keep_limit bytes of the rest.
      uint64_t skip = s.received - first;
      if (skip < req.body.size()) {
        uint64_t keep = req.body.size() - skip;
        if (upload_keep_limit > 0) keep = std::min(keep, upload_keep_limit);
        std::ofstream out(s.part, std::ios::binary | std::ios::app);
        out.write(req.body.data() + skip, static_cast<std::streamsize>(keep));
        if (!out) {
          answer_google_error(res, 500, "Internal Error", "backendError");
          return;
        }
        s.received += keep;
      }
    }
  }
  if (range.empty() && has_data) {
    std::ofstream out(s.part, std::ios::binary | std::ios::trunc);
    out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
    s.received = req.body.size();
  }
  if (total_known && s.received >= total) {
    FakeDriveFile f;
    f.name = s.metadata.contains("name") && s.metadata["name"].is_string() ? s.metadata["name"].get<std::string>()
                                                                           : "Untitled";
    f.mimeType = s.metadata.contains("mimeType") && s.metadata["mimeType"].is_string()
                     ? s.metadata["mimeType"].get<std::string>()
                     : (s.upload_type.empty() ? "application/octet-stream" : s.upload_type);
    for (const Json& p : s.metadata["parents"]) f.parents.push_back(p.get<std::string>());
    if (s.metadata.contains("appProperties") && s.metadata["appProperties"].is_object()) {
      for (auto p = s.metadata["appProperties"].begin(); p != s.metadata["appProperties"].end(); ++p) {
        if (p.value().is_string()) f.appProperties[p.key()] = p.value().get<std::string>();
      }
    }
    f.has_content = true;
    f.size = s.received;
    std::string id = create_locked(f);
    std::error_code ec;
    fs::rename(s.part, dir_ / id, ec);
    s.file_id = id;
    answer_file(200);
    return;
  }
  res.status = 308;
  if (s.received > 0) res.set_header("Range", "bytes=0-" + std::to_string(s.received - 1));
  res.content_type = "text/plain; charset=utf-8";
}

}  // namespace fakes
