#include "web/http_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/http.h"
#include "support.h"

namespace {

// Multipart uploads arrive as files on disk, whatever name the browser claims, and are removed
// once the handler has answered.
TEST(HttpServer, MultipartFilesAreStreamedToDiskUnderSafeNames) {
  std::filesystem::path seen_path;
  std::string seen_content, seen_name, seen_field;
  web::HttpServer server([&](web::Request& req, web::Response& res) {
    ASSERT_EQ(req.files.size(), 1u);
    seen_path = req.files[0].path;
    seen_name = req.files[0].filename;
    seen_content = testing_support::slurp(seen_path);
    seen_field = req.form_value("title");
    res.json_error("done", 200);
  });
  ASSERT_TRUE(server.start_background("127.0.0.1", 0));
  std::string payload(300000, 'v');
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nWeekly sync\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../../etc/evil.mp4\"\r\n"
      "Content-Type: video/mp4\r\n\r\n" +
      payload + "\r\n--XyZ--\r\n";
  base::HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/import/upload";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  r.body = body;
  auto resp = base::http_request(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(seen_field, "Weekly sync");
  EXPECT_EQ(seen_name, "../../etc/evil.mp4");  // reported as sent, never used as a path
  EXPECT_EQ(seen_content, payload);
  EXPECT_EQ(seen_path.filename().string().find(".."), std::string::npos);
  EXPECT_EQ(seen_path.parent_path().parent_path(), std::filesystem::temp_directory_path());
  EXPECT_FALSE(std::filesystem::exists(seen_path));
  server.stop();
}

TEST(HttpServer, SecondServerCannotShareAPort) {
  web::HttpServer first([](web::Request&, web::Response& res) { res.text("one"); });
  ASSERT_TRUE(first.start_background("127.0.0.1", 0));
  web::HttpServer second([](web::Request&, web::Response& res) { res.text("two"); });
  std::string error;
  EXPECT_FALSE(second.bind("127.0.0.1", first.port(), &error));
  EXPECT_NE(error.find(std::to_string(first.port())), std::string::npos);
  first.stop();
}

}  // namespace
