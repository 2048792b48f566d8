#include "gdrive_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"
#include "config.h"

namespace gdrive {

namespace {

constexpr const char* FILES_URL = "https://www.googleapis.com/drive/v3/files";
constexpr const char* UPLOAD_URL = "https://www.googleapis.com/upload/drive/v3/files";
constexpr const char* ABOUT_URL = "https://www.googleapis.com/drive/v3/about";

const google_api::Params ALL_DRIVES = {{"supportsAllDrives", "true"}, {"includeItemsFromAllDrives", "true"}};

google_api::Params operator+(google_api::Params a, const google_api::Params& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string str_field(const Json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return "";
  const Json& v = j[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

std::optional<std::string> first_id(const Json& answer) {
  if (answer.is_object() && answer.contains("files") && answer["files"].is_array()) {
    for (const Json& f : answer["files"]) {
      std::string id = str_field(f, "id");
      if (!id.empty()) return id;
    }
  }
  return std::nullopt;
}

std::string folder_query(const std::string& name, const std::string& parent) {
  return "name='" + _escape_query(_safe_name(name)) + "' and '" + _escape_query(parent) +
         "' in parents and mimeType='" + MIME_FOLDER + "' and trashed=false";
}

// "bytes=0-1234" (upload 308) or "bytes 0-1234/5000" (download 206): the last byte and total.
bool parse_range_end(const std::string& header, long long& last, long long& total) {
  size_t dash = header.find('-');
  if (dash == std::string::npos) return false;
  size_t slash = header.find('/', dash);
  std::string end = header.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1);
  try {
    last = std::stoll(end);
    total = -1;
    if (slash != std::string::npos && header.substr(slash + 1) != "*") total = std::stoll(header.substr(slash + 1));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string mime_for_path(const std::string& local_path) {
  size_t dot = local_path.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  auto it = MIME_MAP.find(base::lower(local_path.substr(dot)));
  return it == MIME_MAP.end() ? "application/octet-stream" : it->second;
}

std::string _safe_name(std::string_view name, size_t limit) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (std::strchr("\\/:*?\"<>|", c) != nullptr && c != '\0') continue;
    kept += c;
  }
  kept = base::trim(kept);
  size_t count = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(kept[i]) & 0xC0) != 0x80;
    if (starts_char && count++ == limit) return kept.substr(0, i);
  }
  return kept;
}

std::string _escape_query(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> split_keywords(std::string_view text) { return base::split_list(text, ','); }

std::string normalise_keywords(std::string_view text) {
  std::string stored = base::join(split_keywords(text), ",");
  if (stored.size() > MAX_KEYWORDS_CHARS) throw std::invalid_argument("Keywords are limited to 100 characters.");
  return stored;
}

std::optional<std::string> category_for_topic(std::string_view topic, const std::vector<Category>& categories) {
  std::string t = base::lower(topic);
  for (const auto& c : categories) {
    for (const auto& k : c.keywords) {
      std::string kw = base::lower(k);
      if (!kw.empty() && t.find(kw) != std::string::npos) return c.id;
    }
  }
  return std::nullopt;
}

GoogleDriveClient::GoogleDriveClient(google_auth::TokenSource token) : api_(std::move(token)) {}

std::string GoogleDriveClient::root_or_configured(const std::optional<std::string>& root_id) const {
  if (root_id && !root_id->empty()) return *root_id;
  const auto& configured = config::settings().GOOGLE_DRIVE_FOLDER_ID;
  return configured ? *configured : std::string();
}

Json GoogleDriveClient::list_once(const google_api::Params& params) {
  return api_.call("GET", FILES_URL, params);
}

std::vector<Json> GoogleDriveClient::list_all(const std::string& q, const std::string& file_fields) {
  std::vector<Json> files;
  std::string token;
  for (;;) {
    google_api::Params params = {{"q", q},
                                 {"fields", "nextPageToken,files(" + file_fields + ")"},
                                 {"pageSize", std::to_string(PAGE_SIZE)}};
    if (!token.empty()) params.emplace_back("pageToken", token);
    Json page = list_once(params + ALL_DRIVES);
    if (page.is_object() && page.contains("files") && page["files"].is_array()) {
      for (const Json& f : page["files"]) files.push_back(f);
    }
    token = str_field(page, "nextPageToken");
    if (token.empty()) return files;
  }
}

std::string GoogleDriveClient::account_email() {
  try {
    Json about = api_.call("GET", ABOUT_URL, {{"fields", "user(emailAddress)"}});
    if (about.is_object() && about.contains("user")) return str_field(about["user"], "emailAddress");
  } catch (const std::exception&) {
  }
  return "";
}

std::optional<std::string> GoogleDriveClient::find_root_folder(const std::string& name) {
  std::string q = "name='" + _escape_query(_safe_name(name)) + "' and mimeType='" + MIME_FOLDER +
                  "' and 'root' in parents and trashed=false";
  return first_id(list_once({{"q", q}, {"fields", "files(id)"}}));
}

std::string GoogleDriveClient::ensure_root_folder(const std::string& name) {
  if (auto found = find_root_folder(name)) return *found;
  Json body = {{"name", _safe_name(name)}, {"mimeType", MIME_FOLDER}, {"parents", Json::array({"root"})}};
  return str_field(api_.call("POST", FILES_URL, {{"fields", "id"}}, &body), "id");
}

std::optional<std::string> GoogleDriveClient::lookup_folder(const std::string& name, const std::string& parent_id) {
  return first_id(list_once(google_api::Params{{"q", folder_query(name, parent_id)}, {"fields", "files(id)"}} + ALL_DRIVES));
}

std::string GoogleDriveClient::get_or_create_folder(const std::string& name, const std::string& parent_id) {
  const std::string key = parent_id + "::" + name;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(cache_mutex_);
    auto it = folder_cache_.find(key);
    if (it != folder_cache_.end()) return it->second;
    auto& g = creating_[key];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  // One lookup-or-create per folder at a time, so threads sharing this client make one folder.
  std::lock_guard creating(*gate);
  {
    std::lock_guard lock(cache_mutex_);
    auto it = folder_cache_.find(key);
    if (it != folder_cache_.end()) return it->second;
  }
  std::string id;
  if (auto found = lookup_folder(name, parent_id)) {
    id = *found;
  } else {
    Json body = {{"name", _safe_name(name)}, {"mimeType", MIME_FOLDER}, {"parents", Json::array({parent_id})}};
    id = str_field(api_.call("POST", FILES_URL, {{"fields", "id"}, {"supportsAllDrives", "true"}}, &body), "id");
  }
  std::lock_guard lock(cache_mutex_);
  folder_cache_[key] = id;
  return id;
}

std::optional<std::string> GoogleDriveClient::find_folder(const std::string& name,
                                                          const std::optional<std::string>& parent_id) {
  std::string parent = root_or_configured(parent_id);
  if (parent.empty()) return std::nullopt;
  return lookup_folder(name, parent);
}

std::string GoogleDriveClient::create_meeting_folder(const std::string& date, const std::string& topic,
                                                     const std::string& start,
                                                     const std::optional<std::string>& root_id) {
  std::string stamp = base::trim(date + " " + start);
  std::string folder_name = stamp + " " + _safe_name(topic);
  std::string root = root_or_configured(root_id);
  if (root.empty()) throw std::invalid_argument("No Drive root folder is configured (GOOGLE_DRIVE_FOLDER_ID).");
  std::vector<Category> categories = list_category_folders(root);
  if (auto existing = find_meeting_folder(folder_name, root, categories)) return *existing;
  std::string parent = category_for_topic(topic, categories).value_or(root);
  return get_or_create_folder(folder_name, parent);
}

std::optional<std::string> GoogleDriveClient::find_meeting_folder(
    const std::string& folder_name, const std::optional<std::string>& root_id,
    const std::optional<std::vector<Category>>& categories) {
  std::string root = root_or_configured(root_id);
  if (root.empty()) return std::nullopt;
  std::vector<Category> cats = categories ? *categories : list_category_folders(root);
  if (auto hit = find_folder(folder_name, root)) return hit;
  for (const auto& c : cats) {
    if (auto hit = find_folder(folder_name, c.id)) return hit;
  }
  return std::nullopt;
}

std::vector<Category> GoogleDriveClient::list_category_folders(const std::optional<std::string>& root_id) {
  std::string root = root_or_configured(root_id);
  if (root.empty()) return {};
  std::string q = std::string("appProperties has { key='") + CATEGORY_OF_KEY + "' and value='" +
                  _escape_query(root) + "' } and mimeType='" + MIME_FOLDER + "' and trashed=false";
  std::vector<Category> out;
  for (const Json& f : list_all(q, "id,name,appProperties")) {
    Category c{str_field(f, "id"), str_field(f, "name"), {}};
    if (f.contains("appProperties")) c.keywords = split_keywords(str_field(f["appProperties"], KEYWORDS_KEY));
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Category& a, const Category& b) { return base::lower(a.name) < base::lower(b.name); });
  return out;
}

void GoogleDriveClient::tag_category(const std::string& folder_id, const std::string& root_id,
                                     const std::string& keywords) {
  std::string stored = normalise_keywords(keywords);
  Json body = {{"appProperties", {{CATEGORY_OF_KEY, root_id}, {KEYWORDS_KEY, stored}}}};
  api_.call("PATCH", std::string(FILES_URL) + "/" + base::percent_encode(folder_id),
            {{"fields", "id"}, {"supportsAllDrives", "true"}}, &body);
}

void GoogleDriveClient::set_app_properties(const std::string& file_id, const AppProperties& properties) {
  Json props = Json::object();
  for (const auto& [key, value] : properties) {
    if (key.size() + (value ? value->size() : 0) > MAX_PROPERTY_BYTES) {
      throw std::invalid_argument("The property " + key + " is longer than Drive keeps (" +
                                  std::to_string(MAX_PROPERTY_BYTES) + " bytes of key and value).");
    }
    props[key] = value ? Json(*value) : Json(nullptr);
  }
  Json body = {{"appProperties", props}};
  api_.call("PATCH", std::string(FILES_URL) + "/" + base::percent_encode(file_id),
            {{"fields", "id"}, {"supportsAllDrives", "true"}}, &body);
}

void GoogleDriveClient::untag_category(const std::string& folder_id) {
  Json body = {{"appProperties", {{CATEGORY_OF_KEY, nullptr}, {KEYWORDS_KEY, nullptr}}}};
  api_.call("PATCH", std::string(FILES_URL) + "/" + base::percent_encode(folder_id),
            {{"fields", "id"}, {"supportsAllDrives", "true"}}, &body);
}

std::string GoogleDriveClient::create_category_folder(const std::string& name, const std::string& root_id,
                                                      const std::string& keywords) {
  std::string id = get_or_create_folder(name, root_id);
  tag_category(id, root_id, keywords);
  return id;
}

std::optional<FolderInfo> GoogleDriveClient::folder_info(const std::string& folder_id) {
  Json f;
  try {
    f = api_.call("GET", std::string(FILES_URL) + "/" + base::percent_encode(folder_id),
                  {{"fields", "id,name,mimeType,trashed,parents"}, {"supportsAllDrives", "true"}});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!f.is_object()) return std::nullopt;
  FolderInfo info;
  info.id = str_field(f, "id");
  info.name = str_field(f, "name");
  info.mimeType = str_field(f, "mimeType");
  info.trashed = f.contains("trashed") && f["trashed"].is_boolean() && f["trashed"].get<bool>();
  if (f.contains("parents") && f["parents"].is_array()) {
    for (const Json& p : f["parents"]) {
      if (p.is_string()) info.parents.push_back(p.get<std::string>());
    }
  }
  if (info.mimeType != MIME_FOLDER || info.trashed) return std::nullopt;
  return info;
}

void GoogleDriveClient::move_folder(const std::string& folder_id, const std::string& target_id) {
  std::vector<std::string> parents;
  if (auto info = folder_info(folder_id)) parents = info->parents;
  std::vector<std::string> others;
  bool already = false;
  for (const auto& p : parents) {
    if (p == target_id) {
      already = true;
    } else {
      others.push_back(p);
    }
  }
  if (already && others.empty()) return;
  google_api::Params params = {{"addParents", target_id}};
  if (!others.empty()) params.emplace_back("removeParents", base::join(others, ","));
  params.emplace_back("fields", "id");
  params.emplace_back("supportsAllDrives", "true");
  Json body = Json::object();
  api_.call("PATCH", std::string(FILES_URL) + "/" + base::percent_encode(folder_id), params, &body);
}

bool GoogleDriveClient::file_exists(const std::string& name, const std::string& folder_id) {
  std::string q = "name='" + _escape_query(_safe_name(name)) + "' and '" + _escape_query(folder_id) +
                  "' in parents and trashed=false";
  return first_id(list_once(google_api::Params{{"q", q}, {"fields", "files(id)"}} + ALL_DRIVES)).has_value();
}

namespace {

// "('a' in parents or 'b' in parents …)" for the PARENTS_PER_QUERY folders from `start` on.
std::string in_any_of(const std::vector<std::string>& folders, size_t start) {
  std::vector<std::string> terms;
  for (size_t i = start; i < std::min(folders.size(), start + PARENTS_PER_QUERY); ++i) {
    std::string term = "'";
    term += _escape_query(folders[i]);
    term += "' in parents";
    terms.push_back(std::move(term));
  }
  return "(" + base::join(terms, " or ") + ")";
}

// The query of the folders directly in any of those parents.
std::string folders_in(const std::vector<std::string>& parents, size_t start) {
  return in_any_of(parents, start) + " and mimeType='" + MIME_FOLDER + "' and trashed=false";
}

constexpr const char* MEETING_FOLDER_FIELDS = "id,name,parents,appProperties";

// A listed folder as a meeting folder, its category named from `category_names`.
MeetingFolder meeting_folder_of(const Json& f, const std::map<std::string, std::string>& category_names) {
  MeetingFolder m{str_field(f, "id"), str_field(f, "name"), "", {}};
  if (f.contains("appProperties") && f["appProperties"].is_object()) {
    for (auto it = f["appProperties"].begin(); it != f["appProperties"].end(); ++it) {
      if (it.value().is_string()) m.properties[it.key()] = it.value().get<std::string>();
    }
  }
  if (f.contains("parents") && f["parents"].is_array()) {
    for (const Json& p : f["parents"]) {
      auto it = p.is_string() ? category_names.find(p.get<std::string>()) : category_names.end();
      if (it != category_names.end()) {
        m.category = it->second;
        break;
      }
    }
  }
  return m;
}

}  // namespace

std::vector<std::string> GoogleDriveClient::meeting_parents(const std::string& root,
                                                            std::map<std::string, std::string>& category_names) {
  std::vector<std::string> parents = {root};
  for (const auto& c : list_category_folders(root)) {
    parents.push_back(c.id);
    category_names.emplace(c.id, c.name);
  }
  return parents;
}

std::vector<MeetingFolder> GoogleDriveClient::list_meeting_folders(const std::optional<std::string>& root_id) {
  std::string root = root_or_configured(root_id);
  if (root.empty()) return {};
  std::map<std::string, std::string> category_names;
  std::vector<std::string> parents = meeting_parents(root, category_names);
  std::vector<MeetingFolder> out;
  std::set<std::string> seen;
  for (size_t start = 0; start < parents.size(); start += PARENTS_PER_QUERY) {
    for (const Json& f : list_all(folders_in(parents, start), MEETING_FOLDER_FIELDS)) {
      std::string id = str_field(f, "id");
      if (category_names.count(id) || !seen.insert(id).second) continue;
      out.push_back(meeting_folder_of(f, category_names));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MeetingFolder& a, const MeetingFolder& b) { return a.name < b.name; });
  return out;
}

void GoogleDriveClient::page_meeting_folders_newest(const std::optional<std::string>& root_id, int first_page,
                                                    const MeetingFolderPages& take) {
  std::string root = root_or_configured(root_id);
  if (root.empty()) {
    take({}, true);
    return;
  }
  std::map<std::string, std::string> category_names;
  std::vector<std::string> parents = meeting_parents(root, category_names);
  if (parents.size() > PARENTS_PER_QUERY) {
    // Several queries would each have their own order: the whole listing, last name first.
    std::vector<MeetingFolder> all = list_meeting_folders(root);
    std::reverse(all.begin(), all.end());
    take(std::move(all), true);
    return;
  }
  const std::string q = folders_in(parents, 0);
  std::string token;
  int page_size = std::clamp(first_page, 1, PAGE_SIZE);
  for (;;) {
    google_api::Params params = {{"q", q},
                                 {"fields", std::string("nextPageToken,files(") + MEETING_FOLDER_FIELDS + ")"},
                                 {"orderBy", "name desc"},
                                 {"pageSize", std::to_string(page_size)}};
    if (!token.empty()) params.emplace_back("pageToken", token);
    Json page = list_once(params + ALL_DRIVES);
    std::vector<MeetingFolder> folders;
    if (page.is_object() && page.contains("files") && page["files"].is_array()) {
      for (const Json& f : page["files"]) {
        if (!category_names.count(str_field(f, "id"))) folders.push_back(meeting_folder_of(f, category_names));
      }
    }
    token = str_field(page, "nextPageToken");
    if (!take(std::move(folders), token.empty()) || token.empty()) return;
    page_size = PAGE_SIZE;  // past the first page the caller wants the rest soon
  }
}

std::optional<DriveFile> GoogleDriveClient::find_file_in_folder(const std::string& folder_id,
                                                                const std::string& extension) {
  std::string ext = extension.substr(std::min(extension.find_first_not_of('.'), extension.size()));
  std::string needle = "." + ext;
  std::string q = "'" + _escape_query(folder_id) + "' in parents and name contains '" + _escape_query(needle) +
                  "' and trashed=false";
  Json answer = list_once(google_api::Params{{"q", q}, {"fields", "files(id,name,size)"}} + ALL_DRIVES);
  if (!answer.is_object() || !answer.contains("files") || !answer["files"].is_array()) return std::nullopt;
  for (const Json& f : answer["files"]) {
    std::string name = str_field(f, "name");
    // Drive's "contains" matches word prefixes; keep only names that really hold the extension.
    if (!base::contains_ci(name, needle)) continue;
    return DriveFile{str_field(f, "id"), name, str_field(f, "size")};
  }
  return std::nullopt;
}

std::vector<FolderItem> GoogleDriveClient::list_folder_contents(const std::vector<std::string>& folder_ids) {
  std::set<std::string> asked(folder_ids.begin(), folder_ids.end());
  std::vector<FolderItem> out;
  std::set<std::string> seen;
  for (size_t start = 0; start < folder_ids.size(); start += PARENTS_PER_QUERY) {
    std::string q = in_any_of(folder_ids, start) + " and trashed=false";
    for (const Json& f : list_all(q, "id,name,mimeType,parents")) {
      std::string id = str_field(f, "id");
      if (!seen.insert(id).second) continue;
      FolderItem item{id, str_field(f, "name"), str_field(f, "mimeType"), ""};
      if (f.contains("parents") && f["parents"].is_array()) {
        for (const Json& p : f["parents"]) {
          if (p.is_string() && asked.count(p.get<std::string>())) {
            item.parent = p.get<std::string>();
            break;
          }
        }
      }
      out.push_back(std::move(item));
    }
  }
  return out;
}

std::string GoogleDriveClient::download_file_by_id(const std::string& file_id, const std::string& local_path,
                                                  const DownloadOptions& options) {
  const uint64_t chunk = options.chunk_size > 0 ? options.chunk_size : CHUNK_SIZE;
  base::File out = base::File::create(base::path_from_utf8(local_path));
  const std::string url = std::string(FILES_URL) + "/" + base::percent_encode(file_id) + "?alt=media";
  uint64_t offset = 0;
  for (;;) {
    uint64_t written = 0;
    base::HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + chunk - 1));
    req.timeout_ms = 600000;
    req.on_data = [&](const char* data, size_t len) {
      out.write_all_at(data, len, offset + written);
      written += len;
      return true;
    };
    base::HttpResponse resp;
    try {
      resp = api_.send(req, google_api::MAX_RETRIES, [&] { written = 0; });
    } catch (const google_api::Error& e) {
      // An empty file has no byte to serve: Drive answers 416 "bytes */0".
      if (e.status() != 416 || offset != 0) throw;
      resp.status = 200;
      written = 0;
    }
    long long total = -1;
    bool done;
    if (resp.status == 206) {
      long long last = 0;
      if (!parse_range_end(resp.header("Content-Range"), last, total) || total < 0) {
        throw std::runtime_error("Drive sent a partial download without its total size");
      }
      offset += written;
      done = offset >= static_cast<uint64_t>(total) || written == 0;
    } else {
      // The whole content in one answer (the range was not applied).
      offset = written;
      total = static_cast<long long>(written);
      done = true;
    }
    int percent = total > 0 ? static_cast<int>(static_cast<double>(offset) * 100.0 / static_cast<double>(total)) : 100;
    if (!options.quiet) std::cout << "\r    Downloading... " << percent << "%" << std::flush;
    if (options.progress) options.progress(percent);
    if (done) break;
  }
  out.truncate(offset);
  if (!options.quiet) std::cout << "\n" << std::flush;
  return local_path;
}

void GoogleDriveClient::trash_file(const std::string& file_id) {
  Json body = {{"trashed", true}};
  api_.call("PATCH", std::string(FILES_URL) + "/" + base::percent_encode(file_id), {{"supportsAllDrives", "true"}},
            &body);
}

std::string GoogleDriveClient::upload_file(const std::string& local_path, const std::string& drive_name,
                                           const std::string& folder_id, const ProgressCallback& progress) {
  const std::string name = _safe_name(drive_name);
  if (file_exists(name, folder_id)) {
    std::cout << "    Already on Drive: " << name << " \u2014 skipping\n" << std::flush;
    return "";
  }
  base::File in = base::File::open_read(base::path_from_utf8(local_path));
  const uint64_t total = in.size();
  const std::string mime = mime_for_path(local_path);

  // Start the resumable session; its address comes back in Location.
  base::HttpRequest init;
  init.method = "POST";
  init.url = google_api::with_query(UPLOAD_URL, {{"uploadType", "resumable"}, {"fields", "id"}, {"supportsAllDrives", "true"}});
  init.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                  {"X-Upload-Content-Type", mime},
                  {"X-Upload-Content-Length", std::to_string(total)}};
  init.body = Json{{"name", name}, {"parents", Json::array({folder_id})}}.dump();
  base::HttpResponse started = api_.send(init);
  std::string session = started.header("Location");
  if (session.empty()) throw std::runtime_error("Drive did not open an upload session for " + name);

  uint64_t offset = 0;
  int stalled = 0;
  for (;;) {
    const uint64_t len = std::min<uint64_t>(CHUNK_SIZE, total - offset);
    base::HttpRequest put;
    put.method = "PUT";
    put.url = session;
    put.follow_redirects = false;
    put.timeout_ms = 600000;
    put.headers.emplace_back("Content-Type", mime);
    put.headers.emplace_back("Content-Range", total == 0 ? std::string("bytes */0")
                                                         : "bytes " + std::to_string(offset) + "-" +
                                                               std::to_string(offset + len - 1) + "/" +
                                                               std::to_string(total));
    if (len > 0) {
      uint64_t pos = offset, left = len;
      const base::File* file = &in;
      put.body_size = len;
      put.body_reader = [file, pos, left](char* buf, size_t cap) mutable -> size_t {
        size_t want = static_cast<size_t>(std::min<uint64_t>(cap, left));
        if (want == 0) return 0;
        size_t n = 0;
        try {
          n = file->read_at(buf, want, pos);
        } catch (const std::system_error&) {
        }
        if (n == 0) return CURL_READFUNC_ABORT;
        pos += static_cast<uint64_t>(n);
        left -= static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      };
    }
    // Chunks are sent once each: a failed chunk ends the upload with its error.
    base::HttpResponse resp = api_.send(std::move(put), 0);
    if (resp.status == 200 || resp.status == 201) {
      Json file = Json::parse(resp.body, nullptr, false);
      std::cout << "\r    Uploaded: " << name << std::string(20, ' ') << "\n" << std::flush;
      return str_field(file, "id");
    }
    if (resp.status != 308) {
      throw google_api::Error(resp.status, resp.body, resp.url);
    }
    // 308 Resume Incomplete: continue after the last byte the server kept (none without Range).
    long long last = -1, ignored = 0;
    uint64_t kept = 0;
    std::string range = resp.header("Range");
    if (!range.empty() && parse_range_end(range, last, ignored)) kept = static_cast<uint64_t>(last + 1);
    stalled = kept > offset ? 0 : stalled + 1;
    if (stalled >= 3) throw std::runtime_error("Drive accepts no more of the upload of " + name);
    offset = std::min(kept, total);
    double percent = total > 0 ? static_cast<double>(offset) * 100.0 / static_cast<double>(total) : 100.0;
    std::cout << "\r    Uploading " << name << "... " << static_cast<int>(percent) << "%" << std::flush;
    if (progress) progress(percent);
  }
}

}  // namespace gdrive
