// The fake Google services must answer like the real ones where a client could get it wrong;
// these cases pin the behaviours the client tests do not reach.
#include "fakes/fake_drive.h"

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/text.h"
#include "fakes/fake_sheets.h"
#include "support.h"

using testing_support::ScopedEnv;

namespace {

// Each test gets a fresh fake cloud with Drive and Sheets on it. Members are built in declaration
// order, so the cloud exists before the environment variable takes its URL and before the fakes
// attach to it. The requests below name the real Google hosts, yet these fakes answer them.
class FakeGoogle : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  ScopedEnv env{"TESSARY_CLOUD_URL", cloud.url()};
  fakes::FakeDrive drive{cloud};
  fakes::FakeSheets sheets{cloud, drive};
  // The token "t" passes only as long as no test narrows drive.token_ok. The token test replaces
  // that check and then expects "t" to be refused.
  const base::Headers auth = {{"Authorization", "Bearer t"}};

  // Sends a Drive file listing for query q. form_encode escapes the quotes, spaces and parentheses
  // that the queries contain.
  base::HttpResponse list(const std::string& q) {
    return base::http_get("https://www.googleapis.com/drive/v3/files?" + base::form_encode({{"q", q}}), auth);
  }
};

TEST_F(FakeGoogle, QueriesFollowDrivesLanguage) {
  // The apostrophe in the folder name lets the cases test escaping inside quoted values.
  std::string a = drive.add_folder("Bob's", {"root"});
  std::string b = drive.add_file("notes.txt", {a}, "x", "text/plain");
  drive.add_file("old.txt", {a}, "y", "text/plain");
  // Trashes the folder's last child. The cases show this is old.txt, since notes.txt is still
  // found when trashed=true is excluded. The status of this request is not checked.
  base::http_request([&] {
    base::HttpRequest r;
    r.method = "PATCH";
    r.url = "https://www.googleapis.com/drive/v3/files/" + drive.children(a).back().id;
    r.headers = auth;
    r.body = R"({"trashed": true})";
    return r;
  }());
  // The expected status, and the number of files listed, which is compared only when the status is
  // 200.
  struct Case {
    std::string q;
    long status;
    size_t hits;
  } cases[] = {
      {"name='Bob\\'s'", 200, 1},
      {"name='Bob's'", 400, 0},                                  // an unescaped quote breaks the query
      {"'" + a + "' in parents", 200, 2},                        // the bin is included unless excluded
      {"'" + a + "' in parents and trashed=false", 200, 1},
      {"not trashed=true and (name contains 'notes' or name = 'nothing')", 200, 1},
      {"name contains 'otes'", 200, 0},                          // prefix matching on words
      {"'nowhere' in parents", 404, 0},
      {"fullText contains 'x'", 400, 0},                          // not served by the fake
  };
  for (const auto& c : cases) {
    auto resp = list(c.q);
    // The query and the response body are printed, so a failed case shows what the fake answered.
    EXPECT_EQ(resp.status, c.status) << c.q << " " << resp.body;
    if (resp.status == 200) {
      EXPECT_EQ(Json::parse(resp.body)["files"].size(), c.hits) << c.q;
    }
  }
  // Beyond the count, the match must be the very file created as b.
  EXPECT_EQ(Json::parse(list("name='notes.txt'").body)["files"][0]["id"], b);
}

// Drive keeps at most 124 bytes (UTF-8) of key and value per property: a request with more is
// refused as a whole, permanently, and a listing that asks for appProperties returns them.
TEST_F(FakeGoogle, PropertiesOverDrivesSizeAreRefusedAndListingsReturnThem) {
  std::string folder = drive.add_folder("Meeting", {"root"});
  // Sends a JSON body with the bearer token to the Drive files collection. An empty path means
  // create, and "/id" addresses one file.
  auto send = [&](const std::string& method, const std::string& path, const Json& body) {
    base::HttpRequest r;
    r.method = method;
    r.url = "https://www.googleapis.com/drive/v3/files" + path;
    r.headers = auth;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump();
    return base::http_request(r);
  };
  auto patch = [&](const std::string& value) {
    // Each patch also renames the folder. The unchanged name after a refusal therefore shows that
    // the whole request was dropped, not only the property.
    return send("PATCH", "/" + folder, Json{{"name", "Renamed"}, {"appProperties", {{"ty_summary", value}}}});
  };
  std::string e_acute = "\xC3\xA9";
  std::string over_in_bytes;
  for (int i = 0; i < 58; ++i) over_in_bytes += e_acute;  // 58 characters, 116 bytes
  // The limit counts key plus value. "ty_summary" is 10 bytes, so 115 ASCII bytes make 125. The 58
  // two-byte characters make 126 bytes, though they are only 68 characters.
  for (const std::string& value : {std::string(115, 'x'), over_in_bytes}) {
    auto refused = patch(value);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(Json::parse(refused.body)["error"]["errors"][0]["reason"], "propertyLengthLimitExceeded");
  }
  // Key "k" is 1 byte, so 124 bytes of value give 125, and the creation is refused like the patch.
  auto created = send("POST", "", Json{{"name", "Other"}, {"appProperties", {{"k", std::string(124, 'x')}}}});
  EXPECT_EQ(created.status, 403);
  EXPECT_EQ(drive.file(folder)->name, "Meeting");  // nothing of a refused request is kept
  EXPECT_TRUE(drive.file(folder)->appProperties.empty());
  // Listing by name confirms that the refused creation left no file behind.
  EXPECT_TRUE(Json::parse(list("name='Other'").body)["files"].empty());

  // 10 + 114 = 124 bytes, exactly the limit, is accepted.
  EXPECT_EQ(patch(std::string(114, 'x')).status, 200);
  // A later patch with another key is merged rather than replacing: the expected listing holds
  // both keys.
  EXPECT_EQ(send("PATCH", "/" + folder, Json{{"appProperties", {{"ty_actions", "3"}}}}).status, 200);
  // The fields parameter asks for id and appProperties only, and the expected object holds exactly
  // these two keys.
  auto listed = base::http_get("https://www.googleapis.com/drive/v3/files?" +
                                   base::form_encode({{"q", "name='Renamed'"}, {"fields", "files(id,appProperties)"}}),
                               auth);
  EXPECT_EQ(Json::parse(listed.body)["files"][0],
            (Json{{"id", folder}, {"appProperties", {{"ty_actions", "3"}, {"ty_summary", std::string(114, 'x')}}}}));
}

// orderBy sorts the whole answer before paging; names go alphabetically (case aside), not by
// code point. Listings bounded by parents must give what testing every file gives, after moves
// and removals too.
TEST_F(FakeGoogle, ListingsSortByOrderByAndPageThroughTheSortedAnswer) {
  // R gets five items in a known creation order, plus one that is moved to S and one that is
  // removed. Listings by parent must reflect both changes.
  std::string r = drive.add_folder("R", {"root"});
  std::string s = drive.add_folder("S", {"root"});
  drive.add_folder("b", {r});
  drive.add_folder("2026-01-10 y", {r});
  drive.add_file("c.txt", {r}, "x", "text/plain");
  drive.add_folder("A", {r});
  std::string moved = drive.add_folder("2026-02-01 z", {r});
  drive.add_folder("2026-01-02 x", {r});
  std::string gone = drive.add_folder("2025-12-31 gone", {r});
  drive.add_folder("a2", {s});
  base::HttpRequest move;
  move.method = "PATCH";
  // The move goes through the addParents and removeParents query parameters with an empty JSON
  // body.
  move.url = "https://www.googleapis.com/drive/v3/files/" + moved + "?addParents=" + s + "&removeParents=" + r;
  move.headers = auth;
  move.body = "{}";
  ASSERT_EQ(base::http_request(move).status, 200);
  drive.remove(gone);

  // Every page of one listing, names in order, or the status of the first refused request.
  auto names = [&](const std::string& q, const std::string& order, int page_size) -> std::pair<long, std::string> {
    std::vector<std::string> out;
    std::string token;
    // Pages are followed until no nextPageToken comes back. The cap of 20 pages bounds the loop if
    // a token never ends.
    for (int pages = 0; pages < 20; ++pages) {
      std::vector<std::pair<std::string, std::string>> params = {{"q", q}, {"pageSize", std::to_string(page_size)}};
      // With an empty order no orderBy is sent, so the first case sees the fake's default order.
      if (!order.empty()) params.push_back({"orderBy", order});
      if (!token.empty()) params.push_back({"pageToken", token});
      auto resp = base::http_get("https://www.googleapis.com/drive/v3/files?" + base::form_encode(params), auth);
      if (resp.status != 200) return {resp.status, ""};
      Json page = Json::parse(resp.body);
      for (const Json& f : page["files"]) out.push_back(f["name"]);
      // A missing nextPageToken reads as empty and ends paging.
      token = page.value("nextPageToken", "");
      if (token.empty()) break;
    }
    return {200, base::join(out, "|")};
  };
  const std::string in_r = "'" + r + "' in parents";
  // The union of both parents, used to show that the moved folder now answers under S.
  const std::string in_rs = "('" + r + "' in parents or '" + s + "' in parents)";
  // "folder,name desc" puts the four folders first, by name descending, then c.txt. "createdTime
  // desc" reverses R's creation order. Page sizes of 1 to 3 force several page tokens, so the sort
  // must span pages. The moved folder appears only under S, and the removed one in no case.
  struct Case {
    std::string q, order;
    int page_size;
    long status;
    std::string names;
  } cases[] = {
      {in_r, "", 100, 200, "b|2026-01-10 y|c.txt|A|2026-01-02 x"},  // creation order
      {in_r, "name", 2, 200, "2026-01-02 x|2026-01-10 y|A|b|c.txt"},
      {in_r, "name desc", 2, 200, "c.txt|b|A|2026-01-10 y|2026-01-02 x"},
      {in_r, "folder,name desc", 3, 200, "b|A|2026-01-10 y|2026-01-02 x|c.txt"},
      {in_r, "createdTime desc", 100, 200, "2026-01-02 x|A|c.txt|2026-01-10 y|b"},
      {in_rs + " and mimeType='application/vnd.google-apps.folder'", "name desc", 1, 200,
       "b|a2|A|2026-02-01 z|2026-01-10 y|2026-01-02 x"},
      {"not " + in_r + " and name contains '2026'", "name", 100, 200, "2026-02-01 z"},
      {in_r + " or name = 'a2'", "name", 100, 200, "2026-01-02 x|2026-01-10 y|A|a2|b|c.txt"},
      {in_r, "modifiedTime", 100, 400, ""},  // no times in the fake: refused, not ignored
      {in_r, "name sideways", 100, 400, ""},
  };
  for (const auto& c : cases) {
    auto [status, got] = names(c.q, c.order, c.page_size);
    EXPECT_EQ(status, c.status) << c.q << " / " << c.order;
    EXPECT_EQ(got, c.names) << c.q << " / " << c.order << " / " << c.page_size;
  }
}

// A request with no Authorization header is refused in the Drive error form, with reason
// "required".
TEST_F(FakeGoogle, RequestsNeedABearerTokenTheCheckAccepts) {
  auto missing = base::http_get("https://www.googleapis.com/drive/v3/about?fields=user");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(Json::parse(missing.body)["error"]["errors"][0]["reason"], "required");
  // Replacing token_ok changes the check for the Sheets route too. The Sheets request below,
  // carrying "t", is refused in the Sheets error form.
  drive.token_ok = [](const std::string& t) { return t == "good"; };
  auto bad = base::http_get("https://sheets.googleapis.com/v4/spreadsheets/x", auth);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Json::parse(bad.body)["error"]["status"], "UNAUTHENTICATED");
  // With a token the check accepts, the fields selector limits the answer to the one nested field,
  // compared as the exact body text.
  auto good = base::http_get("https://www.googleapis.com/drive/v3/about?fields=user(emailAddress)",
                             {{"Authorization", "Bearer good"}});
  EXPECT_EQ(good.body, R"({"user":{"emailAddress":"ada@example.com"}})");
}

TEST_F(FakeGoogle, ResumableUploadAnswers308WithRangeThenTheFile) {
  base::HttpRequest start;
  start.method = "POST";
  // uploadType=resumable asks for an upload session. The fields parameter decides what the final
  // 200 answer holds.
  start.url = "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&fields=id,size";
  start.headers = auth;
  start.body = R"({"name":"a.bin"})";
  auto started = base::http_request(start);
  ASSERT_EQ(started.status, 200);
  // The session URL comes back in the Location header and carries the upload id.
  std::string session = started.header("Location");
  ASSERT_NE(session.find("upload_id="), std::string::npos);

  // Chunk requests carry only Content-Range and no Authorization header, so the session URL alone
  // names the upload. Redirects are not followed because an HTTP client treats 308 as a redirect
  // status and would otherwise chase it.
  auto put = [&](const std::string& range, const std::string& body) {
    base::HttpRequest r;
    r.method = "PUT";
    r.url = session;
    r.follow_redirects = false;
    r.headers = {{"Content-Range", range}};
    r.body = body;
    return base::http_request(r);
  };
  auto first = put("bytes 0-3/6", "abcd");
  EXPECT_EQ(first.status, 308);
  // After four bytes, the stored range is reported as 0-3, inclusive.
  EXPECT_EQ(first.header("Range"), "bytes=0-3");
  EXPECT_EQ(put("bytes */6", "").header("Range"), "bytes=0-3");
  EXPECT_EQ(put("bytes 5-5/6", "f").status, 400);  // a gap after the stored bytes
  // Bytes 4-5 complete the six, so this answer is the file itself, with its size given as a
  // string.
  auto done = put("bytes 4-5/6", "ef");
  EXPECT_EQ(done.status, 200);
  Json file = Json::parse(done.body);
  EXPECT_EQ(file["size"], "6");
  EXPECT_EQ(drive.content(file["id"]), "abcdef");

  // A Range header on an alt=media download gets a 206 with just bytes 2 to 3, and a Content-Range
  // naming the total.
  auto part = base::http_get("https://www.googleapis.com/drive/v3/files/" + file["id"].get<std::string>() + "?alt=media",
                             {{"Authorization", "Bearer t"}, {"Range", "bytes=2-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "cd");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-3/6");
}

TEST_F(FakeGoogle, SheetsValuesFollowA1RangesAndDropTrailingBlanks) {
  // Two tabs; the second, "B", is left empty.
  std::string id = sheets.add_spreadsheet("Book", "root", {"My Tab", "B"});
  // Answers drop trailing blank cells and trailing blank rows. The first row becomes ["a","b"],
  // the second keeps its leading blank, and the last two rows vanish.
  sheets.set_cells(id, "My Tab", {{"a", "b", ""}, {"", "c"}, {}, {"", ""}});
  auto get = [&](const std::string& range) {
    return base::http_get("https://sheets.googleapis.com/v4/spreadsheets/" + id + "/values/" + base::percent_encode(range),
                          auth);
  };
  // get percent-encodes the range, tab name included, into the path.
  Json whole = Json::parse(get("'My Tab'!A:Z").body);
  // Whole columns come back bounded to rows 1 to 1000 in the echoed range.
  EXPECT_EQ(whole["range"], "'My Tab'!A1:Z1000");
  EXPECT_EQ(whole["values"], Json::parse(R"([["a","b"],["","c"]])"));
  // A tab name containing a space is also accepted unquoted.
  EXPECT_EQ(Json::parse(get("My Tab!B2").body)["values"], Json::parse(R"([["c"]])"));
  // An empty range answers without any values key, rather than with an empty array.
  EXPECT_FALSE(Json::parse(get("B!A1:C3").body).contains("values"));
  auto bad = get("Missing!A1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body)["error"]["message"], "Unable to parse range: Missing!A1");
  EXPECT_EQ(Json::parse(get("A1:A1").body)["values"], Json::parse(R"([["a"]])"));  // the first tab
}

}  // namespace
