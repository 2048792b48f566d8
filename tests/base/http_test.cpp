#include "base/http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "fakes/fake_cloud.h"
#include "support.h"

using testing_support::ScopedEnv;

namespace {

TEST(CloudUrl, RewritesHttpsOnOutsideHostsOnly) {
  ScopedEnv env("TESSARY_CLOUD_URL", "http://127.0.0.1:41234/");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://www.googleapis.com/drive/v3/files?q=x", "http://127.0.0.1:41234/www.googleapis.com/drive/v3/files?q=x"},
      {"https://api.zoom.us:8443/v2/users/me", "http://127.0.0.1:41234/api.zoom.us:8443/v2/users/me"},
      {"https://zoom.us", "http://127.0.0.1:41234/zoom.us/"},
      {"https://zoom.us?x=1", "http://127.0.0.1:41234/zoom.us/?x=1"},
      {"http://example.com/plain", "http://example.com/plain"},
      {"https://127.0.0.1:9000/x", "https://127.0.0.1:9000/x"},
      {"https://localhost/x", "https://localhost/x"},
      {"https://[::1]:8/x", "https://[::1]:8/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::cloud_url(c.in), c.out) << c.in;
}

TEST(CloudUrl, UnsetMeansNoRewrite) {
  ScopedEnv env("TESSARY_CLOUD_URL", std::nullopt);
  EXPECT_EQ(base::cloud_url("https://api.anthropic.com/v1/messages"), "https://api.anthropic.com/v1/messages");
}

TEST(UrlHelpers, ErrorMessagesNeverCarrySecretsFromTheAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://zoom.us/rec/download/x?access_token=eyJabc&type=mp4", "https://zoom.us/rec/download/x?access_token=[removed]&type=mp4"},
      {"https://zoom.us/rec/share/y?pwd=Secret1#t", "https://zoom.us/rec/share/y?pwd=[removed]"},
      {"https://x.example/cb?code=4%2F0Ab&state=s&API_KEY=k", "https://x.example/cb?code=[removed]&state=s&API_KEY=[removed]"},
      {"https://www.googleapis.com/drive/v3/files?q=name%3D%27a%27&pageSize=10",
       "https://www.googleapis.com/drive/v3/files?q=name%3D%27a%27&pageSize=10"},
      {"https://api.github.com/repos/o/r/releases/latest", "https://api.github.com/repos/o/r/releases/latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::url_for_log(c.in), c.out) << c.in;
  base::HttpError error(401, "denied", "https://zoom.us/rec/download/x?access_token=eyJabc");
  EXPECT_EQ(std::string(error.what()).find("eyJabc"), std::string::npos);
  EXPECT_EQ(error.url(), "https://zoom.us/rec/download/x?access_token=eyJabc");  // the address itself stays whole
}

TEST(UrlHelpers, OriginAndResolution) {
  EXPECT_EQ(base::url_origin("https://API.zoom.us/v2"), "https://api.zoom.us:443");
  EXPECT_EQ(base::url_origin("http://h:81/x"), "http://h:81");
  EXPECT_EQ(base::resolve_url("https://a.com/x/y?q", "/z"), "https://a.com/z");
  EXPECT_EQ(base::resolve_url("https://a.com/x/y", "w"), "https://a.com/x/w");
  EXPECT_EQ(base::resolve_url("https://a.com/x", "https://b.com/k"), "https://b.com/k");
}

class HttpAgainstFake : public ::testing::Test {
 protected:
  fakes::FakeCloud cloud;
  ScopedEnv env{"TESSARY_CLOUD_URL", cloud.url()};
};

TEST_F(HttpAgainstFake, HttpsAddressReachesTheFakeWithMethodHeadersAndBody) {
  cloud.on("POST", "api.example.com", "/v1/echo/{id}", [](web::Request& req, web::Response& res) {
    res.json({{"id", req.param("id")}, {"body", req.body}, {"auth", req.header("Authorization")}});
  });
  auto resp = base::http_post_json("https://api.example.com/v1/echo/42", "{\"a\":1}",
                                   {{"Authorization", "Bearer t"}});
  EXPECT_EQ(resp.status, 200);
  auto j = Json::parse(resp.body);
  EXPECT_EQ(j["id"], "42");
  EXPECT_EQ(j["body"], "{\"a\":1}");
  EXPECT_EQ(j["auth"], "Bearer t");
  ASSERT_EQ(cloud.count("api.example.com", "/v1/echo/42", "POST"), 1u);
  EXPECT_EQ(cloud.requests()[0].header("Content-Type"), "application/json");
}

TEST_F(HttpAgainstFake, RedirectToAnotherHostIsRewrittenFollowedAndDropsCredentials) {
  cloud.on("GET", "zoom.example", "/rec/download", [](web::Request&, web::Response& res) {
    res.redirect("https://cdn.example/file.mp4?sig=1", 302);
  });
  cloud.on("GET", "zoom.example", "/same", [](web::Request&, web::Response& res) {
    res.redirect("/final", 307);
  });
  auto echo_auth = [](web::Request& req, web::Response& res) { res.text("auth=" + req.header("Authorization")); };
  cloud.on("GET", "cdn.example", "/file.mp4", echo_auth);
  cloud.on("GET", "zoom.example", "/final", echo_auth);

  auto other = base::http_get("https://zoom.example/rec/download", {{"Authorization", "Bearer z"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "auth=");
  EXPECT_EQ(other.url, "https://cdn.example/file.mp4?sig=1");

  auto same = base::http_get("https://zoom.example/same", {{"Authorization", "Bearer z"}});
  EXPECT_EQ(same.body, "auth=Bearer z");
}

TEST_F(HttpAgainstFake, AddressHandedBackIsRewrittenAnd308WithoutLocationIsNotFollowed) {
  // The shape of a resumable upload: a session address in Location, then 308 "resume incomplete".
  cloud.on("POST", "upload.example", "/files", [](web::Request&, web::Response& res) {
    res.set_header("Location", "https://upload.example/session/abc");
    res.text("");
  });
  cloud.on("PUT", "upload.example", "/session/abc", [](web::Request& req, web::Response& res) {
    res.status = 308;
    res.set_header("Range", "bytes=0-" + std::to_string(req.body.size() - 1));
  });
  base::HttpRequest start;
  start.method = "POST";
  start.url = "https://upload.example/files";
  auto session = base::http_request_ok(start);
  std::string where = session.header("Location");
  ASSERT_EQ(where, "https://upload.example/session/abc");

  base::HttpRequest chunk;
  chunk.method = "PUT";
  chunk.url = where;
  std::string data(1000, 'x');
  size_t pos = 0;
  chunk.body_reader = [&](char* buf, size_t len) {
    size_t n = std::min(len, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  };
  chunk.body_size = data.size();
  auto resp = base::http_request(chunk);
  EXPECT_EQ(resp.status, 308);
  EXPECT_EQ(resp.header("range"), "bytes=0-999");
  EXPECT_EQ(cloud.count("upload.example", "/session/abc", "PUT"), 1u);
}

TEST_F(HttpAgainstFake, StreamedDownloadArrivesInWholeChunks) {
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131);
  cloud.on("GET", "files.example", "/big", [&](web::Request&, web::Response& res) {
    res.text(payload, 200, "application/octet-stream");
  });
  base::HttpRequest r;
  r.url = "https://files.example/big";
  r.chunk_size = 1 << 20;
  std::vector<size_t> sizes;
  std::string got;
  r.on_data = [&](const char* d, size_t n) {
    sizes.push_back(n);
    got.append(d, n);
    return true;
  };
  auto resp = base::http_request_ok(r);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(got, payload);
  EXPECT_EQ(sizes, (std::vector<size_t>{1 << 20, 1 << 20, 1 << 20, 17}));
}

TEST_F(HttpAgainstFake, ErrorStatusCarriesStatusBodyAndAddressAndNeverReachesTheSink) {
  cloud.on("GET", "files.example", "/gone", [](web::Request&, web::Response& res) {
    res.json({{"error", {{"code", 404}, {"message", "File not found: x."}}}}, 404);
  });
  base::HttpRequest r;
  r.url = "https://files.example/gone";
  bool sink_called = false;
  r.on_data = [&](const char*, size_t) { return sink_called = true; };
  try {
    base::http_request_ok(r);
    FAIL();
  } catch (const base::HttpError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_NE(e.body().find("File not found"), std::string::npos);
    EXPECT_EQ(e.url(), "https://files.example/gone");
  }
  EXPECT_FALSE(sink_called);
}

TEST_F(HttpAgainstFake, TimeoutAndUnreachableServerAreNetworkErrors) {
  cloud.on("GET", "slow.example", "/", [](web::Request&, web::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    res.text("late");
  });
  base::HttpRequest r;
  r.url = "https://slow.example/";
  r.timeout_ms = 150;
  try {
    base::http_request(r);
    FAIL();
  } catch (const base::NetworkError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  ScopedEnv off("TESSARY_CLOUD_URL", std::nullopt);
  base::HttpRequest dead;
  dead.url = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/";
  EXPECT_THROW(base::http_request(dead), base::NetworkError);
}

// Given addresses and redirects that leave https: none is contacted, and a redirect that stays
// on https (or a local service that stays on loopback) still works.
TEST_F(HttpAgainstFake, OnlyHttpsLeavesTheMachineAndRedirectsNeverDowngrade) {
  fakes::FakeCloud local;  // a plain-http service on this machine
  local.on("GET", "svc", "/hello", [](web::Request&, web::Response& res) { res.text("local"); });
  local.on("GET", "svc", "/on", [&](web::Request&, web::Response& res) { res.redirect(local.url() + "/svc/hello", 302); });
  std::string to_local = local.url() + "/svc/hello";
  int n = 0;
  for (const std::string& target : {to_local, std::string("file:///etc/hostname"), std::string("ftp://ftp.example/x"),
                                    std::string("http://plain.example/x")}) {
    std::string path = "/go" + std::to_string(++n);
    cloud.on("GET", "site.example", path, [target](web::Request&, web::Response& res) { res.redirect(target, 302); });
    try {
      base::http_get("https://site.example" + path);
      ADD_FAILURE() << "followed " << target;
    } catch (const base::NetworkError& e) {
      EXPECT_NE(std::string(e.what()).find("only https"), std::string::npos) << target << ": " << e.what();
    }
  }
  EXPECT_TRUE(local.requests().empty());
  for (const char* direct : {"http://plain.example/x", "file:///etc/hostname", "gopher://g.example/"}) {
    EXPECT_THROW(base::http_get(direct), base::NetworkError) << direct;
  }
  EXPECT_EQ(cloud.count("plain.example"), 0u);
  // This machine's own services answer over http, and an http redirect among them is followed.
  EXPECT_EQ(base::http_get(to_local).body, "local");
  EXPECT_EQ(base::http_get(local.url() + "/svc/on").body, "local");
  // A caller may name the hosts a redirect may go to.
  cloud.on("GET", "site.example", "/away", [](web::Request&, web::Response& res) {
    res.redirect("https://elsewhere.example/x", 302);
  });
  base::HttpRequest r;
  r.url = "https://site.example/away";
  r.redirect_allowed = [](const std::string& url) { return url.rfind("https://site.example/", 0) == 0; };
  EXPECT_THROW(base::http_request(r), base::NetworkError);
  EXPECT_EQ(cloud.count("elsewhere.example"), 0u);
}

TEST_F(HttpAgainstFake, CookieJarKeepsCookiesAcrossRequestsAndRedirects) {
  cloud.on("GET", "share.example", "/login", [](web::Request&, web::Response& res) {
    res.add_header("Set-Cookie", "sid=s3cr3t; Path=/");
    res.redirect("/page", 302);
  });
  cloud.on("GET", "share.example", "/page", [](web::Request& req, web::Response& res) {
    res.text("cookie=" + req.header("Cookie"));
  });
  base::CookieJar jar;
  base::HttpRequest r;
  r.url = "https://share.example/login";
  r.cookies = &jar;
  auto resp = base::http_request(r);
  EXPECT_EQ(resp.body, "cookie=sid=s3cr3t");
  auto cookies = jar.cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].first, "sid");
  // Without the jar no cookie is sent.
  EXPECT_EQ(base::http_get("https://share.example/page").body, "cookie=");
}

TEST_F(HttpAgainstFake, StreamReceiverLearnsTheFinalHeadersFirstAndASilentServerTimesOut) {
  cloud.on("GET", "files.example", "/start", [](web::Request&, web::Response& res) { res.redirect("/file", 302); });
  cloud.on("GET", "files.example", "/file", [](web::Request&, web::Response& res) {
    res.set_header("X-Part", "final");
    res.text(std::string(5000, 'a'), 200, "application/octet-stream");
  });
  std::vector<std::string> events;
  base::HttpRequest r;
  r.url = "https://files.example/start";
  r.on_headers = [&](long status, const base::Headers& headers) {
    std::string part;
    for (const auto& [k, v] : headers) {
      if (base::lower(k) == "x-part") part = v;
    }
    events.push_back("headers " + std::to_string(status) + " " + part);
  };
  r.on_data = [&](const char*, size_t) {
    events.push_back("data");
    return true;
  };
  r.chunk_size = 5000;
  base::http_request(r);
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200 final", "data"}));

  // A server that answers, then sends nothing: the idle limit ends it although the whole
  // exchange has no limit.
  cloud.on("GET", "files.example", "/stall", [](web::Request&, web::Response& res) {
    res.provider = [](web::Sink& sink) {
      for (int i = 0; i < 50 && sink.is_writable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return false;
    };
  });
  base::HttpRequest stall;
  stall.url = "https://files.example/stall";
  stall.timeout_ms = 0;
  stall.idle_timeout_ms = 1000;
  stall.on_data = [](const char*, size_t) { return true; };
  try {
    base::http_request(stall);
    FAIL() << "no time-out";
  } catch (const base::NetworkError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
}

}  // namespace
