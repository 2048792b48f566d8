#include "web/support.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/files.h"
#include "base/http.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"
#include "google_auth.h"
#include "pipeline_status.h"
#include "runtime_paths.h"
#include "user_store.h"
#include "web/app.h"
#include "web/auth.h"
#include "web/pipeline.h"

namespace web {
namespace fs = std::filesystem;

namespace support {

namespace {

// One redaction rule: a pattern and its replacement (PCRE2 substitution syntax).
struct Rule {
  const char* pattern;
  const char* replacement;
  bool caseless;
};

// Names of fields and parameters whose value is a secret ("access_token", "client_secret",
// "ANTHROPIC_API_KEY", "pwd", …); their values in JSON, forms, addresses and KEY=VALUE text.
#define SECRET_NAME                                                                             \
  "[A-Za-z0-9_.-]*(?:token|secret|password|passwd|pwd|api[_-]?key|apikey|private[_-]?key|"      \
  "encryption[_-]?key|token[_-]?key|code[_-]?verifier|signature)"

// The same names percent-encoded in an address ("access%5Ftoken").
#define SECRET_NAME_ENCODED                                                                     \
  "(?:[A-Za-z0-9.-]|_|%5F)*(?:token|secret|password|passwd|pwd|api(?:[_-]|%5F)?key|apikey|"    \
  "private(?:[_-]|%5F)?key|encryption(?:[_-]|%5F)?key|code(?:[_-]|%5F)?verifier|signature)"

// The value after a name: double-quoted, single-quoted (both keep their quotes) or bare.
#define NAMED_VALUE(NAME, BARE)                                                                 \
  {NAME "([\"']?\\s*[:=]\\s*\")(?:[^\"\\\\\\r\\n]|\\\\.)*\"", "$1$2[removed]\"", true},          \
      {NAME "([\"']?\\s*[:=]\\s*')[^'\\r\\n]*'", "$1$2[removed]'", true},                  \
      {NAME "([\"']?\\s*[:=]\\s*)(?![\"'\\s]|\\[removed\\])" BARE, "$1$2[removed]", true}

const Rule RULES[] = {
    {"-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----", "[removed]", false},
    // Header values, as written in a header line or a JSON or Python dump of headers.
    NAMED_VALUE("\\b((?:proxy-)?authorization|x-api-key|x-goog-api-key|x-lm-gateway|x-lm-id-token|set-cookie|cookie)",
                "[^\\r\\n,}]+"),
    {"\\b(Bearer|Basic)\\s+[A-Za-z0-9._~+/-]{8,}=*", "$1 [removed]", true},
    // KEY=VALUE text outside an address: the value may hold spaces, so the rest of the line goes.
    {"(?<![A-Za-z0-9_.?&%-])(" SECRET_NAME ")(\\s*=\\s*)(?![\"'\\s]|\\[removed\\])[^\\r\\n]+", "$1$2[removed]", true},
    NAMED_VALUE("(?<![A-Za-z0-9_.-])(" SECRET_NAME ")", "[^\\s,&;\"'}\\]]+"),
    // An address inside an address: "access%5Ftoken%3D…" up to the next encoded or plain "&".
    {"(?:(?<=%3F|%26)|(?<![A-Za-z0-9_.%-]))(" SECRET_NAME_ENCODED "%3D)(?:(?!%26)[^\\s&\"'])+", "$1[removed]", true},
    // The password of "scheme://user:password@host".
    {"\\b([a-z][a-z0-9+.-]*://[^\\s/?#:@]*:)[^\\s/?#@]+@", "$1[removed]@", true},
    // Token shapes that need no name beside them.
    {"sk-ant-[A-Za-z0-9_-]{8,}", "[removed]", false},
    {"\\bya29\\.[A-Za-z0-9._-]{10,}", "[removed]", false},
    {"\\b1//[A-Za-z0-9._-]{10,}", "[removed]", false},
    {"\\beyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]*", "[removed]", false},
    {"\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})", "[removed]", false},
    {"\\bgAAAAA[A-Za-z0-9_=-]{20,}", "[removed]", false},
    {"\\bGOCSPX-[A-Za-z0-9_-]{10,}", "[removed]", false},
    {"\\bAIza[0-9A-Za-z_-]{30,}", "[removed]", false},
};

// The compiled rules, made once; compiled code is shared by every thread.
const std::vector<pcre2_code*>& compiled_rules() {
  static const std::vector<pcre2_code*> rules = [] {
    std::vector<pcre2_code*> out;
    for (const Rule& r : RULES) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (r.caseless ? PCRE2_CASELESS : 0);
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(r.pattern), PCRE2_ZERO_TERMINATED, options,
                                       &error, &offset, nullptr);
      if (!code) throw std::logic_error(std::string("bad redaction pattern: ") + r.pattern);
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      out.push_back(code);
    }
    return out;
  }();
  return rules;
}

std::string substitute(pcre2_code* code, const std::string& text, const char* replacement) {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  std::string out(text.size() + 256, '\0');
  PCRE2_SIZE len = out.size();
  auto run = [&] {
    return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, md, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
  };
  int rc = run();
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.assign(len, '\0');
    rc = run();
  }
  pcre2_match_data_free(md);
  // A failure here would hand back unredacted text: refuse instead.
  if (rc < 0) throw std::runtime_error("The logs could not be cleaned of secrets (PCRE2 error " + std::to_string(rc) + ")");
  out.resize(len);
  return out;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

void add(std::vector<std::string>& out, const std::string& value) {
  std::string v = base::trim(value);
  if (!v.empty()) out.push_back(v);
}
void add(std::vector<std::string>& out, const std::optional<std::string>& value) {
  if (value) add(out, *value);
}

}  // namespace

std::string tail_of(const fs::path& path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return "";
  uintmax_t start = size > bytes ? size - bytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  std::string data(static_cast<size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (start > 0) {
    // Did the cut fall inside a line? Only when the byte before it is not a line end.
    char before = 0;
    in.clear();
    in.seekg(static_cast<std::streamoff>(start - 1));
    in.get(before);
    size_t nl = data.find('\n');
    if (before != '\n' && nl != std::string::npos) data.erase(0, nl + 1);
  }
  return pipeline::_utf8_replacing(data);
}

std::vector<std::pair<std::string, std::string>> gather_logs() {
  const fs::path logs = pipeline_status::logs_dir();
  std::vector<std::pair<std::string, fs::path>> files{{"server.log", logs / "server.log"},
                                                      {"update.log", logs / "update.log"}};
  std::vector<std::string> runs;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= 8 && name.rfind("run_", 0) == 0 && name.compare(name.size() - 4, 4, ".log") == 0) {
      runs.push_back(name);
    }
  }
  std::sort(runs.rbegin(), runs.rend());
  for (size_t i = 0; i < runs.size() && i < 2; ++i) files.emplace_back(runs[i], logs / runs[i]);
  files.emplace_back("pipeline_status.json", pipeline_status::status_path());

  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [label, path] : files) {
    std::string tail = tail_of(path);
    if (!tail.empty()) out.emplace_back(label, std::move(tail));
  }
  return out;
}

std::string redact(const std::string& text, const std::vector<std::string>& known) {
  std::string out = text;
  std::vector<std::string> values;
  for (const auto& v : known) {
    if (v.size() >= 6) values.push_back(v);
  }
  // Longest first, so a secret that contains another is removed whole.
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : values) replace_all(out, v, REMOVED);
  const auto& codes = compiled_rules();
  for (size_t i = 0; i < codes.size(); ++i) out = substitute(codes[i], out, RULES[i].replacement);
  return out;
}

std::vector<std::string> known_secrets(const std::string& user_key) {
  const config::Settings& s = config::settings();
  std::vector<std::string> out;
  for (const auto& v : {s.ZOOM_CLIENT_SECRET, s.ANTHROPIC_API_KEY, s.GOOGLE_OAUTH_CLIENT_SECRET, s.ZOOM_SDK_SECRET}) {
    add(out, v);
  }
  for (const auto& v : {s.GATEWAY_SECRET, s.ZOOM_TOKEN_ENCRYPTION_KEY, s.SESSION_SECRET_KEY, s.WHITEBOARD_API_KEY,
                        s.GOOGLE_PICKER_API_KEY}) {
    add(out, v);
  }
  if (auto key = base::read_file(user_store::key_path())) add(out, *key);
  if (auto grant = google_auth::_load()) {
    for (const auto& v : {grant->token, grant->refresh_token, grant->client_secret, grant->id_token}) add(out, v);
  }
  if (!user_key.empty()) {
    try {
      Json eff = user_store::effective_settings(user_key);
      for (const auto& name : user_store::SECRET_SETTINGS) {
        if (eff.is_object() && eff.contains(name) && eff[name].is_string()) add(out, eff[name].get<std::string>());
      }
    } catch (const std::exception&) {
      // A store that cannot be read holds nothing that could be in the logs through this copy.
    }
  }
  return out;
}

std::string log_block(const std::vector<std::pair<std::string, std::string>>& logs,
                      const std::vector<std::string>& known) {
  if (logs.empty()) return NO_LOGS;
  std::vector<std::string> sections;
  for (const auto& [label, tail] : logs) {
    sections.push_back("===== " + label + " (last " + std::to_string(TAIL_BYTES) + " bytes) =====\n" + tail);
  }
  return base::utf8_first_chars(redact(base::join(sections, "\n\n"), known), LOG_BLOCK_CHARS);
}

std::string platform_text() {
  // Copies for macOS and Windows are packaged installers; on Linux Tessary is built from source.
  switch (base::this_platform()) {
    case base::Platform::MacOS: return "darwin, packaged";
    case base::Platform::Windows: return "win32, packaged";
    case base::Platform::Linux: break;
  }
  return "linux, built from source";
}

std::string preview_text(const std::string& note, const std::string& logs, bool demo) {
  std::string trimmed = base::trim(note);
  std::vector<std::string> lines;
  if (demo) {
    lines = {"To            : the demo's own report server, on this computer",
             "Identifies you: the demo's sample person (nothing leaves this computer)"};
  } else {
    lines = {std::string("To            : the app's author (") + REPORT_CONTACT + ")",
             "Identifies you: your signed-in Google account (sent as a secure",
             "                token; the server derives the address from it)"};
  }
  lines.insert(lines.end(), {
      std::string("App version   : ") + config::APP_VERSION,
      "Platform      : " + platform_text(),
      "",
      "Note:",
      trimmed.empty() ? "(none)" : trimmed,
      "",
      "Logs included:",
      std::string(70, '='),
      base::utf8_first_chars(logs, LOG_BLOCK_CHARS),
  });
  return base::join(lines, "\n");
}

std::string note_of(const Json& body) {
  if (!body.is_object() || !body.contains("note") || !body["note"].is_string()) return "";
  return body["note"].get<std::string>();
}

std::optional<std::string> identity_token(const User& user) {
  if (user.id_token && !user.id_token->empty()) return user.id_token;
  return google_auth::user_id_token();
}

Json send(const std::string& url, const Json& report) {
  auto unreachable = [](const std::string& why) {
    return Json{{"ok", false}, {"error", base::utf8_first_chars("Could not reach the server: " + why, 200)}};
  };
  base::HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  r.body = report.dump();
  r.timeout_ms = r.connect_timeout_ms = SEND_TIMEOUT_MS;
  base::HttpResponse resp;
  try {
    resp = base::http_request(r);
  } catch (const std::exception& e) {
    return unreachable(e.what());
  }
  Json answer = base::parse_json_tolerant(resp.body);
  if (resp.status >= 400) {
    if (!answer.is_null()) return answer;
    return Json{{"ok", false}, {"error", "Server answered " + std::to_string(resp.status)}};
  }
  if (answer.is_null()) return unreachable("the answer (status " + std::to_string(resp.status) + ") is not JSON");
  return answer;
}

}  // namespace support

void add_support_routes(App& app) {
  app.router().post("/api/support/preview", [&app](Request& req, Response& res) {
    User user = require_user(req);
    std::string logs = support::log_block(support::gather_logs(), support::known_secrets(user.email));
    res.json(Json{{"ok", true},
                  {"text", support::preview_text(support::note_of(req.json()), logs, app.templates().demo())}});
  });

  app.router().post("/api/support/report", [](Request& req, Response& res) {
    User user = require_user(req);
    const std::string url = config::settings().ERROR_REPORT_URL;
    if (url.empty()) return res.json_error(support::NO_SERVER, 400);
    auto token = support::identity_token(user);
    if (!token) return res.json(Json{{"ok", false}, {"error", support::SIGN_IN_FIRST}});
    std::vector<std::string> known = support::known_secrets(user.email);
    known.push_back(*token);
    Json report{{"id_token", *token},
                {"app_version", config::APP_VERSION},
                {"platform", support::platform_text()},
                {"note", base::utf8_first_chars(support::note_of(req.json()), support::NOTE_CHARS)},
                {"logs", support::log_block(support::gather_logs(), known)}};
    res.json(support::send(url, report));
  });
}

}  // namespace web
