// A stand-in for the system tools the tests start, as one small program that acts as the tool it
// is copied as (schtasks, taskkill), or as the tool named by its first argument when run as
// fake_tool itself. A program rather than a shell script, so the same fake runs where there is no
// shell.
//   sleep N:  waits N seconds (a long-running child).
// The others append "name[arg1][arg2]…" to $FAKE_TOOL_STATE/calls.log and answer as the real
// tool does, switched by files in that directory:
//   schtasks: /query prints the file "task" (missing: not found); /create fails when "denied"
//             exists; /delete succeeds when "task" exists, else is denied or not found.
//   taskkill: succeeds unless "taskkill_fails" exists.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {
fs::path state;

bool has(const char* name) { return fs::exists(state / name); }

int fail(const char* message, int code = 1) {
  std::cerr << message << "\n";
  return code;
}

int schtasks(const std::string& verb) {
  if (verb == "/query") {
    if (!has("task")) return fail("ERROR: The system cannot find the file specified.");
    std::ifstream in(state / "task", std::ios::binary);
    std::cout << in.rdbuf();
    return 0;
  }
  if (verb == "/create") return has("denied") ? fail("ERROR: Access is denied.") : 0;
  if (verb == "/delete") {
    if (has("task")) return 0;
    return fail(has("denied") ? "ERROR: Access is denied." : "ERROR: The system cannot find the file specified.");
  }
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::string name = fs::path(argv[0]).stem().string();
  int first = 1;
  if (name == "fake_tool" && argc > 1) name = argv[first++];
  if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(argc > first ? std::atoi(argv[first]) : 0));
    return 0;
  }
  const char* dir = std::getenv("FAKE_TOOL_STATE");
  if (!dir) return fail("FAKE_TOOL_STATE is not set", 2);
  state = dir;
  {
    std::ofstream log(state / "calls.log", std::ios::app | std::ios::binary);
    log << name;
    for (int i = first; i < argc; ++i) log << '[' << argv[i] << ']';
    log << '\n';
  }
  if (name == "schtasks") return schtasks(argc > first ? argv[first] : "");
  if (name == "taskkill") return has("taskkill_fails") ? fail("ERROR: The process could not be terminated.", 128) : 0;
  return fail("fake_tool: unknown tool", 2);
}
