#include "user_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/fernet.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "errors.h"
#include "run_daily_people.h"
#include "zoom_fixture.h"

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::TempDir;
using testing_support::ZoomProject;

namespace {

// ---- Fernet ----------------------------------------------------------------------------------

TEST(Fernet, MatchesThePublishedTestVector) {
  base::Fernet f("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  const std::string token =
      "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
  EXPECT_EQ(f.encrypt_with("hello", 499162800, iv), token);
  EXPECT_EQ(f.decrypt(token), "hello");
}

TEST(Fernet, InteroperatesWithPythonCryptographyBothWays) {
  if (!base::find_on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  std::string key = base::Fernet::generate_key();
  ASSERT_EQ(key.size(), 44u);
  base::Fernet ours(key);
  const std::string secret = "zrt-ünïcode \"secret\" with a long tail " + std::string(100, 'x');
  // Ours decrypts there.
  auto r = base::capture({"python3", "-c",
                          "import sys; from cryptography.fernet import Fernet; "
                          "sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).decode())",
                          key, ours.encrypt(secret)},
                         30);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, secret);
  // Theirs decrypts here.
  r = base::capture({"python3", "-c",
                     "import sys; from cryptography.fernet import Fernet; "
                     "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(sys.argv[2].encode()).decode())",
                     key, secret},
                    30);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ours.decrypt(r.out), secret);
}

TEST(Fernet, RefusesTamperedTokensOtherKeysAndBadKeys) {
  base::Fernet a(base::Fernet::generate_key()), b(base::Fernet::generate_key());
  std::string token = a.encrypt("abc");
  EXPECT_FALSE(b.decrypt(token));
  std::string tampered = token;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(a.decrypt(tampered));
  EXPECT_FALSE(a.decrypt("plain-refresh-token"));
  EXPECT_FALSE(a.decrypt(""));
  EXPECT_THROW(base::Fernet("too-short"), std::invalid_argument);
  EXPECT_THROW(base::Fernet(std::string(44, '+')), std::invalid_argument);
}

// ---- Store and settings ----------------------------------------------------------------------

using UserStore = ZoomProject;

TEST_F(UserStore, FreshStoreHasNoUsersAndSettingsFallBackToTheConfiguration) {
  set("GOOGLE_DRIVE_FOLDER_ID", "root-folder-from-env");
  set("MEETING_TYPES", "Standup, Review");
  config::load();
  EXPECT_TRUE(user_store::connected_users().empty());
  EXPECT_FALSE(user_store::is_connected("ada@example.com"));
  Json eff = user_store::effective_settings("nobody@example.com");
  EXPECT_EQ(eff["drive_folder_id"], "root-folder-from-env");
  EXPECT_EQ(eff["my_name"], "");
  EXPECT_EQ(eff["min_duration_minutes"], "5");
  EXPECT_EQ(eff["days_to_look_back"], "30");
  EXPECT_EQ(eff["media_cache_gb"], "5");
  EXPECT_EQ(eff["meeting_types"], "Standup,Review");
  std::vector<std::string> keys;
  for (auto& [k, v] : eff.items()) keys.push_back(k);
  EXPECT_EQ(keys, user_store::SETTING_KEYS);
  Json safe = user_store::safe_settings("nobody@example.com");
  EXPECT_FALSE(safe.contains("anthropic_api_key"));
  EXPECT_EQ(safe["anthropic_api_key_set"], false);
  EXPECT_EQ(safe.items().begin().key(), "drive_folder_id");
  EXPECT_FALSE(fs::exists(user_store::store_path()));  // reading never writes
}

TEST_F(UserStore, UpdateSettingsTrimsReducesLinksAndEncryptsTheApiKey) {
  set("MY_NAME", "Configured Name");
  config::load();
  struct Case {
    std::string key, value, stored;
  } cases[] = {
      {"drive_folder_id", "https://drive.google.com/drive/folders/1AbC_dEf-GhIjK?usp=sharing", "1AbC_dEf-GhIjK"},
      {"drive_folder_id", "https://drive.google.com/d/short", "https://drive.google.com/d/short"},
      {"master_sheet_id", " https://docs.google.com/spreadsheets/d/1xYz0123456789abc/edit#gid=0 ", "1xYz0123456789abc"},
      {"master_sheet_id", "plain-id-kept", "plain-id-kept"},
      {"my_name", "  ", ""},
      {"days_to_look_back", " 7 ", "7"},
  };
  for (const auto& c : cases) {
    user_store::update_settings("ada@example.com", Json{{c.key, c.value}});
    Json rec = user_store::get_user("ada@example.com");
    EXPECT_EQ(rec["settings"][c.key], c.stored) << c.key << " = " << c.value;
  }
  EXPECT_EQ(user_store::effective_settings("ada@example.com")["my_name"], "Configured Name");

  Json safe = user_store::update_settings("ada@example.com", Json{{"anthropic_api_key", " sk-ant-secret "},
                                                                  {"split_keywords", nullptr}});
  EXPECT_EQ(safe["anthropic_api_key_set"], true);
  EXPECT_FALSE(safe.contains("anthropic_api_key"));
  std::string file = slurp(user_store::store_path());
  EXPECT_EQ(file.find("sk-ant-secret"), std::string::npos) << "the key is stored in the clear";
  EXPECT_EQ(user_store::effective_settings("ada@example.com")["anthropic_api_key"], "sk-ant-secret");
  EXPECT_EQ(testing_support::file_mode(user_store::store_path()), 0600u);
  EXPECT_EQ(testing_support::file_mode(user_store::key_path()), 0600u);
  std::string key = slurp(user_store::key_path());
  EXPECT_EQ(key.size(), 44u);
  EXPECT_NO_THROW(base::Fernet{key});

  auto env = user_store::env_overlay("ada@example.com");
  EXPECT_EQ(env["ZOOM_USER_KEY"], "ada@example.com");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-ant-secret");
  EXPECT_EQ(env["GOOGLE_DRIVE_FOLDER_ID"], "https://drive.google.com/d/short");
  EXPECT_EQ(env["MASTER_SHEET_ID"], "plain-id-kept");
  EXPECT_EQ(env["MY_NAME"], "Configured Name");
  EXPECT_EQ(env["DAYS_TO_LOOK_BACK"], "7");
  EXPECT_EQ(env.size(), 10u);
}

TEST_F(UserStore, AnUnknownSettingRejectsTheWholeUpdate) {
  user_store::update_settings("ada@example.com", Json{{"my_name", "Ada"}});
  std::string before = slurp(user_store::store_path());
  try {
    user_store::update_settings("ada@example.com", Json{{"my_name", "Changed"}, {"colour", "blue"}});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown setting: colour");
  }
  EXPECT_EQ(slurp(user_store::store_path()), before);
  // A person without a record gets none from a refused update.
  EXPECT_THROW(user_store::update_settings("new@example.com", Json{{"colour", "red"}}), std::invalid_argument);
  EXPECT_TRUE(user_store::get_user("new@example.com").is_null());
}

// A store cut short, or valid JSON of another form, is set aside whole, so the next save of one
// person's settings cannot replace everyone else's record.
TEST_F(UserStore, ADamagedStoreIsSetAsideBeforeTheNextSaveStartsAfresh) {
  user_store::update_settings("ann@example.com", Json{{"my_name", "Ann"}});
  user_store::update_settings("bob@example.com", Json{{"my_name", "Bob"}});
  std::string whole = slurp(user_store::store_path());
  Json users = Json::parse(whole)["users"];
  fs::path dir = user_store::store_path().parent_path();
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() - 3)},
      {"a list of the records", Json::array({users}).dump()},
      {"users as a list", Json{{"version", 1}, {"users", Json::array({users})}}.dump()},
  };
  size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    base::write_file_atomically(user_store::store_path(), c.text);
    user_store::update_settings("ann@example.com", Json{{"my_name", "Ann B"}});
    Json aside = base::damaged_state_files(dir);
    ASSERT_EQ(aside.size(), ++count);
    std::string kept;
    for (const auto& f : aside) {
      EXPECT_EQ(f["file"], user_store::store_path().filename().string());
      std::string text = slurp(dir / f["moved_to"].get<std::string>());
      if (text == c.text) kept = text;
    }
    EXPECT_NE(kept.find("Bob"), std::string::npos);  // Bob is still there, byte for byte
  }
}

TEST_F(UserStore, ACorruptOrPartialStoreReadsAsEmptyAndIsRepairedByTheNextWrite) {
  for (std::string text : {"{not json", "[1,2]", "", "{\"users\": 7}"}) {
    base::write_file_atomically(user_store::store_path(), text);
    Json store = user_store::_load();
    EXPECT_EQ(store["version"], 1) << text;
    EXPECT_EQ(store["users"], Json::object()) << text;
    EXPECT_TRUE(user_store::connected_users().empty());
    EXPECT_FALSE(user_store::get_last_run("ada@example.com"));
  }
  user_store::set_last_run("ada@example.com", "2026-03-10");
  Json saved = Json::parse(slurp(user_store::store_path()));
  EXPECT_EQ(saved["users"]["ada@example.com"],
            (Json{{"zoom", nullptr}, {"settings", Json::object()}, {"last_run", "2026-03-10"}}));
  EXPECT_EQ(user_store::get_last_run("ada@example.com"), "2026-03-10");
}

TEST_F(UserStore, TheConfiguredKeyWinsAndABadOneIsAConfigurationError) {
  std::string key = base::Fernet::generate_key();
  set("ZOOM_TOKEN_ENCRYPTION_KEY", key);
  config::load();
  std::string token = user_store::_encrypt("abc");
  EXPECT_EQ(base::Fernet(key).decrypt(token), "abc");
  EXPECT_FALSE(fs::exists(user_store::key_path()));
  set("ZOOM_TOKEN_ENCRYPTION_KEY", "not-a-key");
  config::load();
  EXPECT_THROW(user_store::_encrypt("abc"), config::ConfigError);
}

// ---- Zoom grants -----------------------------------------------------------------------------

using ZoomGrant = ZoomProject;

TEST_F(ZoomGrant, PkceConsentExchangeProfileAndSaveMakeAConnectedPerson) {
  auto [verifier, challenge] = user_store::make_pkce_pair();
  EXPECT_EQ(verifier.size(), 86u);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge, base::base64url_encode(base::sha256(verifier)));
  EXPECT_NE(user_store::make_pkce_pair().first, verifier);

  // The browser's visit to Zoom's consent page, answered with a redirect that carries the code.
  base::HttpRequest visit;
  visit.url = "https://zoom.us/oauth/authorize?" +
              base::form_encode({{"response_type", "code"},
                                 {"client_id", zoom.public_client_id},
                                 {"redirect_uri", config::settings().ZOOM_REDIRECT_URI},
                                 {"state", "st-1"},
                                 {"code_challenge", challenge},
                                 {"code_challenge_method", "S256"}});
  visit.follow_redirects = false;
  auto consent = base::http_request(visit);
  ASSERT_EQ(consent.status, 302);
  std::string location = consent.header("Location");
  std::string code = base::form_decode(location.substr(location.find('?') + 1))[0].second;

  // A wrong verifier is refused with Zoom's reason; the right one gets the tokens.
  try {
    user_store::exchange_code(code, user_store::make_pkce_pair().first);
    FAIL() << "wrong verifier accepted";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_NE(std::string(e.what()).find("Invalid code_verifier"), std::string::npos) << e.what();
  }
  Json tokens = user_store::exchange_code(code, verifier);
  auto token_req = cloud.requests().back();
  EXPECT_EQ(token_req.header("Authorization"), "");
  auto form = base::form_decode(token_req.body);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{
                      {"grant_type", "authorization_code"},
                      {"code", code},
                      {"client_id", zoom.public_client_id},
                      {"redirect_uri", config::settings().ZOOM_REDIRECT_URI},
                      {"code_verifier", verifier}}));
  Json profile = user_store::fetch_profile(tokens["access_token"]);
  EXPECT_EQ(cloud.requests().back().header("Authorization"), "Bearer " + tokens["access_token"].get<std::string>());

  user_store::save_grant("ada@example.com", tokens, profile);
  EXPECT_EQ(user_store::connected_users(), std::vector<std::string>{"ada@example.com"});
  Json status = user_store::public_status("ada@example.com");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["zoom_email"], "ada@example.com");
  EXPECT_EQ(status["zoom_display_name"], "Ada Lovelace");
  EXPECT_EQ(status["scopes"], zoom.default_scope);
  EXPECT_EQ(status["settings"]["my_name"], "Ada Lovelace");
  EXPECT_EQ(status.dump().find(tokens["access_token"].get<std::string>()), std::string::npos);
  std::string file = slurp(user_store::store_path());
  EXPECT_EQ(file.find(tokens["refresh_token"].get<std::string>()), std::string::npos) << "refresh token in clear";
  Json grant = user_store::get_user("ada@example.com")["zoom"];
  EXPECT_EQ(grant["zoom_account_id"], zoom.profile.account_id);
  EXPECT_EQ(grant["connected_at"].get<std::string>().size(), 25u);
  EXPECT_EQ(user_store::get_access_token("ada@example.com"), tokens["access_token"]);
}

TEST_F(ZoomGrant, ProfileAndTokenGapsAreFilledAsDocumented) {
  base::clock::set_now(1773135005.25);  // 2026-03-10T09:30:05Z
  user_store::update_settings("bo@example.com", Json{{"my_name", "Bo Kept"}});
  user_store::save_grant("bo@example.com", Json{{"access_token", "a"}, {"refresh_token", "r"}},
                         Json{{"display_name", ""}, {"first_name", "Bo"}, {"last_name", ""}, {"id", "u1"}});
  Json rec = user_store::get_user("bo@example.com");
  EXPECT_EQ(rec["zoom"]["display_name"], "Bo");
  EXPECT_EQ(rec["zoom"]["scopes"], "");
  EXPECT_DOUBLE_EQ(rec["zoom"]["expires_at"].get<double>(), 1773135005.25 + 3600 - 60);
  EXPECT_EQ(rec["zoom"]["connected_at"], "2026-03-10T09:30:05+00:00");
  EXPECT_EQ(rec["settings"]["my_name"], "Bo Kept");  // a name already set is kept
}

TEST_F(ZoomGrant, RefreshRotatesAndPersistsTheNewRefreshTokenBeforeHandingOutTheAccessToken) {
  double t0 = 1773135000;
  base::clock::set_now(t0);
  auto g = zoom.issue_grant();
  user_store::save_grant("ada@example.com",
                         Json{{"access_token", g.access_token}, {"refresh_token", g.refresh_token},
                              {"expires_in", 3600}},
                         Json{{"display_name", "Ada"}});
  base::clock::set_now(t0 + 3539);
  EXPECT_EQ(user_store::get_access_token("ada@example.com"), g.access_token);
  EXPECT_EQ(cloud.count("zoom.us", "/oauth/token"), 0u);

  base::clock::set_now(t0 + 3540);
  std::string fresh = user_store::get_access_token("ada@example.com");
  EXPECT_NE(fresh, g.access_token);
  EXPECT_TRUE(zoom.access_token_valid(fresh));
  EXPECT_FALSE(zoom.refresh_token_valid(g.refresh_token));
  auto form = base::form_decode(cloud.requests().back().body);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{
                      {"grant_type", "refresh_token"},
                      {"refresh_token", g.refresh_token},
                      {"client_id", zoom.public_client_id}}));
  // On disk, by the time the token came back: the rotated refresh token, encrypted.
  Json on_disk = Json::parse(slurp(user_store::store_path()))["users"]["ada@example.com"]["zoom"];
  std::string stored_refresh = user_store::_decrypt(on_disk["refresh_token"]);
  EXPECT_NE(stored_refresh, on_disk["refresh_token"].get<std::string>());
  EXPECT_TRUE(zoom.refresh_token_valid(stored_refresh));
  EXPECT_EQ(user_store::_decrypt(on_disk["access_token"]), fresh);
  EXPECT_DOUBLE_EQ(on_disk["expires_at"].get<double>(), t0 + 3540 + zoom.expires_in - 60);
  // And the next call uses it without asking again.
  EXPECT_EQ(user_store::get_access_token("ada@example.com"), fresh);
  EXPECT_EQ(zoom.refreshes(), 1);
}

TEST_F(ZoomGrant, PlainTokensFromAnOlderStoreWorkAndComeBackEncrypted) {
  auto g = zoom.issue_grant();
  Json store{{"version", 1},
             {"users",
              {{"ada@example.com",
                {{"zoom", {{"access_token", g.access_token}, {"refresh_token", g.refresh_token}, {"expires_at", 0}}},
                 {"settings", Json::object()},
                 {"last_run", nullptr}}}}}};
  user_store::_save(store);
  std::string fresh = user_store::get_access_token("ada@example.com");
  EXPECT_TRUE(zoom.access_token_valid(fresh));
  Json grant = user_store::get_user("ada@example.com")["zoom"];
  EXPECT_TRUE(base::Fernet(slurp(user_store::key_path())).decrypt(grant["refresh_token"].get<std::string>()));
}

// Secrets made under another key (the key file was lost and a new one made): a clear error that
// says what to reconnect, never the ciphertext, and nothing of it sent anywhere.
TEST_F(ZoomGrant, SecretsUnderAnotherKeyAreAnErrorNeverTheirCiphertext) {
  base::Fernet other(base::Fernet::generate_key());
  std::string foreign_access = other.encrypt("zat-real"), foreign_refresh = other.encrypt("zrt-real");
  std::string foreign_key = other.encrypt("sk-ant-real");
  for (double expires_at : {9e12, 0.0}) {  // handed out as it stands, or spent on a refresh
    user_store::_save(Json{{"version", 1},
                           {"users",
                            {{"ada@example.com",
                              {{"zoom", {{"access_token", foreign_access}, {"refresh_token", foreign_refresh},
                                         {"expires_at", expires_at}}},
                               {"settings", {{"anthropic_api_key", foreign_key}, {"my_name", "Ada"}}},
                               {"last_run", nullptr}}}}}});
    cloud.clear_requests();
    try {
      user_store::get_access_token("ada@example.com");
      FAIL() << expires_at;
    } catch (const NotConnected& e) {
      EXPECT_EQ(std::string(e.what()), "Stored secret cannot be read — reconnect Zoom in Settings");
    }
    EXPECT_EQ(cloud.count("zoom.us"), 0u);
    EXPECT_TRUE(user_store::is_connected("ada@example.com"));  // kept: the old key may come back
  }
  Json eff = user_store::effective_settings("ada@example.com");
  EXPECT_EQ(eff["anthropic_api_key"], config::settings().ANTHROPIC_API_KEY.value_or(""));  // not the ciphertext
  Json safe = user_store::safe_settings("ada@example.com");
  EXPECT_EQ(safe["anthropic_api_key_set"], false);
  EXPECT_EQ(safe["anthropic_api_key_error"], "Stored secret cannot be read — enter the Anthropic API key again in Settings");
  EXPECT_NE(user_store::env_overlay("ada@example.com")["ANTHROPIC_API_KEY"], foreign_key);
  user_store::revoke("ada@example.com");  // the unreadable token is not sent to Zoom
  EXPECT_EQ(cloud.count("zoom.us", "/oauth/revoke"), 0u);
  EXPECT_FALSE(user_store::is_connected("ada@example.com"));
}

TEST_F(ZoomGrant, ARefusedRefreshDropsTheGrantAndKeepsSettingsAndLastRun) {
  user_store::save_grant("ada@example.com",
                         Json{{"access_token", "zat-old"}, {"refresh_token", "zrt-spent"}, {"expires_in", 0}},
                         Json{{"display_name", "Ada"}});
  user_store::set_last_run("ada@example.com", "2026-03-01");
  try {
    user_store::get_access_token("ada@example.com");
    FAIL() << "no error";
  } catch (const NotConnected& e) {
    EXPECT_STREQ(e.what(), "Zoom authorisation for ada@example.com has expired — reconnect required");
  }
  Json rec = user_store::get_user("ada@example.com");
  EXPECT_TRUE(rec["zoom"].is_null());
  EXPECT_EQ(rec["settings"]["my_name"], "Ada");
  EXPECT_EQ(rec["last_run"], "2026-03-01");
  EXPECT_TRUE(user_store::connected_users().empty());
  try {
    user_store::get_access_token("ada@example.com");
    FAIL() << "no error";
  } catch (const NotConnected& e) {
    EXPECT_STREQ(e.what(), "ada@example.com has not connected a Zoom account");
  }
}

TEST_F(ZoomGrant, OtherRefreshFailuresPropagateAndLeaveTheGrantAsItWas) {
  auto g = zoom.issue_grant();
  user_store::save_grant("ada@example.com",
                         Json{{"access_token", g.access_token}, {"refresh_token", g.refresh_token}, {"expires_in", 0}},
                         Json::object());
  std::string before = slurp(user_store::store_path());
  zoom.fail_next("zoom.us", "/oauth/token", 503,
                 "<html><head><title>503 Service Temporarily Unavailable</title></head><body>"
                 "<center><h1>503 Service Temporarily Unavailable</h1></center></body></html>");
  try {
    user_store::get_access_token("ada@example.com");
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(std::string(e.what()),
              "Zoom token refresh failed (HTTP 503): not a Zoom answer: 503 Service Temporarily Unavailable 503 "
              "Service Temporarily Unavailable");
  }
  EXPECT_EQ(slurp(user_store::store_path()), before);
  // A transport failure too.
  {
    testing_support::ScopedEnv off("TESSARY_CLOUD_URL", "http://127.0.0.1:1");
    EXPECT_THROW(user_store::get_access_token("ada@example.com"), base::NetworkError);
  }
  EXPECT_EQ(slurp(user_store::store_path()), before);
  EXPECT_TRUE(zoom.access_token_valid(user_store::get_access_token("ada@example.com")));
}

TEST_F(ZoomGrant, NonJsonAnswersBecomeClearErrors) {
  auto g = zoom.issue_grant();
  zoom.fail_next("api.zoom.us", "/v2/users/me", 200, "<!doctype html><html><body>Sign in to continue</body></html>");
  try {
    user_store::fetch_profile(g.access_token);
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Zoom profile request failed (HTTP 200): the answer was not JSON (text/html; charset=utf-8): Sign in "
              "to continue");
  }
  try {
    user_store::fetch_profile("zat-unknown");
    FAIL() << "no error";
  } catch (const user_store::ZoomError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_STREQ(e.what(), "Zoom profile request failed (HTTP 401): Invalid access token. (code 124)");
  }
}

TEST_F(ZoomGrant, RevokeAndDisconnect) {
  auto g = zoom.issue_grant();
  user_store::save_grant("ada@example.com", Json{{"access_token", g.access_token}, {"refresh_token", g.refresh_token}},
                         Json{{"display_name", "Ada"}});
  user_store::revoke("ada@example.com");
  EXPECT_FALSE(zoom.refresh_token_valid(g.refresh_token));
  auto form = base::form_decode(cloud.requests().back().body);
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"token", g.access_token},
                                                                    {"client_id", zoom.public_client_id}}));
  EXPECT_FALSE(user_store::is_connected("ada@example.com"));
  EXPECT_EQ(user_store::get_user("ada@example.com")["settings"]["my_name"], "Ada");

  // Zoom failing the revoke still drops the grant locally.
  user_store::save_grant("ada@example.com", Json{{"access_token", "x"}, {"refresh_token", "y"}}, Json::object());
  zoom.fail_next("zoom.us", "/oauth/revoke", 500, "oops");
  user_store::revoke("ada@example.com");
  EXPECT_FALSE(user_store::is_connected("ada@example.com"));

  user_store::disconnect("ada@example.com", true);
  EXPECT_TRUE(user_store::get_user("ada@example.com").is_null());
  user_store::disconnect("nobody@example.com");  // nothing to drop is fine
  EXPECT_TRUE(user_store::get_user("nobody@example.com").is_null());
}

TEST_F(ZoomGrant, TheDailyRunGoesOncePerConnectedPersonWithTheirSettings) {
  user_store::save_grant("b@example.com", Json{{"access_token", "a"}, {"refresh_token", "r"}}, Json::object());
  user_store::update_settings("c@example.com", Json{{"my_name", "Not connected"}});
  user_store::save_grant("a@example.com", Json{{"access_token", "a"}, {"refresh_token", "r"}},
                         Json{{"display_name", "Ann A"}});
  auto people = run_daily::people_for_run();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].key, "b@example.com");
  EXPECT_EQ(people[1].key, "a@example.com");
  EXPECT_EQ(people[1].overlay, user_store::env_overlay("a@example.com"));
  EXPECT_EQ(people[1].overlay["MY_NAME"], "Ann A");
  set("ZOOM_APP_MODE", "s2s");
  config::load();
  people = run_daily::people_for_run();
  ASSERT_EQ(people.size(), 1u);
  EXPECT_TRUE(people[0].key.empty());
  EXPECT_TRUE(people[0].overlay.empty());
}

// Two processes that both find the access token expired: the second must wait for the first's
// rotation and use its result, not spend the old refresh token (which Zoom would refuse, logging
// the person out for good). The child half runs only when started by the parent below.
TEST(UserStoreChild, RefreshOnce) {
  const char* out = std::getenv("TSY_TEST_CHILD_OUT");
  if (!out) GTEST_SKIP() << "runs as a child of UserStoreProcesses";
  config::load();
  std::string token = user_store::get_access_token("ada@example.com");
  std::ofstream(out) << token;
}

TEST_F(ZoomGrant, TwoProcessesRefreshingAtOnceSpendTheRefreshTokenOnce) {
  auto g = zoom.issue_grant();
  user_store::save_grant("ada@example.com",
                         Json{{"access_token", g.access_token}, {"refresh_token", g.refresh_token}},
                         Json::object());
  // Expired for the children, whatever this process's test clock says.
  Json store = user_store::_load();
  store["users"]["ada@example.com"]["zoom"]["expires_at"] = 0;
  user_store::_save(store);
  zoom.refresh_delay_s = 0.4;  // both children are inside the refresh at once without a lock
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::thread> threads;
  std::vector<base::CaptureResult> results(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = base::capture({self, "--gtest_filter=UserStoreChild.RefreshOnce"}, 60,
                                 {{"TSY_TEST_CHILD_OUT", (project / ("child" + std::to_string(i))).string()}});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
  std::string a = slurp(project / "child0"), b = slurp(project / "child1");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_TRUE(zoom.access_token_valid(a));
  EXPECT_EQ(zoom.refreshes(), 1);
  EXPECT_EQ(cloud.count("zoom.us", "/oauth/token"), 1u);
  Json grant = user_store::get_user("ada@example.com")["zoom"];
  ASSERT_TRUE(grant.is_object());
  EXPECT_TRUE(zoom.refresh_token_valid(user_store::_decrypt(grant["refresh_token"])));
}

}  // namespace
