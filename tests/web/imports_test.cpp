/*
 * Drives the import feature end to end through a real server process that this fixture starts as a
 * child, with its own TMPDIR, and talks to over HTTP. The readiness test alone calls
 * web::imports::_not_ready directly. multipart() builds upload bodies, and upload() sends them
 * with the gateway headers from who(). The returned job id is then polled through status() and
 * wait() until it leaves the running state. Outcomes are read back from several places: the fake
 * Drive folders under root, the processed_state.json ledger and media cache in the project, and
 * leftovers() in the server's temporary directory. Share-link imports use the same job polling,
 * with a fake Zoom on the same fake cloud as Google.
 */
#include "web/imports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "config.h"
#include "fakes/fake_google.h"
#include "fakes/fake_zoom.h"
#include "importer.h"
#include "raw_tcp.h"
#include "support.h"
#include "user_store.h"
#include "web/auth.h"
#include "zoom_share.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Email sent with every fixture request unless another is passed. SetUp also stores the
// meetings-folder setting under this key.
const std::string ADA = "ada@example.com";

// One form field of the multipart body. filename is written only for file parts, so it is ignored
// for plain fields such as topic or date.
struct Part {
  std::string name;
  std::string filename;  // parts named "video" and "transcript" are files
  std::string content;
};

// Each part opens with "--" and the boundary, then a Content-Disposition line, a blank line and
// the content. The body ends with the boundary followed by "--". Precondition: the boundary must
// match the Content-Type header and must not occur inside any content.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // A part counts as a file by its name alone, so a video part with an empty filename still gets
    // filename="" and an octet-stream type. The refusal cases rely on this.
    bool file = p.name == "video" || p.name == "transcript";
    if (file) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// The real executable in user mode, with Ada's Google grant and meetings folder on the fake
// Drive, Zoom's share pages on the same fake cloud, and a private TMPDIR to watch for leftovers.
class Imports : public ::testing::Test {
 protected:
  // project is the server's working directory, holding the grant, ledger and media cache. tmp
  // becomes the server's TMPDIR, so leftovers() sees every temporary file it keeps.
  TempDir project, tmp;
  fakes::FakeGoogle google;
  // Built on google's fake cloud, so share pages and Drive are served from one fake.
  fakes::FakeZoom zoom{google.cloud};
  // Held as pointers so each override lives until TearDown pops them newest first, before
  // config::load() reads the environment again.
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  std::unique_ptr<TessaryProcess> server;
  // Id of the fake Drive folder chosen as the meetings folder. Each import is expected to create
  // its per-meeting folder directly beneath it.
  std::string root;

  void SetUp() override {
    // Starts from the fake's user-mode environment for this project. The loop below then removes
    // the six listed variables for the test's duration.
    for (const auto& [k, v] : google.user_mode_env(project.path())) set(k, v);
    for (const char* k : {"USER_STORE_FILE", "ZOOM_TOKEN_KEY_FILE", "ZOOM_TOKEN_ENCRYPTION_KEY", "GOOGLE_DRIVE_FOLDER_ID",
                          "STATE_DIR", "MEDIA_CACHE_GB"}) {
      envs.push_back(std::make_unique<ScopedEnv>(k, std::nullopt));
    }
    set("TRUST_PROXY_AUTH", "1");
    set("GATEWAY_SECRET", "gw-secret");
    set("TZ", "UTC");
    // Configuration is reloaded after the overrides, so user_store writes below use the same
    // settings the server process inherits.
    config::load();
    // The grant and the folder setting exist before the server starts, so ADA passes the readiness
    // check from the first request.
    google.write_user_grant(project.path());
    root = google.drive.add_folder("Zoom Recordings");
    user_store::update_settings(ADA, Json{{"drive_folder_id", root}});
    int port = free_port();
    // Only the child's TMPDIR is redirected. This is what lets the tests assert that no temporary
    // upload file is left behind.
    server = std::make_unique<TessaryProcess>(project.path(), port, std::map<std::string, std::string>{{"TMPDIR", tmp.path().string()}});
    // On a failed start the server's output is printed with the assertion.
    ASSERT_TRUE(server->wait_ready()) << server->output();
  }
  void TearDown() override {
    // The server is stopped first, so nothing is still writing into tmp or the project when the
    // TempDirs are destroyed.
    server.reset();
    while (!envs.empty()) envs.pop_back();
    // Reloads config from the restored environment, so later tests do not inherit this fixture's
    // settings.
    config::load();
  }
  void set(const std::string& k, const std::string& v) { envs.push_back(std::make_unique<ScopedEnv>(k, v)); }

  // The gateway secret matches GATEWAY_SECRET with TRUST_PROXY_AUTH on. The Origin equals the
  // server's own URL, as a same-site page would send.
  base::Headers who(const std::string& email = ADA) const {
    return {{"x-lm-gateway", "gw-secret"}, {"x-lm-user-email", email}, {"Origin", server->base_url()}};
  }
  // Parsing is non-throwing, so a non-JSON body comes back as a discarded JSON value rather than
  // an exception.
  std::pair<long, Json> upload(const std::vector<Part>& parts, const std::string& email = ADA) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = server->base_url() + "/api/import/upload";
    r.headers = who(email);
    // The boundary here must be the same string passed to multipart() on the next line.
    r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=XyZzY");
    r.body = multipart(parts, "XyZzY");
    auto res = base::http_request(r);
    return {res.status, Json::parse(res.body, nullptr, false)};
  }
  std::pair<long, Json> post(const std::string& path, const Json& body) {
    auto headers = who();
    auto res = base::http_post_json(server->base_url() + path, body.dump(), headers);
    return {res.status, Json::parse(res.body, nullptr, false)};
  }
  // email lets a test ask for the job as a different user.
  Json status(const std::string& job, const std::string& email = ADA) {
    return Json::parse(base::http_get(server->base_url() + "/api/import/status/" + job, who(email)).body, nullptr, false);
  }
  // The job's status once it has ended (a minute at most).
  Json wait(const std::string& job) {
    Json s;
    // 600 polls of 100 ms make the minute. On timeout the last status, still running, is returned
    // and the caller's state checks fail.
    for (int i = 0; i < 600; ++i) {
      s = status(job);
      // Any other state ends the wait, and so does an answer without a state field, since value()
      // then yields "".
      if (s.value("state", "") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
  }
  // If the upload was refused, the EXPECT reports it and the empty job id is still polled.
  Json import(const std::vector<Part>& parts) {
    auto [code, answer] = upload(parts);
    EXPECT_EQ(code, 200) << answer.dump();
    return wait(answer.value("job", ""));
  }
  // Names of what is left in the server's temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // Only the top level of tmp is listed, so a leftover directory counts as one name.
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> names_in(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& f : google.drive.children(folder)) out.push_back(f.name);
    return out;
  }
  // Returns "" when no child of root has that name. Callers assert that the result is non-empty.
  std::string folder_named(const std::string& name) const {
    for (const auto& f : google.drive.children(root)) {
      if (f.name == name) return f.id;
    }
    return "";
  }
};

// Each step supplies exactly one prerequisite, so each message names the first check still
// failing: s2s mode, then the missing grant, then no folder setting, then nothing (nullopt).
TEST(ImportReadiness, TheFirstMissingPieceIsNamed) {
  TempDir project;
  fakes::FakeGoogle google;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  auto set = [&](const std::string& k, const std::optional<std::string>& v) {
    envs.push_back(std::make_unique<ScopedEnv>(k, v));
  };
  for (const auto& [k, v] : google.user_mode_env(project.path())) set(k, v);
  // GOOGLE_DRIVE_FOLDER_ID is unset, so only the per-user drive_folder_id setting can satisfy the
  // last check.
  for (const char* k : {"USER_STORE_FILE", "GOOGLE_DRIVE_FOLDER_ID", "STATE_DIR"}) set(k, std::nullopt);
  set("ZOOM_APP_MODE", "s2s");
  config::load();
  web::User ada{ADA, "Ada", "", std::nullopt};
  EXPECT_EQ(web::imports::_not_ready(ada), "Importing needs your own Google sign-in (local mode).");
  set("ZOOM_APP_MODE", "local");
  config::load();
  EXPECT_EQ(web::imports::_not_ready(ada), "Authorise Google in Setup first.");
  // No config reload follows the grant write, yet the next message changes. Only the mode switch
  // needed one.
  google.write_user_grant(project.path());
  EXPECT_EQ(web::imports::_not_ready(ada), "Choose your meetings folder in Setup first.");
  user_store::update_settings(ADA, Json{{"drive_folder_id", "root-id"}});
  EXPECT_EQ(web::imports::_not_ready(ada), std::nullopt);
  while (!envs.empty()) envs.pop_back();
  config::load();
}

TEST_F(Imports, UploadsAreFiledLikeFetchedRecordingsAndRepeatingChangesNothing) {
  // The time is given as 09:30 and the extension as upper-case .M4A. The expected names below show
  // the colon dropped and the file renamed after its folder with a lower-case .m4a.
  std::vector<Part> talk{{"topic", "", "Topic"}, {"date", "", "2026-03-10"}, {"time", "", "09:30"},
                         {"video", "talk.M4A", "m4a-audio"}};
  Json s = import(talk);
  ASSERT_EQ(s["state"], "done") << s.dump();
  std::string folder = folder_named("2026-03-10 0930 Topic");
  ASSERT_FALSE(folder.empty());
  // The whole status is compared, reusing its own at value, so any extra or missing field fails
  // the test.
  EXPECT_EQ(s, (Json{{"ok", true}, {"state", "done"}, {"stage", ""}, {"at", s["at"]}, {"has_transcript", false},
                     {"folder_id", folder}, {"added", {{"folder_id", folder}, {"video", true}, {"transcript", false}}}}));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"2026-03-10 0930 Topic.m4a"});
  EXPECT_FALSE(fs::exists(project / ".cache" / "media" / (folder + ".mp4")));  // audio seeds no playback copy

  // Marks the folder in a version-2 ledger. The repeat import below can then show that adding
  // nothing leaves the mark in place.
  base::write_file_atomically(project / "processed_state.json",
                              Json{{"v", 2}, {"folders", {{folder, {{"named", true}}}}}}.dump());
  s = import(talk);
  // The same recording again reports video false: nothing new is filed.
  EXPECT_EQ(s["added"], (Json{{"folder_id", folder}, {"video", false}, {"transcript", false}}));
  EXPECT_NE(base::read_file(project / "processed_state.json").value_or("").find(folder), std::string::npos);

  // A video and a transcript that opens with a byte-order mark and a blank line: both filed, the
  // video kept as the playback copy, the folder's ledger marks cleared.
  s = import({{"topic", "", "Topic"}, {"date", "", "2026-03-10"}, {"time", "", "0930"},
              {"video", "clip.mp4", "mp4-video"}, {"transcript", "t.VTT", "\xEF\xBB\xBF\n\nWEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nA: hi\n"}});
  EXPECT_EQ(s["added"], (Json{{"folder_id", folder}, {"video", true}, {"transcript", true}})) << s.dump();
  EXPECT_EQ(s["has_transcript"], true);
  // The playback copy is named by the Drive folder id and holds the uploaded video bytes.
  EXPECT_EQ(slurp(project / ".cache" / "media" / (folder + ".mp4")), "mp4-video");
  // Once something new was filed, the folder id no longer appears anywhere in the ledger.
  EXPECT_EQ(base::read_file(project / "processed_state.json").value_or("").find(folder), std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The playback copy of an imported video is kept within the person's own cache size, not the
// deployment's (MEDIA_CACHE_GB is 5 GB here by default).
TEST_F(Imports, AnImportedVideoKeepsTheMediaCacheWithinThePersonsOwnLimit) {
  // With a limit of "0" GB, the test expects the new copy to be kept and every older cache entry
  // evicted.
  user_store::update_settings(ADA, Json{{"media_cache_gb", "0"}});
  fs::path older = project.write(".cache/media/older-folder.mp4", std::string(4096, 'o'));
  // Backdated by an hour so it is the oldest entry in the cache.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(1));
  Json s = import({{"topic", "", "Topic"}, {"date", "", "2026-03-10"}, {"video", "clip.mp4", "mp4-video"}});
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(slurp(project / ".cache/media" / (s["folder_id"].get<std::string>() + ".mp4")), "mp4-video");
  EXPECT_FALSE(fs::exists(older));
}

TEST_F(Imports, BadInputIsRefusedWithItsWordsAndLeavesNoTemporaryFiles) {
  struct Case {
    std::vector<Part> parts;
    std::string error;
  } job_failures[] = {
      {{{"date", "", "2026-03-10"}, {"transcript", "notes.vtt", "just some notes\n"}},
       "The transcript must be a WebVTT (.vtt) file, like the one Zoom provides."},
      {{{"date", "", "2026-03-10"}, {"time", "", "9:30"}, {"video", "a.mp4", "v"}}, "The start time must be HHMM, e.g. 0930."},
      {{{"date", "", "10/03/2026"}, {"video", "a.mp4", "v"}}, "The meeting date must be YYYY-MM-DD."},
  };
  // These pass the upload's own checks and fail later inside the job. They report through the job
  // status with state "error".
  for (const auto& c : job_failures) {
    Json s = import(c.parts);
    EXPECT_EQ(s["state"], "error");
    EXPECT_EQ(s["error"], c.error);
  }
  struct Refusal {
    std::vector<Part> parts;
    std::string error;
  } refusals[] = {
      {{{"date", "", "2026-03-10"}, {"video", "notes.txt", "x"}}, "notes.txt: expected .mp4 or .m4a"},
      {{{"date", "", "2026-03-10"}, {"video", "a.mp4", "v"}, {"transcript", "dir/a.srt", "x"}}, "a.srt: expected .vtt"},
      {{{"date", "", "2026-03-10"}, {"video", "", ""}}, "Add a recording, a transcript, or both."},
  };
  // These are refused at upload with 400 and the JSON error, before any job id is issued.
  for (const auto& c : refusals) {
    // The message for "dir/a.srt" names only "a.srt", so the directory part of a filename never
    // appears in the answer.
    EXPECT_EQ(upload(c.parts), (std::pair<long, Json>{400, {{"ok", false}, {"error", c.error}}}));
  }
  EXPECT_EQ(names_in(root), std::vector<std::string>{});  // nothing reached Drive
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Imports, AnotherPersonsJobIsNotFoundAndSomeoneWithoutAFolderIsNotReady) {
  auto [code, answer] = upload({{"date", "", "2026-03-10"}, {"video", "a.mp4", "v"}});
  ASSERT_EQ(code, 200);
  std::string job = answer["job"];
  // Job ids are expected to be exactly 12 characters.
  EXPECT_EQ(job.size(), 12u);
  // Lets the job finish, so the lookups below see its final record.
  wait(job);
  Json missing{{"ok", false}, {"error", "No such import."}};
  // Another user's lookup gets the same answer as an id that was never issued, so one user cannot
  // tell that another's job exists.
  EXPECT_EQ(status(job, "bob@example.com"), missing);
  EXPECT_EQ(status("0123456789ab"), missing);
  // The other user has no folder setting, so the readiness message comes back as 400. This holds
  // even though this upload has no date part.
  EXPECT_EQ(upload({{"video", "a.mp4", "v"}}, "bob@example.com"),
            (std::pair<long, Json>{400, {{"ok", false}, {"error", "Choose your meetings folder in Setup first."}}}));
}

TEST_F(Imports, AnUploadCutOffMidwayLeavesNothingBehind) {
  // The port is parsed from after the last colon of the base URL. A raw socket is used so the
  // request can be left unfinished.
  auto client = testing_support::RawTcp::connect_to(std::stoi(server->base_url().substr(server->base_url().rfind(':') + 1)));
  ASSERT_TRUE(client.connected());
  std::string head = "--B\r\nContent-Disposition: form-data; name=\"video\"; filename=\"big.mp4\"\r\n\r\n";
  std::string request = "POST /api/import/upload HTTP/1.1\r\nHost: " + server->base_url().substr(7) + "\r\nOrigin: " + server->base_url() +
                        "\r\nx-lm-gateway: gw-secret\r\nx-lm-user-email: " + ADA +
                        "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 50000000\r\n\r\n" + head;
  std::string piece(1 << 20, 'v');
  ASSERT_TRUE(client.send(request));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.send(piece));
  // The part is being stored in the server's private upload area…
  auto stored_bytes = [&] {
    uint64_t n = 0;
    std::error_code ec;
    // Sums regular-file sizes in tmp and in the project's uploads directory, skipping whichever is
    // absent. The error_code overloads keep a file deleted mid-scan from throwing.
    for (const fs::path& dir : {tmp.path(), project.path() / "uploads"}) {
      if (!fs::exists(dir, ec)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file(ec)) n += e.file_size(ec);
      }
    }
    return n;
  };
  // Waits up to 100 × 50 ms = 5 s for the first stored bytes, proving the partial part really
  // reached disk.
  for (int i = 0; i < 100 && stored_bytes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(stored_bytes(), 0u);
  client.close();
  // …and gone once the client went away.
  for (int i = 0; i < 100 && (stored_bytes() > 0 || !leftovers().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stored_bytes(), 0u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(names_in(root), std::vector<std::string>{});
}

TEST_F(Imports, ShareLinksAreCheckedThenImportedWithTheirOwnDetails) {
  fakes::FakeZoom::Share shared;
  shared.topic = "Design review";
  shared.passcode = "s3cret";
  shared.video = "shared-mp4";
  shared.transcript = "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nB: ok\n";
  shared.result = Json{{"duration", 150}, {"recording", {{"meetingStartTime", 1773135000000LL}}}};  // 2026-03-10 09:30Z
  std::string url = zoom.add_share(shared).share_url;
  // An empty passcode on a protected share is refused with 400 and a plain message.
  EXPECT_EQ(post("/api/import/link/check", {{"url", url}, {"passcode", ""}}),
            (std::pair<long, Json>{400, {{"ok", false}, {"error", "This recording needs its passcode."}}}));
  // The details come from the share page. A duration of 150 becomes 2 minutes, and the
  // epoch-millisecond start yields date and time. download_allowed is null when the share result
  // has no disableDownload field.
  EXPECT_EQ(post("/api/import/link/check", {{"url", url}, {"passcode", "s3cret"}}).second,
            (Json{{"ok", true}, {"topic", "Design review"}, {"date", "2026-03-10"}, {"time", "09:30"}, {"minutes", 2},
                  {"has_video", true}, {"has_transcript", true}, {"download_allowed", nullptr}}));
  // A whitespace-only URL counts as missing and is refused.
  EXPECT_EQ(post("/api/import/link", {{"url", "  "}}).first, 400);

  // Spaces around the URL are trimmed, since the padded link still imports.
  auto [code, answer] = post("/api/import/link", {{"url", " " + url + " "}, {"passcode", "s3cret"}});
  ASSERT_EQ(code, 200);
  Json s = wait(answer["job"]);
  ASSERT_EQ(s["state"], "done") << s.dump();
  EXPECT_EQ(s["has_transcript"], true);
  std::string folder = folder_named("2026-03-10 0930 Design review");
  EXPECT_EQ(s["folder_id"], folder);
  // Both files are named after the folder, keeping their own extensions.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"2026-03-10 0930 Design review.mp4", "2026-03-10 0930 Design review.vtt"}));

  // The host turned downloading off: the check says so and the import fetches nothing.
  fakes::FakeZoom::Share locked;
  locked.video = "never";
  locked.result = Json{{"disableDownload", true}};
  // A play URL is accepted as well as a share URL.
  std::string locked_url = zoom.add_share(locked).play_url;
  Json check = post("/api/import/link/check", {{"url", locked_url}}).second;
  EXPECT_EQ(check["download_allowed"], false);
  // With no duration in the share result, minutes is null.
  EXPECT_EQ(check["minutes"], nullptr);
  // The file-request count is taken before the import, so the equality below proves the import
  // fetched no file.
  int fetched = zoom.share_file_requests();
  // Topic and date come from the caller here, because the locked share supplies none.
  s = wait(post("/api/import/link", {{"url", locked_url}, {"topic", "Locked"}, {"date", "2026-03-11"}}).second["job"]);
  EXPECT_EQ(s["state"], "error");
  // The job fails with the share module's own refusal text.
  EXPECT_EQ(s["error"], zoom_share::DOWNLOAD_REFUSED);
  EXPECT_EQ(zoom.share_file_requests(), fetched);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
