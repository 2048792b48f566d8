// Zoom in the fake cloud: the OAuth host (authorize, token with PKCE, rotating refresh tokens,
// account credentials, revoke), the REST API v2 (users/me, cloud recordings with paging,
// upcoming meetings, the host key (ZAK), meetings and webinars with panelists and registrants;
// listing meetings and the host key need their scopes, as Zoom's granular scopes do) and
// recording downloads that need the Bearer header and may redirect to a storage host which,
// like a signed-URL store, refuses a request that also carries an Authorization header.
// Error statuses and bodies follow Zoom's: OAuth errors {"reason","error"}, REST errors
// {"code","message"}.
//
// The web side of recordings shared by link, as a browser meets it on zoom.us: the share page
// (its meetingId page value), share-info (need-password or the play page's address), the two
// passcode forms (nws/recording/1.0/validate-meeting-passwd and validate-passwd after share-info;
// rec/validate_meet_passwd and rec/validate_passwd on the play page's password_form), the play
// page (its fileId page value), play-info (the recording's details) and the files. Every page
// after the first needs the session cookie the first one set, and a share with a passcode shows
// nothing until that session has answered it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>  // fake-cloud header (tests and the demo): the fake keeps JSON values
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/fake_cloud.h"

namespace fakes {

class FakeZoom {
 public:
  static constexpr const char* OAUTH_HOST = "zoom.us";
  static constexpr const char* API_HOST = "api.zoom.us";
  static constexpr const char* STORAGE_HOST = "ssrweb.zoom.us";

  // The person who consents and owns the recordings.
  struct Profile {
    std::string id = "KdYKjnimT4KPd8FFgQt9FQ";
    std::string email = "ada@example.com";
    std::string first_name = "Ada";
    std::string last_name = "Lovelace";
    std::string display_name = "Ada Lovelace";
    std::string account_id = "acct-8f2k";
  };

  // Registers the routes on `cloud`.
  explicit FakeZoom(FakeCloud& cloud);

  // Apps the fake knows. Set before requests arrive.
  std::string public_client_id = "tsy-public-client";
  std::string s2s_client_id = "s2s-client-id";
  std::string s2s_client_secret = "s2s-client-secret";
  std::string account_id = "acct-8f2k";
  std::string default_scope = "user:read:user cloud_recording:read:list_user_recordings";
  Profile profile;
  int expires_in = 3599;         // lifetime of issued access tokens
  double refresh_delay_s = 0;    // how long a refresh answer takes (widens races in tests)

  struct Grant {
    std::string access_token;
    std::string refresh_token;
  };
  // A grant as if the person had just consented (what a code exchange would return).
  Grant issue_grant(const std::string& scope = "");
  bool refresh_token_valid(const std::string& token) const;
  bool access_token_valid(const std::string& token) const;
  int refreshes() const;         // successful refresh_token grants
  int s2s_tokens_issued() const;

  // A recording meeting as /users/me/recordings lists it (its start_time decides the date).
  void add_recording(const Json& meeting);
  // A downloadable file; returns its download_url. With `redirect` the download answers 302 to
  // the storage host; with `chunked` the body is sent without a Content-Length.
  std::string add_file(const std::string& content, bool redirect = false, bool chunked = false);
  // A downloadable file whose content is read from `path` when it is served (for large files).
  std::string add_file_from_disk(const std::filesystem::path& path, bool redirect = false);

  // Live meetings. `meeting` objects as Zoom returns them (id, topic, start_time, duration,
  // join_url, host_email, host_name …); registrants with email, first_name, last_name; panelists
  // with email and name.
  void add_upcoming(const Json& meeting);
  void add_meeting(const std::string& number, const Json& meeting, const Json& registrants = Json::array());
  void add_webinar(const std::string& number, const Json& webinar, const Json& panelists, const Json& registrants);
  std::string zak = "zak-host-key-1";  // the host key /users/me/token?type=zak gives

  // A recording shared by link.
  struct Share {
    std::string topic = "Quarterly review";
    std::string passcode;                                   // empty: none
    std::string passcode_kind = "meeting";                  // "meeting" or "file"
    std::string wrong_passcode_message = "Wrong passcode";  // empty: Zoom sends no message
    Json result;                                            // play-info result fields (download keys, start, duration…)
    std::optional<std::string> video;                       // the recording's content
    std::filesystem::path video_path;                       // or served from disk
    std::optional<std::string> transcript;
  };
  struct ShareLinks {
    std::string share_url;  // https://zoom.us/rec/share/…
    std::string play_url;   // https://zoom.us/rec/play/…
  };
  ShareLinks add_share(const Share& share);
  // Requests for the share's files (video and transcript) so far.
  int share_file_requests() const;

  // The next request to `host` whose path starts with `path_prefix` (after `pass` such requests
  // have been answered normally) is answered with this status, body and content type instead (an
  // outage page, say).
  void fail_next(const std::string& host, const std::string& path_prefix, int status, const std::string& body,
                 const std::string& content_type = "text/html; charset=utf-8", int pass = 0);
  // The next request to `host` whose path starts with `path_prefix` is answered 302 to `location`.
  void redirect_next(const std::string& host, const std::string& path_prefix, const std::string& location);

 private:
  struct TokenInfo {
    std::string scope;
    double expires_at = 0;
    std::string refresh_token;  // the refresh token issued with it (empty for s2s)
  };
  struct Code {
    std::string redirect_uri, challenge, method, scope;
    double created = 0;
    bool used = false;
  };
  struct File {
    std::string content;
    bool redirect = false, chunked = false;
    std::string signature;
    std::filesystem::path path;  // served from disk when set
  };
  struct Failure {
    std::string host, prefix;
    int status;
    std::string body, content_type;
    std::string location;  // a redirect when set
    int pass;  // matching requests still to let through
  };

  struct ShareEntry {
    Share share;
    std::string share_id, meeting_id, play_id, file_id, video_token, transcript_token;
  };
  // Share web side; callers hold mutex_ where noted.
  std::string web_session(web::Request& req, web::Response& res);  // the cookie, set when missing
  bool passed(const std::string& session, const ShareEntry& e) const;  // mutex_ held
  void share_page(web::Request& req, web::Response& res);
  void share_info(web::Request& req, web::Response& res);
  void validate(web::Request& req, web::Response& res, bool file_id, bool meeting_kind);
  void play_page(web::Request& req, web::Response& res);
  void play_info(web::Request& req, web::Response& res);
  void share_file(web::Request& req, web::Response& res);

  void route(const std::string& method, const std::string& host, const std::string& pattern, web::Handler h);
  Grant issue_locked(const std::string& scope, bool with_refresh);
  // True when the request carries a valid Bearer token; otherwise answers 401 and returns false.
  bool check_bearer(web::Request& req, web::Response& res);

  void authorize(web::Request& req, web::Response& res);
  void token(web::Request& req, web::Response& res);
  void revoke(web::Request& req, web::Response& res);
  void users_me(web::Request& req, web::Response& res);
  void recordings(web::Request& req, web::Response& res);
  // check_bearer, plus: the token carries `scope`, else 400 with Zoom's scope error.
  bool check_scope(web::Request& req, web::Response& res, const std::string& scope);
  void upcoming(web::Request& req, web::Response& res);
  void user_token(web::Request& req, web::Response& res);
  void meeting_get(web::Request& req, web::Response& res, bool webinar);
  void people_list(web::Request& req, web::Response& res, const char* what);
  void download(web::Request& req, web::Response& res);
  void storage(web::Request& req, web::Response& res);

  FakeCloud& cloud_;
  mutable std::mutex mutex_;
  std::map<std::string, TokenInfo> access_;         // access token -> info
  std::map<std::string, std::string> refresh_;      // refresh token -> scope
  std::map<std::string, Code> codes_;
  std::vector<Json> meetings_;
  std::vector<Json> upcoming_;
  struct Live {
    Json meeting;
    bool webinar = false;
    Json panelists = Json::array(), registrants = Json::array();
  };
  std::map<std::string, Live> live_;  // meeting or webinar number -> its data
  std::map<std::string, File> files_;
  std::map<std::string, size_t> page_tokens_;       // next_page_token -> offset
  std::vector<Failure> failures_;
  std::vector<ShareEntry> shares_;
  std::map<std::string, std::set<std::string>> validated_;  // session cookie -> share ids
  int share_file_requests_ = 0;
  int refreshes_ = 0;
  int s2s_issued_ = 0;
  int counter_ = 0;
};

}  // namespace fakes
