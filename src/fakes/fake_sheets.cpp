#include "fakes/fake_sheets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/text.h"

namespace fakes {

namespace {

constexpr const char* HOST = "sheets.googleapis.com";
constexpr const char* SPREADSHEET = "application/vnd.google-apps.spreadsheet";

// A request the fake refuses: status 400 (or `code`) with this message.
struct Refusal {
  std::string message;
  int code = 400;
};

// A parsed A1 range: zero-based, inclusive; -1 ends are unbounded.
struct A1 {
  size_t sheet = 0;
  long r1 = 0, c1 = 0, r2 = -1, c2 = -1;
  bool single = false;
};

std::string col_letters(long c) {  // zero-based
  std::string out;
  for (long n = c + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

bool needs_quotes(const std::string& title) {
  for (char ch : title) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return true;
  }
  return false;
}

std::string quoted(const std::string& title) {
  if (!needs_quotes(title)) return title;
  std::string out = "'";
  for (char ch : title) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// "A5", "A", "5": column and row, -1 when absent; false when malformed.
bool parse_ref(const std::string& s, long& col, long& row) {
  size_t i = 0;
  col = -1;
  row = -1;
  long c = 0;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) {
    c = c * 26 + (std::toupper(static_cast<unsigned char>(s[i])) - 'A' + 1);
    if (c > 18278) return false;
    ++i;
  }
  if (i > 0) col = c - 1;
  if (i < s.size()) {
    std::string digits = s.substr(i);
    if (digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    long r = std::stol(digits);
    if (r < 1) return false;
    row = r - 1;
  }
  return col >= 0 || row >= 0;
}

A1 parse_a1(const FakeSpreadsheet& s, const std::string& text) {
  Refusal bad{"Unable to parse range: " + text};
  std::string title, cells;
  bool has_title = false;
  if (!text.empty() && text[0] == '\'') {
    size_t i = 1;
    for (; i < text.size(); ++i) {
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          title += '\'';
          ++i;
        } else {
          break;
        }
      } else {
        title += text[i];
      }
    }
    if (i >= text.size()) throw bad;
    has_title = true;
    std::string rest = text.substr(i + 1);
    if (!rest.empty()) {
      if (rest[0] != '!') throw bad;
      cells = rest.substr(1);
    }
  } else if (size_t bang = text.rfind('!'); bang != std::string::npos) {
    has_title = true;
    title = text.substr(0, bang);
    cells = text.substr(bang + 1);
  } else if (s.sheet(text)) {
    has_title = true;
    title = text;
  } else {
    cells = text;
  }
  A1 a;
  if (has_title) {
    const FakeSheet* sheet = s.sheet(title);
    if (!sheet) throw bad;
    a.sheet = static_cast<size_t>(sheet - s.sheets.data());
  }
  if (cells.empty()) {
    if (!has_title) throw bad;
    return a;  // the whole sheet
  }
  size_t colon = cells.find(':');
  long col1, row1, col2, row2;
  if (colon == std::string::npos) {
    if (!parse_ref(cells, col1, row1) || col1 < 0 || row1 < 0) throw bad;
    a.c1 = a.c2 = col1;
    a.r1 = a.r2 = row1;
    a.single = true;
    return a;
  }
  if (!parse_ref(cells.substr(0, colon), col1, row1) || !parse_ref(cells.substr(colon + 1), col2, row2)) throw bad;
  // "A:Z" and "1:1" need the same kind on both sides.
  if ((row1 < 0 && row2 >= 0 && col1 < 0) || (col1 < 0 && col2 >= 0) || (col1 >= 0 && col2 < 0 && row2 < 0)) throw bad;
  a.c1 = col1 >= 0 ? col1 : 0;
  a.r1 = row1 >= 0 ? row1 : 0;
  a.c2 = col2;
  a.r2 = row2;
  if (a.c2 >= 0 && a.c2 < a.c1) std::swap(a.c1, a.c2);
  if (a.r2 >= 0 && a.r2 < a.r1) std::swap(a.r1, a.r2);
  return a;
}

std::string echo(const FakeSheet& sh, long r1, long c1, long r2, long c2) {
  std::string start = col_letters(c1) + std::to_string(r1 + 1);
  std::string end = col_letters(c2) + std::to_string(r2 + 1);
  return quoted(sh.title) + "!" + (start == end ? start : start + ":" + end);
}

// What Sheets shows for typed input: a leading apostrophe forces text; numbers lose their
// formatting ("007" shows as "7"); "=…", and "+…" or "-…" that is not a number, is a formula.
// Formulas are not evaluated here: such a cell shows FORMULA_SHOWN, as one Sheets cannot parse.
std::string user_entered(const std::string& v) {
  if (!v.empty() && v[0] == '\'') return v.substr(1);
  std::string t = base::trim(v);
  if (!t.empty() && t[0] == '=') return FakeSheets::FORMULA_SHOWN;
  bool numeric = !t.empty();
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  int dots = 0, digits = 0;
  for (size_t k = i; numeric && k < t.size(); ++k) {
    if (t[k] == '.') {
      ++dots;
    } else if (std::isdigit(static_cast<unsigned char>(t[k]))) {
      ++digits;
    } else {
      numeric = false;
    }
  }
  if (i == 1 && t.size() > 1 && (!numeric || digits == 0)) return FakeSheets::FORMULA_SHOWN;
  if (!numeric || dots > 1 || digits == 0 || t.size() > 15) return v;
  double d = std::stod(t);
  if (d == std::floor(d)) return std::to_string(static_cast<long long>(d));
  std::ostringstream out;
  out.precision(15);
  out << d;
  return out.str();
}

std::string cell_value(const Json& v, bool typed) {
  if (v.is_string()) return typed ? user_entered(v.get<std::string>()) : v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return user_entered(v.dump());
  throw Refusal{"Invalid values: only strings, numbers and booleans can be written."};
}

long int_of(const Json& j, const char* key, long fallback = 0) {
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? j[key].get<long>() : fallback;
}

bool input_option(const web::Request& req, const Json& body, bool& typed) {
  std::string opt = req.query_param("valueInputOption");
  if (opt.empty() && body.is_object() && body.contains("valueInputOption") && body["valueInputOption"].is_string()) {
    opt = body["valueInputOption"].get<std::string>();
  }
  if (opt.empty()) throw Refusal{"'valueInputOption' is required but not specified"};
  if (opt != "RAW" && opt != "USER_ENTERED") {
    throw Refusal{"Invalid value at 'value_input_option' (type.googleapis.com/google.apps.sheets.v4.ValueInputOption), \"" +
                  opt + "\""};
  }
  typed = opt == "USER_ENTERED";
  return true;
}

FakeSheet& sheet_by_id(FakeSpreadsheet& s, long id, const std::string& where) {
  for (auto& sh : s.sheets) {
    if (sh.sheetId == id) return sh;
  }
  throw Refusal{where + "No grid with id: " + std::to_string(id)};
}

bool covers(const Json& range, long r, long c) {
  long r1 = int_of(range, "startRowIndex"), c1 = int_of(range, "startColumnIndex");
  long r2 = int_of(range, "endRowIndex", -1), c2 = int_of(range, "endColumnIndex", -1);
  return r >= r1 && (r2 < 0 || r < r2) && c >= c1 && (c2 < 0 || c < c2);
}

// Checks a value against the strict validations of its cell.
void validate(const FakeSheet& sh, long r, long c, const std::string& value) {
  if (value.empty()) return;
  for (const Json& v : sh.validations) {
    const Json& rule = v["rule"];
    if (!covers(v["range"], r, c) || !rule.value("strict", false)) continue;
    const Json& cond = rule["condition"];
    if (cond.value("type", "") != "ONE_OF_LIST") continue;
    bool allowed = false;
    for (const Json& x : cond.value("values", Json::array())) allowed |= x.value("userEnteredValue", "") == value;
    if (!allowed) {
      throw Refusal{"Invalid value \"" + value + "\" at " + quoted(sh.title) + "!" + col_letters(c) +
                    std::to_string(r + 1) + ": the cell's data validation rule does not allow it."};
    }
  }
}

struct Written {
  std::string range;
  long rows = 0, cols = 0, cells = 0;
};

// Writes `values` (rows of cells) with its top-left at the range's start; a bounded range of
// more than one cell must hold the whole block.
Written write_block(FakeSheet& sh, const A1& a, long at_row, long at_col, const Json& values, bool typed) {
  if (!values.is_array()) throw Refusal{"Invalid values: expected a list of rows."};
  long rows = static_cast<long>(values.size()), cols = 0;
  for (const Json& row : values) {
    if (!row.is_array()) throw Refusal{"Invalid values: expected a list of rows."};
    cols = std::max(cols, static_cast<long>(row.size()));
  }
  if (!a.single) {
    std::string within = echo(sh, a.r1, a.c1, a.r2 < 0 ? sh.rowCount - 1 : a.r2, a.c2 < 0 ? sh.columnCount - 1 : a.c2);
    if (a.r2 >= 0 && at_row + rows - 1 > a.r2) {
      throw Refusal{"Requested writing within range [" + within + "], but tried writing to row [" +
                    std::to_string(at_row + rows) + "]"};
    }
    if (a.c2 >= 0 && at_col + cols - 1 > a.c2) {
      throw Refusal{"Requested writing within range [" + within + "], but tried writing to column [" +
                    col_letters(at_col + cols - 1) + "]"};
    }
  }
  struct Cell {
    long r, c;
    std::string v;
  };
  std::vector<Cell> todo;
  for (long i = 0; i < rows; ++i) {
    for (long j = 0; j < static_cast<long>(values[i].size()); ++j) {
      const Json& v = values[i][j];
      if (v.is_null()) continue;  // null leaves the cell as it is
      todo.push_back({at_row + i, at_col + j, cell_value(v, typed)});
      validate(sh, at_row + i, at_col + j, todo.back().v);
    }
  }
  for (const auto& cell : todo) {
    if (static_cast<long>(sh.cells.size()) <= cell.r) sh.cells.resize(cell.r + 1);
    auto& row = sh.cells[cell.r];
    if (static_cast<long>(row.size()) <= cell.c) row.resize(cell.c + 1);
    row[cell.c] = cell.v;
    sh.rowCount = std::max<int>(sh.rowCount, static_cast<int>(cell.r + 1));
    sh.columnCount = std::max<int>(sh.columnCount, static_cast<int>(cell.c + 1));
  }
  Written w;
  w.rows = rows;
  w.cols = cols;
  w.cells = static_cast<long>(todo.size());
  w.range = echo(sh, at_row, at_col, at_row + std::max(rows, 1L) - 1, at_col + std::max(cols, 1L) - 1);
  return w;
}

Json sheet_properties(const FakeSheet& sh, size_t index) {
  Json grid = {{"rowCount", sh.rowCount}, {"columnCount", sh.columnCount}};
  if (sh.frozenRowCount > 0) grid["frozenRowCount"] = sh.frozenRowCount;
  return {{"sheetId", sh.sheetId}, {"title", sh.title}, {"index", index}, {"sheetType", "GRID"}, {"gridProperties", grid}};
}

void check_title_free(const FakeSpreadsheet& s, const std::string& title, int except_id, const std::string& where) {
  for (const auto& sh : s.sheets) {
    if (sh.title == title && sh.sheetId != except_id) {
      throw Refusal{where + "A sheet with the name \"" + title + "\" already exists. Please enter another name."};
    }
  }
}

// Applies one batchUpdate request to `s`; returns its reply.
Json apply_request(FakeSpreadsheet& s, const Json& request, size_t i) {
  if (!request.is_object() || request.size() != 1) {
    throw Refusal{"Invalid requests[" + std::to_string(i) + "]: exactly one kind of request must be set."};
  }
  const std::string kind = request.begin().key();
  const Json& r = request.begin().value();
  const std::string where = "Invalid requests[" + std::to_string(i) + "]." + kind + ": ";
  if (kind == "updateSheetProperties") {
    const Json& p = r.value("properties", Json::object());
    FakeSheet& sh = sheet_by_id(s, int_of(p, "sheetId"), where);
    std::string fields = r.value("fields", "");
    if (base::trim(fields).empty()) throw Refusal{where + "At least one field must be updated, but 'fields' is empty."};
    for (const auto& f : base::split_list(fields, ',')) {
      if ((f == "title" || f == "*") && p.contains("title")) {
        std::string title = p["title"].get<std::string>();
        check_title_free(s, title, sh.sheetId, where);
        sh.title = title;
      }
      if (f == "gridProperties.frozenRowCount" || f == "gridProperties" || f == "*") {
        sh.frozenRowCount = static_cast<int>(int_of(p.value("gridProperties", Json::object()), "frozenRowCount"));
      }
    }
    return Json::object();
  }
  if (kind == "addSheet") {
    const Json& p = r.value("properties", Json::object());
    FakeSheet sh;
    sh.title = p.contains("title") ? p["title"].get<std::string>() : "Sheet" + std::to_string(s.sheets.size() + 1);
    check_title_free(s, sh.title, -1, where);
    if (p.contains("sheetId")) {
      sh.sheetId = static_cast<int>(int_of(p, "sheetId"));
      for (const auto& other : s.sheets) {
        if (other.sheetId == sh.sheetId) throw Refusal{where + "A sheet with id " + std::to_string(sh.sheetId) + " already exists."};
      }
    } else {
      sh.sheetId = s.next_sheet_id;
      s.next_sheet_id += 7919;  // Sheets hands out large, unpredictable ids
    }
    long index = int_of(p, "index", static_cast<long>(s.sheets.size()));
    if (index < 0 || index > static_cast<long>(s.sheets.size())) {
      throw Refusal{where + "Invalid index: " + std::to_string(index)};
    }
    s.sheets.insert(s.sheets.begin() + index, sh);
    return {{"addSheet", {{"properties", sheet_properties(sh, static_cast<size_t>(index))}}}};
  }
  if (kind == "deleteSheet") {
    FakeSheet& sh = sheet_by_id(s, int_of(r, "sheetId"), where);
    if (s.sheets.size() == 1) throw Refusal{where + "You can't remove all the sheets in a document."};
    int id = sh.sheetId;
    std::erase_if(s.sheets, [id](const FakeSheet& x) { return x.sheetId == id; });
    return Json::object();
  }
  if (kind == "repeatCell") {
    FakeSheet& sh = sheet_by_id(s, int_of(r.value("range", Json::object()), "sheetId"), where);
    if (!r.contains("fields")) throw Refusal{where + "'fields' is required."};
    sh.formats.push_back(r);
    return Json::object();
  }
  if (kind == "autoResizeDimensions") {
    FakeSheet& sh = sheet_by_id(s, int_of(r.value("dimensions", Json::object()), "sheetId"), where);
    sh.resized.push_back(r);
    return Json::object();
  }
  if (kind == "setDataValidation") {
    const Json& range = r.value("range", Json::object());
    FakeSheet& sh = sheet_by_id(s, int_of(range, "sheetId"), where);
    Json kept = Json::array();
    for (const Json& v : sh.validations) {
      if (v["range"] != range) kept.push_back(v);
    }
    if (r.contains("rule")) kept.push_back(r);
    sh.validations = kept;
    return Json::object();
  }
  if (kind == "deleteDimension") {
    const Json& range = r.value("range", Json::object());
    FakeSheet& sh = sheet_by_id(s, int_of(range, "sheetId"), where);
    std::string dim = range.value("dimension", "");
    long start = int_of(range, "startIndex"), end = int_of(range, "endIndex", -1);
    if (dim == "ROWS") {
      if (end < 0) end = sh.rowCount;
      if (start < 0 || end > sh.rowCount || start >= end) throw Refusal{where + "Invalid range: rows out of bounds."};
      if (end - start >= sh.rowCount) throw Refusal{where + "You can't delete all the rows on the sheet."};
      if (start < static_cast<long>(sh.cells.size())) {
        sh.cells.erase(sh.cells.begin() + start, sh.cells.begin() + std::min<long>(end, static_cast<long>(sh.cells.size())));
      }
      sh.rowCount -= static_cast<int>(end - start);
    } else if (dim == "COLUMNS") {
      if (end < 0) end = sh.columnCount;
      if (start < 0 || end > sh.columnCount || start >= end) throw Refusal{where + "Invalid range: columns out of bounds."};
      if (end - start >= sh.columnCount) throw Refusal{where + "You can't delete all the columns on the sheet."};
      for (auto& row : sh.cells) {
        if (start < static_cast<long>(row.size())) {
          row.erase(row.begin() + start, row.begin() + std::min<long>(end, static_cast<long>(row.size())));
        }
      }
      sh.columnCount -= static_cast<int>(end - start);
    } else {
      throw Refusal{where + "dimension must be ROWS or COLUMNS."};
    }
    return Json::object();
  }
  throw Refusal{"Invalid JSON payload received. Unknown name \"" + kind + "\" at 'requests[" + std::to_string(i) +
                "]': Cannot find field."};
}

std::string drop_suffix(const std::string& s, const std::string& suffix, bool& had) {
  had = s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  return had ? s.substr(0, s.size() - suffix.size()) : s;
}

void refuse(web::Response& res, const Refusal& r) {
  answer_google_error(res, r.code, r.message, r.code == 404 ? "notFound" : "badRequest");
}

}  // namespace

FakeSheets::FakeSheets(FakeCloud& cloud, FakeDrive& drive) : drive_(drive) {
  auto bind = [this](void (FakeSheets::*m)(web::Request&, web::Response&)) {
    return [this, m](web::Request& req, web::Response& res) { (this->*m)(req, res); };
  };
  cloud.on("POST", HOST, "/v4/spreadsheets/{id}/values:batchUpdate", bind(&FakeSheets::values_batch));
  cloud.on("GET", HOST, "/v4/spreadsheets/{id}/values/{range:path}", bind(&FakeSheets::values_get));
  cloud.on("PUT", HOST, "/v4/spreadsheets/{id}/values/{range:path}", bind(&FakeSheets::values_put));
  cloud.on("POST", HOST, "/v4/spreadsheets/{id}/values/{range:path}", bind(&FakeSheets::values_post));
  cloud.on("GET", HOST, "/v4/spreadsheets/{id}", bind(&FakeSheets::get));
  cloud.on("POST", HOST, "/v4/spreadsheets/{id}", bind(&FakeSheets::post));
}

std::string FakeSheets::add_spreadsheet(const std::string& name, const std::string& parent,
                                        const std::vector<std::string>& tabs) {
  std::string id = drive_.add_file(name, {parent}, "", SPREADSHEET);
  std::lock_guard lock(drive_.mutex_);
  FakeSpreadsheet& s = drive_.spreadsheets_[id];
  s.sheets.clear();
  for (size_t i = 0; i < tabs.size(); ++i) {
    FakeSheet sh;
    sh.sheetId = static_cast<int>(i);
    sh.title = tabs[i];
    s.sheets.push_back(sh);
  }
  return id;
}

void FakeSheets::set_cells(const std::string& spreadsheet_id, const std::string& tab,
                           const std::vector<std::vector<std::string>>& cells) {
  std::lock_guard lock(drive_.mutex_);
  FakeSheet* sh = drive_.spreadsheets_.at(spreadsheet_id).sheet(tab);
  if (!sh) throw std::out_of_range("no tab " + tab);
  sh->cells = cells;
  sh->rowCount = std::max<int>(sh->rowCount, static_cast<int>(cells.size()));
}

std::vector<std::vector<std::string>> FakeSheets::cells(const std::string& spreadsheet_id, const std::string& tab) const {
  std::lock_guard lock(drive_.mutex_);
  const FakeSheet* sh = drive_.spreadsheets_.at(spreadsheet_id).sheet(tab);
  if (!sh) throw std::out_of_range("no tab " + tab);
  return sh->cells;
}

std::optional<FakeSpreadsheet> FakeSheets::spreadsheet(const std::string& spreadsheet_id) const {
  std::lock_guard lock(drive_.mutex_);
  auto it = drive_.spreadsheets_.find(spreadsheet_id);
  if (it == drive_.spreadsheets_.end()) return std::nullopt;
  return it->second;
}

// Each handler: admit, then work on the spreadsheet under the Drive lock. Changes are made on a
// copy and committed only when every part of the request was valid.
#define FIND_SPREADSHEET(id_text)                                                                \
  std::lock_guard lock(drive_.mutex_);                                                           \
  auto found = drive_.spreadsheets_.find(id_text);                                               \
  if (found == drive_.spreadsheets_.end()) {                                                     \
    answer_google_error(res, 404, "Requested entity was not found.", "notFound");                \
    return;                                                                                      \
  }                                                                                              \
  FakeSpreadsheet& book = found->second

void FakeSheets::get(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return;
  std::string id = req.param("id");
  FIND_SPREADSHEET(id);
  const FakeDriveFile* file = drive_.find(id);
  Json sheets = Json::array();
  for (size_t i = 0; i < book.sheets.size(); ++i) sheets.push_back({{"properties", sheet_properties(book.sheets[i], i)}});
  Json whole = {{"spreadsheetId", id},
                {"properties", {{"title", file ? file->name : ""}, {"locale", "en_US"}, {"timeZone", "Etc/GMT"}}},
                {"sheets", sheets},
                {"spreadsheetUrl", "https://docs.google.com/spreadsheets/d/" + id + "/edit"}};
  res.json(select_fields(whole, req.query_param("fields")));
}

void FakeSheets::post(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return;
  bool had = false;
  std::string id = drop_suffix(req.param("id"), ":batchUpdate", had);
  if (!had) {
    answer_google_error(res, 404, "Not found: " + req.param("id"), "notFound");
    return;
  }
  Json body = req.json();
  if (!body.is_object() || !body.contains("requests") || !body["requests"].is_array()) {
    answer_google_error(res, 400, "Invalid JSON payload received. Expected \"requests\".", "badRequest");
    return;
  }
  FIND_SPREADSHEET(id);
  FakeSpreadsheet copy = book;
  Json replies = Json::array();
  try {
    for (size_t i = 0; i < body["requests"].size(); ++i) replies.push_back(apply_request(copy, body["requests"][i], i));
  } catch (const Refusal& r) {
    return refuse(res, r);
  } catch (const Json::exception& e) {
    return refuse(res, Refusal{std::string("Invalid JSON payload received. ") + e.what()});
  }
  book = std::move(copy);
  res.json({{"spreadsheetId", id}, {"replies", replies}});
}

void FakeSheets::values_get(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return;
  std::string id = req.param("id"), range = req.param("range");
  FIND_SPREADSHEET(id);
  try {
    A1 a = parse_a1(book, range);
    const FakeSheet& sh = book.sheets.at(a.sheet);
    if (a.r1 >= sh.rowCount || a.c1 >= sh.columnCount) {
      throw Refusal{"Range (" + quoted(sh.title) + "!" + col_letters(a.c1) + std::to_string(a.r1 + 1) +
                    ") exceeds grid limits. Max rows: " + std::to_string(sh.rowCount) +
                    ", max columns: " + std::to_string(sh.columnCount)};
    }
    long r2 = a.r2 < 0 ? sh.rowCount - 1 : std::min<long>(a.r2, sh.rowCount - 1);
    long c2 = a.c2 < 0 ? sh.columnCount - 1 : std::min<long>(a.c2, sh.columnCount - 1);
    Json rows = Json::array();
    for (long r = a.r1; r <= r2; ++r) {
      Json row = Json::array();
      for (long c = a.c1; c <= c2; ++c) row.push_back(sh.cell(static_cast<size_t>(r), static_cast<size_t>(c)));
      while (!row.empty() && row.back().get<std::string>().empty()) row.erase(row.size() - 1);
      rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) rows.erase(rows.size() - 1);
    Json answer = {{"range", echo(sh, a.r1, a.c1, r2, c2)}, {"majorDimension", "ROWS"}};
    if (!rows.empty()) answer["values"] = rows;
    res.json(answer);
  } catch (const Refusal& r) {
    refuse(res, r);
  }
}

void FakeSheets::values_put(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return;
  std::string id = req.param("id"), range = req.param("range");
  Json body = req.json();
  FIND_SPREADSHEET(id);
  try {
    bool typed = false;
    input_option(req, Json(), typed);
    if (!body.is_object()) throw Refusal{"Invalid JSON payload received."};
    if (body.contains("range") && body["range"].is_string() && body["range"].get<std::string>() != range) {
      throw Refusal{"Requested range [" + body["range"].get<std::string>() + "] does not match the URL range [" + range + "]"};
    }
    FakeSpreadsheet copy = book;
    A1 a = parse_a1(copy, range);
    Written w = write_block(copy.sheets.at(a.sheet), a, a.r1, a.c1, body.value("values", Json::array()), typed);
    book = std::move(copy);
    res.json({{"spreadsheetId", id}, {"updatedRange", w.range}, {"updatedRows", w.rows},
              {"updatedColumns", w.cols}, {"updatedCells", w.cells}});
  } catch (const Refusal& r) {
    refuse(res, r);
  }
}

void FakeSheets::values_batch(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return;
  std::string id = req.param("id");
  Json body = req.json();
  FIND_SPREADSHEET(id);
  try {
    bool typed = false;
    if (!body.is_object()) throw Refusal{"Invalid JSON payload received."};
    input_option(req, body, typed);
    FakeSpreadsheet copy = book;
    Json responses = Json::array();
    long rows = 0, cols = 0, cells = 0;
    std::set<size_t> sheets;
    for (const Json& d : body.value("data", Json::array())) {
      if (!d.is_object() || !d.contains("range") || !d["range"].is_string()) throw Refusal{"Invalid data: range is required."};
      A1 a = parse_a1(copy, d["range"].get<std::string>());
      Written w = write_block(copy.sheets.at(a.sheet), a, a.r1, a.c1, d.value("values", Json::array()), typed);
      responses.push_back({{"spreadsheetId", id}, {"updatedRange", w.range}, {"updatedRows", w.rows},
                           {"updatedColumns", w.cols}, {"updatedCells", w.cells}});
      rows += w.rows;
      cols += w.cols;
      cells += w.cells;
      sheets.insert(a.sheet);
    }
    book = std::move(copy);
    res.json({{"spreadsheetId", id}, {"totalUpdatedRows", rows}, {"totalUpdatedColumns", cols},
              {"totalUpdatedCells", cells}, {"totalUpdatedSheets", sheets.size()}, {"responses", responses}});
  } catch (const Refusal& r) {
    refuse(res, r);
  }
}

void FakeSheets::values_post(web::Request& req, web::Response& res) {
  if (!drive_.admit(req, res)) return;
  bool had = false;
  std::string id = req.param("id");
  std::string range = drop_suffix(req.param("range"), ":append", had);
  if (!had) {
    answer_google_error(res, 404, "Not found: " + req.param("range"), "notFound");
    return;
  }
  Json body = req.json();
  FIND_SPREADSHEET(id);
  try {
    bool typed = false;
    input_option(req, Json(), typed);
    std::string insert = req.query_param("insertDataOption", "OVERWRITE");
    if (insert != "OVERWRITE" && insert != "INSERT_ROWS") {
      throw Refusal{"Invalid value at 'insert_data_option', \"" + insert + "\""};
    }
    if (!body.is_object()) throw Refusal{"Invalid JSON payload received."};
    FakeSpreadsheet copy = book;
    A1 a = parse_a1(copy, range);
    FakeSheet& sh = copy.sheets.at(a.sheet);
    // The table: rows from the range's start down to the last row with data in its columns.
    long last = -1, last_col = a.c1;
    for (long r = a.r1; r < static_cast<long>(sh.cells.size()); ++r) {
      const auto& row = sh.cells[r];
      for (long c = a.c1; c < static_cast<long>(row.size()) && (a.c2 < 0 || a.single || c <= a.c2); ++c) {
        if (!row[c].empty()) {
          last = r;
          last_col = std::max(last_col, c);
        }
      }
    }
    const Json values = body.value("values", Json::array());
    long at = last >= 0 ? last + 1 : a.r1;
    if (insert == "INSERT_ROWS" && values.is_array() && !values.empty()) {
      long n = static_cast<long>(values.size());
      if (at < static_cast<long>(sh.cells.size())) sh.cells.insert(sh.cells.begin() + at, n, {});
      sh.rowCount += static_cast<int>(n);
    }
    A1 anchor = a;
    anchor.single = true;
    Written w = write_block(sh, anchor, at, a.c1, values, typed);
    Json answer = {{"spreadsheetId", id}};
    if (last >= 0) answer["tableRange"] = echo(sh, a.r1, a.c1, last, last_col);
    answer["updates"] = {{"spreadsheetId", id}, {"updatedRange", w.range}, {"updatedRows", w.rows},
                         {"updatedColumns", w.cols}, {"updatedCells", w.cells}};
    book = std::move(copy);
    res.json(answer);
  } catch (const Refusal& r) {
    refuse(res, r);
  }
}

#undef FIND_SPREADSHEET

}  // namespace fakes
