#include "sheets_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/clock.h"
#include "base/text.h"
#include "gdrive_client.h"

namespace sheets {

namespace {

constexpr const char* SHEETS_URL = "https://sheets.googleapis.com/v4/spreadsheets";
constexpr const char* FILES_URL = "https://www.googleapis.com/drive/v3/files";

constexpr const char* MEETING_DETAILS = "Meeting Details";
constexpr const char* ACTION_LOG = "Action Log";
constexpr const char* DECISION_LOG = "Decision Log";

// A value of the analysis record as cell text; lists are joined with ", ".
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const Json& x : v) parts.push_back(text_of(x));
    return base::join(parts, ", ");
  }
  return v.dump();
}

std::string field(const Json& item, const char* key) {
  if (!item.is_object() || !item.contains(key)) return "";
  return text_of(item[key]);
}

const Json& list_of(const Json& analysis, const char* key, bool required) {
  static const Json empty = Json::array();
  if (analysis.is_object() && analysis.contains(key) && analysis[key].is_array()) return analysis[key];
  if (required) throw std::invalid_argument(std::string("The analysis has no \"") + key + "\" list");
  return empty;
}

Json header_row(const std::vector<std::string>& headers) {
  Json row = Json::array();
  for (const auto& h : headers) row.push_back(h);
  return row;
}

Json color(const Color& c) { return {{"red", c.red}, {"green", c.green}, {"blue", c.blue}}; }

int int_or_zero(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<int>() : 0;
}

// Header style, pinned header row and fitted widths over the first `columns` columns.
void add_header_format(Json& requests, int sheet_id, int columns) {
  requests.push_back({{"repeatCell",
                       {{"range", {{"sheetId", sheet_id}, {"startRowIndex", 0}, {"endRowIndex", 1},
                                   {"startColumnIndex", 0}, {"endColumnIndex", columns}}},
                        {"cell", {{"userEnteredFormat",
                                   {{"backgroundColor", color(HEADER_BG)},
                                    {"textFormat", {{"bold", true}, {"foregroundColor", color(HEADER_FG)}}}}}}},
                        {"fields", "userEnteredFormat(backgroundColor,textFormat)"}}}});
  requests.push_back({{"updateSheetProperties",
                       {{"properties", {{"sheetId", sheet_id}, {"gridProperties", {{"frozenRowCount", 1}}}}},
                        {"fields", "gridProperties.frozenRowCount"}}}});
  requests.push_back({{"autoResizeDimensions",
                       {{"dimensions",
                         {{"sheetId", sheet_id}, {"dimension", "COLUMNS"}, {"startIndex", 0}, {"endIndex", columns}}}}}});
}

std::string cell_text(const Json& row, size_t i) {
  if (!row.is_array() || i >= row.size()) return "";
  return text_of(row[i]);
}

std::string values_url(const std::string& spreadsheet_id, const std::string& range) {
  return std::string(SHEETS_URL) + "/" + base::percent_encode(spreadsheet_id) + "/values/" + base::percent_encode(range);
}

}  // namespace

std::string _col_letter(int n) {
  std::string out;
  while (n > 0) {
    int r = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + r));
    n = (n - 1) / 26;
  }
  return out;
}

SheetsClient::SheetsClient(google_auth::TokenSource token) : api_(std::move(token)) {}

// ---- cache ----

std::optional<SheetsClient::CachedValue> SheetsClient::cache_get(const CacheKey& key) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (base::clock::monotonic() - it->second.at >= _READ_CACHE_TTL_S) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.value;  // a copy: callers may change what they get
}

uint64_t SheetsClient::generation(const std::string& spreadsheet_id) {
  std::lock_guard lock(mutex_);
  return generations_[spreadsheet_id];
}

void SheetsClient::cache_put(const CacheKey& key, CachedValue value, const std::string& spreadsheet_id,
                             uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A write that finished while this answer was on its way makes the answer stale.
  if (!spreadsheet_id.empty() && generations_[spreadsheet_id] != generation) return;
  double now = base::clock::monotonic();
  // A long-lived client (the web server's reader) would otherwise keep every expired answer.
  std::erase_if(cache_, [now](const auto& e) { return now - e.second.at >= _READ_CACHE_TTL_S; });
  cache_[key] = CacheEntry{now, std::move(value)};
}

void SheetsClient::forget(const std::string& spreadsheet_id) {
  std::lock_guard lock(mutex_);
  ++generations_[spreadsheet_id];
  std::erase_if(cache_, [&](const auto& e) {
    return e.first.a == spreadsheet_id || e.first.b == spreadsheet_id;
  });
}

// ---- requests ----

Json SheetsClient::get_values(const std::string& spreadsheet_id, const std::string& range) {
  Json answer = api_.call("GET", values_url(spreadsheet_id, range));
  if (answer.is_object() && answer.contains("values") && answer["values"].is_array()) return answer["values"];
  return Json::array();
}

void SheetsClient::put_values(const std::string& spreadsheet_id, const std::string& range, const Json& values) {
  Json body = {{"range", range}, {"majorDimension", "ROWS"}, {"values", values}};
  try {
    api_.call("PUT", values_url(spreadsheet_id, range), {{"valueInputOption", "RAW"}}, &body);
  } catch (...) {
    forget(spreadsheet_id);
    throw;
  }
  forget(spreadsheet_id);
}

Json SheetsClient::batch_update(const std::string& spreadsheet_id, const Json& requests) {
  Json body = {{"requests", requests}};
  Json answer;
  try {
    answer = api_.call("POST", std::string(SHEETS_URL) + "/" + base::percent_encode(spreadsheet_id) + ":batchUpdate",
                       {}, &body);
  } catch (...) {
    forget(spreadsheet_id);
    throw;
  }
  forget(spreadsheet_id);
  return answer;
}

Json SheetsClient::sheet_properties(const std::string& spreadsheet_id) {
  Json meta = api_.call("GET", std::string(SHEETS_URL) + "/" + base::percent_encode(spreadsheet_id),
                        {{"fields", "sheets.properties(sheetId,title,index)"}});
  Json out = Json::array();
  if (meta.is_object() && meta.contains("sheets") && meta["sheets"].is_array()) {
    for (const Json& s : meta["sheets"]) {
      if (s.is_object() && s.contains("properties")) out.push_back(s["properties"]);
    }
  }
  return out;
}

// ---- spreadsheets on Drive ----

std::optional<std::string> SheetsClient::spreadsheet_exists(const std::string& name, const std::string& folder_id) {
  CacheKey key{"exists", folder_id, name};
  if (auto hit = cache_get(key)) {
    const auto& id = std::get<std::string>(*hit);
    if (id.empty()) return std::nullopt;
    return id;
  }
  std::string q = "name='" + gdrive::_escape_query(name) + "' and '" + gdrive::_escape_query(folder_id) +
                  "' in parents and mimeType='" + gdrive::MIME_SPREADSHEET + "' and trashed=false";
  Json answer = api_.call("GET", FILES_URL, {{"q", q}, {"fields", "files(id)"}});
  std::string id;
  if (answer.is_object() && answer.contains("files") && answer["files"].is_array() && !answer["files"].empty()) {
    id = field(answer["files"][0], "id");
  }
  cache_put(key, id, "", 0);
  if (id.empty()) return std::nullopt;
  return id;
}

std::string SheetsClient::create_spreadsheet_in_folder(const std::string& name, const std::string& folder_id) {
  Json body = {{"name", name}, {"mimeType", gdrive::MIME_SPREADSHEET}, {"parents", Json::array({folder_id})}};
  return field(api_.call("POST", FILES_URL, {{"fields", "id"}}, &body), "id");
}

std::string SheetsClient::get_or_create_master_sheet(const std::string& root_folder_id, const std::string& name) {
  std::string q = "name='" + gdrive::_escape_query(name) + "' and '" + gdrive::_escape_query(root_folder_id) +
                  "' in parents and mimeType='" + gdrive::MIME_SPREADSHEET + "' and trashed=false";
  Json answer = api_.call("GET", FILES_URL,
                          {{"q", q},
                           {"fields", "files(id)"},
                           {"supportsAllDrives", "true"},
                           {"includeItemsFromAllDrives", "true"}});
  if (answer.is_object() && answer.contains("files") && answer["files"].is_array() && !answer["files"].empty()) {
    return field(answer["files"][0], "id");
  }
  Json body = {{"name", name}, {"mimeType", gdrive::MIME_SPREADSHEET}, {"parents", Json::array({root_folder_id})}};
  return field(api_.call("POST", FILES_URL, {{"fields", "id"}, {"supportsAllDrives", "true"}}, &body), "id");
}

// ---- the meeting workbook ----

void SheetsClient::populate(const std::string& spreadsheet_id, const Json& analysis) {
  const Json& actions = list_of(analysis, "actions", true);
  const Json& decisions = list_of(analysis, "decisions", true);
  const Json& segments = list_of(analysis, "segments", true);

  Json props = sheet_properties(spreadsheet_id);
  int actions_id = props.empty() ? 0 : int_or_zero(props[0], "sheetId");
  Json requests = Json::array();
  requests.push_back({{"updateSheetProperties",
                       {{"properties", {{"sheetId", actions_id}, {"title", "Actions"}}}, {"fields", "title"}}}});
  requests.push_back({{"addSheet", {{"properties", {{"title", "Decisions"}, {"index", 1}}}}}});
  requests.push_back({{"addSheet", {{"properties", {{"title", "Segments"}, {"index", 2}}}}}});
  Json replies = batch_update(spreadsheet_id, requests);
  auto added_id = [&](size_t i) {
    if (!replies.is_object() || !replies.contains("replies") || !replies["replies"].is_array() ||
        replies["replies"].size() <= i) {
      throw std::runtime_error("Sheets did not report the new tabs");
    }
    const Json& r = replies["replies"][i];
    if (!r.contains("addSheet") || !r["addSheet"].contains("properties")) {
      throw std::runtime_error("Sheets did not report the new tabs");
    }
    return int_or_zero(r["addSheet"]["properties"], "sheetId");
  };
  int decisions_id = added_id(1);
  int segments_id = added_id(2);

  Json rows = Json::array({header_row(ACTIONS_HEADERS)});
  int n = 0;
  for (const Json& a : actions) {
    rows.push_back({std::to_string(++n), field(a, "timestamp"), field(a, "action"), field(a, "assigned_to"),
                    field(a, "due_date"), field(a, "context"), field(a, "segment_title")});
  }
  put_values(spreadsheet_id, "Actions!A1", rows);

  rows = Json::array({header_row(DECISIONS_HEADERS)});
  n = 0;
  for (const Json& d : decisions) {
    rows.push_back({std::to_string(++n), field(d, "timestamp"), field(d, "decision"), field(d, "context"),
                    field(d, "segment_title")});
  }
  put_values(spreadsheet_id, "Decisions!A1", rows);

  rows = Json::array({header_row(SEGMENTS_HEADERS)});
  n = 0;
  for (const Json& s : segments) {
    rows.push_back({std::to_string(++n), field(s, "title"), field(s, "start_time"), field(s, "end_time"),
                    field(s, "summary"), field(s, "key_attendees")});
  }
  put_values(spreadsheet_id, "Segments!A1", rows);

  Json format = Json::array();
  add_header_format(format, actions_id, static_cast<int>(ACTIONS_HEADERS.size()));
  add_header_format(format, decisions_id, static_cast<int>(DECISIONS_HEADERS.size()));
  add_header_format(format, segments_id, static_cast<int>(SEGMENTS_HEADERS.size()));
  batch_update(spreadsheet_id, format);
}

// ---- the master log ----

void SheetsClient::ensure_master_sheet_tabs(const std::string& spreadsheet_id) {
  Json props = sheet_properties(spreadsheet_id);
  if (props.empty()) throw std::runtime_error("The master log spreadsheet has no tabs");
  std::set<std::string> titles;
  for (const Json& p : props) titles.insert(field(p, "title"));

  Json requests = Json::array();
  auto add_tab = [&](const char* title) {
    requests.push_back({{"addSheet", {{"properties", {{"title", title}}}}}});
  };
  if (!titles.count(MEETING_DETAILS)) {
    std::string first = field(props[0], "title");
    if (first == ACTION_LOG || first == DECISION_LOG) {
      // Renaming would lose that log tab: give "Meeting Details" a tab of its own instead.
      requests.push_back({{"addSheet", {{"properties", {{"title", MEETING_DETAILS}, {"index", 0}}}}}});
    } else {
      requests.push_back({{"updateSheetProperties",
                           {{"properties", {{"sheetId", int_or_zero(props[0], "sheetId")}, {"title", MEETING_DETAILS}}},
                            {"fields", "title"}}}});
    }
  }
  if (!titles.count(ACTION_LOG)) add_tab(ACTION_LOG);
  if (!titles.count(DECISION_LOG)) add_tab(DECISION_LOG);
  if (!requests.empty()) batch_update(spreadsheet_id, requests);

  props = sheet_properties(spreadsheet_id);
  std::map<std::string, int> ids;
  for (const Json& p : props) ids.emplace(field(p, "title"), int_or_zero(p, "sheetId"));

  const std::vector<std::pair<const char*, const std::vector<std::string>*>> tabs = {
      {MEETING_DETAILS, &MEETING_DETAILS_HEADERS}, {ACTION_LOG, &ACTION_LOG_HEADERS}, {DECISION_LOG, &DECISION_LOG_HEADERS}};
  for (const auto& [tab, headers] : tabs) {
    Json a1 = get_values(spreadsheet_id, std::string(tab) + "!A1");
    if (cell_text(a1.empty() ? Json::array() : a1[0], 0).empty()) {
      put_values(spreadsheet_id, std::string(tab) + "!A1", Json::array({header_row(*headers)}));
    }
  }

  Json format = Json::array();
  for (const auto& [tab, headers] : tabs) {
    auto it = ids.find(tab);
    if (it == ids.end()) continue;
    add_header_format(format, it->second, static_cast<int>(headers->size()));
    if (std::string(tab) == ACTION_LOG) {
      Json values = Json::array();
      for (const auto& s : ACTION_STATUSES) values.push_back({{"userEnteredValue", s}});
      format.push_back({{"setDataValidation",
                         {{"range", {{"sheetId", it->second}, {"startRowIndex", 1}, {"startColumnIndex", 3},
                                     {"endColumnIndex", 4}}},
                          {"rule", {{"condition", {{"type", "ONE_OF_LIST"}, {"values", values}}},
                                    {"showCustomUi", true},
                                    {"strict", true}}}}}});
    }
  }
  batch_update(spreadsheet_id, format);
}

void SheetsClient::append_to_master_log(const std::string& spreadsheet_id, const std::string& meeting_date,
                                        const Json& analysis, const std::string& recording_link,
                                        const std::string& transcript_link) {
  // Typed input that Sheets must keep as text: a leading apostrophe, which Sheets does not show.
  auto text = [](const Json& item, const char* key) {
    std::string value = field(item, key);
    return value.empty() ? value : "'" + value;
  };
  Json details = Json::array(), actions = Json::array(), decisions = Json::array();
  for (const Json& s : list_of(analysis, "segments", false)) {
    details.push_back({meeting_date, text(s, "title"), text(s, "key_attendees"), recording_link, transcript_link});
  }
  for (const Json& a : list_of(analysis, "actions", false)) {
    actions.push_back({meeting_date, text(a, "assigned_to"), text(a, "action"), "new"});
  }
  for (const Json& d : list_of(analysis, "decisions", false)) {
    decisions.push_back({meeting_date, text(d, "segment_title"), text(d, "decision")});
  }
  const std::pair<const char*, const Json*> sets[] = {
      {MEETING_DETAILS, &details}, {ACTION_LOG, &actions}, {DECISION_LOG, &decisions}};
  for (const auto& [tab, rows] : sets) {
    if (rows->empty()) continue;
    std::string range = std::string(tab) + "!A1";
    Json body = {{"range", range}, {"majorDimension", "ROWS"}, {"values", *rows}};
    try {
      api_.call("POST", values_url(spreadsheet_id, range) + ":append",
                {{"valueInputOption", "USER_ENTERED"}, {"insertDataOption", "INSERT_ROWS"}}, &body);
    } catch (...) {
      forget(spreadsheet_id);
      throw;
    }
    forget(spreadsheet_id);
  }
}

bool SheetsClient::is_meeting_processed(const std::string& spreadsheet_id, const std::string& recording_link,
                                        const std::string& transcript_link) {
  Json rows = get_values(spreadsheet_id, std::string(MEETING_DETAILS) + "!D:E");
  for (size_t i = 1; i < rows.size(); ++i) {
    for (size_t j = 0; j < 2; ++j) {
      std::string cell = cell_text(rows[i], j);
      if (!cell.empty() && (cell == recording_link || cell == transcript_link)) return true;
    }
  }
  return false;
}

void SheetsClient::remove_meetings_from_master_log(const std::string& spreadsheet_id,
                                                   const std::set<std::string>& dates) {
  for (const char* tab : {MEETING_DETAILS, ACTION_LOG, DECISION_LOG}) {
    Json rows = get_values(spreadsheet_id, std::string(tab) + "!A:A");
    std::vector<int> positions;
    for (size_t i = 1; i < rows.size(); ++i) {
      if (dates.count(cell_text(rows[i], 0))) positions.push_back(static_cast<int>(i) + 1);
    }
    delete_rows(spreadsheet_id, tab, positions);
  }
  forget(spreadsheet_id);
}

void SheetsClient::delete_rows(const std::string& spreadsheet_id, const std::string& tab, std::vector<int> rows) {
  if (rows.empty()) return;
  std::optional<int> sheet_id;
  for (const Json& p : sheet_properties(spreadsheet_id)) {
    if (field(p, "title") == tab) sheet_id = int_or_zero(p, "sheetId");
  }
  if (!sheet_id) return;
  std::sort(rows.rbegin(), rows.rend());  // last row first: earlier deletions shift nothing
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  Json requests = Json::array();
  for (int row : rows) {
    if (row < 1) continue;
    requests.push_back({{"deleteDimension",
                         {{"range", {{"sheetId", *sheet_id}, {"dimension", "ROWS"}, {"startIndex", row - 1},
                                     {"endIndex", row}}}}}});
  }
  if (!requests.empty()) batch_update(spreadsheet_id, requests);
  forget(spreadsheet_id);
}

// ---- tabs and cells ----

std::vector<Row> SheetsClient::read_tab(const std::string& spreadsheet_id, const std::string& tab) {
  CacheKey key{"tab", spreadsheet_id, tab};
  if (auto hit = cache_get(key)) return std::get<std::vector<Row>>(*hit);
  uint64_t gen = generation(spreadsheet_id);
  Json values = get_values(spreadsheet_id, tab + "!A:Z");
  std::vector<Row> rows;
  if (!values.empty()) {
    std::vector<std::string> headers;
    for (size_t j = 0; values[0].is_array() && j < values[0].size(); ++j) headers.push_back(cell_text(values[0], j));
    for (size_t i = 1; i < values.size(); ++i) {
      Row row;
      for (size_t j = 0; j < headers.size(); ++j) row[headers[j]] = cell_text(values[i], j);
      rows.push_back(std::move(row));
    }
  }
  cache_put(key, rows, spreadsheet_id, gen);
  return rows;
}

int SheetsClient::ensure_column(const std::string& spreadsheet_id, const std::string& tab, const std::string& header) {
  CacheKey key{"hdr", spreadsheet_id, tab};
  std::vector<std::string> headers;
  if (auto hit = cache_get(key)) {
    headers = std::get<std::vector<std::string>>(*hit);
  } else {
    uint64_t gen = generation(spreadsheet_id);
    Json values = get_values(spreadsheet_id, tab + "!1:1");
    if (!values.empty()) {
      for (size_t j = 0; values[0].is_array() && j < values[0].size(); ++j) headers.push_back(cell_text(values[0], j));
    }
    cache_put(key, headers, spreadsheet_id, gen);
  }
  auto it = std::find(headers.begin(), headers.end(), header);
  if (it != headers.end()) return static_cast<int>(it - headers.begin()) + 1;
  int position = static_cast<int>(headers.size()) + 1;
  put_values(spreadsheet_id, tab + "!" + _col_letter(position) + "1", Json::array({Json::array({header})}));
  return position;
}

void SheetsClient::update_cell(const std::string& spreadsheet_id, const std::string& tab, int row, int col,
                               const std::string& value) {
  put_values(spreadsheet_id, tab + "!" + _col_letter(col) + std::to_string(row), Json::array({Json::array({value})}));
}

void SheetsClient::update_cells(const std::string& spreadsheet_id, const std::string& tab,
                                const std::vector<CellUpdate>& cells) {
  if (cells.empty()) return;
  Json data = Json::array();
  for (const auto& c : cells) {
    data.push_back({{"range", tab + "!" + _col_letter(c.col) + std::to_string(c.row)},
                    {"values", Json::array({Json::array({c.value})})}});
  }
  Json body = {{"valueInputOption", "RAW"}, {"data", data}};
  try {
    api_.call("POST", std::string(SHEETS_URL) + "/" + base::percent_encode(spreadsheet_id) + "/values:batchUpdate", {},
              &body);
  } catch (...) {
    forget(spreadsheet_id);
    throw;
  }
  forget(spreadsheet_id);
}

}  // namespace sheets
