// The fake Google Sheets v4 API (sheets.googleapis.com) over the spreadsheets of a FakeDrive.
//
// Spreadsheets are grids of text per tab. Served: spreadsheets.get (with `fields`),
// spreadsheets.batchUpdate (updateSheetProperties, addSheet, deleteSheet, repeatCell,
// autoResizeDimensions, setDataValidation, deleteDimension; all or nothing, one reply per
// request), values.get on A1 ranges (trailing empty rows and cells dropped, `values` absent when
// empty), values.update, values.batchUpdate and values.append (RAW or USER_ENTERED, typed input
// read as Sheets reads it; INSERT_ROWS or OVERWRITE). Strict ONE_OF_LIST validations reject
// other values. Errors use
// Google's body shape with "status" (e.g. 400 INVALID_ARGUMENT "Unable to parse range: …").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"

namespace fakes {

class FakeSheets {
 public:
  // What a cell typed as a formula (USER_ENTERED "=…", or "+…"/"-…" that is not a number) shows:
  // formulas are not evaluated here.
  static constexpr const char* FORMULA_SHOWN = "#ERROR!";

  // Registers the Sheets routes on `cloud`; requests are admitted (token, injected failures)
  // by `drive`.
  FakeSheets(FakeCloud& cloud, FakeDrive& drive);

  // A spreadsheet file `name` in `parent` with tabs of these titles (sheet ids 0, 1, 2, …).
  std::string add_spreadsheet(const std::string& name, const std::string& parent,
                              const std::vector<std::string>& tabs = {"Sheet1"});
  // Replaces the cells of a tab (throws std::out_of_range when there is no such tab).
  void set_cells(const std::string& spreadsheet_id, const std::string& tab,
                 const std::vector<std::vector<std::string>>& cells);
  // The cells of a tab as stored (throws std::out_of_range when there is no such tab).
  std::vector<std::vector<std::string>> cells(const std::string& spreadsheet_id, const std::string& tab) const;
  std::optional<FakeSpreadsheet> spreadsheet(const std::string& spreadsheet_id) const;

 private:
  void get(web::Request& req, web::Response& res);
  void post(web::Request& req, web::Response& res);  // "{id}:batchUpdate"
  void values_get(web::Request& req, web::Response& res);
  void values_put(web::Request& req, web::Response& res);
  void values_post(web::Request& req, web::Response& res);  // "{range}:append"
  void values_batch(web::Request& req, web::Response& res);

  FakeDrive& drive_;
};

}  // namespace fakes
