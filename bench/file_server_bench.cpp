// The server core alone, for benchmarks against nginx: serves files given on the command line
// with sendfile and byte ranges (inline, on the I/O threads), and holds deferred answers.
//
//   file_server_bench --port P --file NAME=PATH [--file NAME=PATH ...]
//
// GET /NAME answers the file; GET /wait answers after 10 minutes (a deferred answer that holds
// no thread). Prints "READY" once listening; stops on SIGTERM or when standard input closes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "web/frame/http_server.h"

namespace {

class FileApp : public web::HttpApp {
 public:
  std::map<std::string, std::string> files;
  web::Admission admit(web::Request& req) override {
    web::Admission a;
    a.run_inline = req.path != "/wait";
    return a;
  }
  void handle(web::Request& req, web::Response& res) override {
    if (req.path == "/wait") {
      res.defer(std::chrono::minutes(10), [] {
        web::Response r;
        r.text("done");
        return r;
      });
      return;
    }
    auto it = files.find(req.path.substr(1));
    if (it == files.end()) return res.text("Not found", 404);
    res.set_file(it->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  FileApp app;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::stoi(v);
    if (a == "--file") {
      size_t eq = v.find('=');
      app.files[v.substr(0, eq)] = v.substr(eq + 1);
    }
  }
  web::HttpServer server(app);
  std::string error;
  if (!server.bind("127.0.0.1", port, &error)) {
    std::cerr << error << std::endl;
    return 1;
  }
  std::cout << "READY " << server.port() << std::endl;
  std::thread([&server] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    server.stop();
  }).detach();
  server.run();
  std::_Exit(0);
}
