// Throughput of the WebVTT parser on a large transcript.
//   vtt_bench generate FILE MB   writes a Zoom-like transcript of about MB megabytes
//   vtt_bench parse FILE         reads FILE, then times parse_vtt and merge_consecutive
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "vtt_parser.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ts(long long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return buf;
}

int generate(const char* path, double megabytes) {
  const char* speakers[] = {"Alice Smith", "Bob Jones", "Chandra Patel", "Dmitri Ivanov",
                            "Émilie Dubois", "Fatima Al-Sayed"};
  const char* words[] = {"budget", "the", "we", "should", "review", "next", "quarter", "and",
                         "numbers", "team", "plan", "agree", "deadline", "customer", "release",
                         "für", "ok", "so", "I", "think", "that", "is", "right", "let's", "move"};
  std::mt19937 rng(42);
  std::ofstream out(path, std::ios::binary);
  out << "WEBVTT\n\n";
  size_t target = static_cast<size_t>(megabytes * 1024 * 1024), written = 8;
  long long t = 0;
  int speaker = 0;
  for (long long n = 1; written < target; ++n) {
    if (rng() % 3 == 0) speaker = static_cast<int>(rng() % 6);  // runs of one speaker merge
    long long len = 1000 + rng() % 5000;
    std::string cue = std::to_string(n) + "\n" + ts(t) + " --> " + ts(t + len) + "\n" +
                      speakers[speaker] + ": ";
    int count = 4 + static_cast<int>(rng() % 20);
    for (int w = 0; w < count; ++w) {
      cue += words[rng() % 25];
      cue += w + 1 < count ? " " : ".\n\n";
    }
    out << cue;
    written += cue.size();
    // Timestamps have two-digit hours: start over before 99 hours, as a new recording would.
    t = (t + len + static_cast<long long>(rng() % 3000)) % (99LL * 3600 * 1000 - 10000);
  }
  return out ? 0 : 1;
}

int parse(const char* path) {
  double t0 = now();
  // Read straight into one buffer, so peak memory is the text plus what the parser builds.
  std::optional<std::string> text;
  if (FILE* f = std::fopen(path, "rb")) {
    std::fseek(f, 0, SEEK_END);
    text.emplace(static_cast<size_t>(std::ftell(f)), '\0');
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(text->data(), 1, text->size(), f) != text->size()) text.reset();
    std::fclose(f);
  }
  if (!text) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  double t1 = now();
  auto entries = vtt_parser::parse_vtt(*text);
  double t2 = now();
  auto merged = vtt_parser::merge_consecutive(entries);
  double t3 = now();
  double mb = static_cast<double>(text->size()) / (1024 * 1024);
  std::printf("input        %.1f MB, %zu cues, %zu merged turns\n", mb, entries.size(), merged.size());
  std::printf("read         %.3f s\n", t1 - t0);
  std::printf("parse_vtt    %.3f s  %.1f MB/s\n", t2 - t1, mb / (t2 - t1));
  std::printf("merge        %.3f s\n", t3 - t2);
  std::printf("parse+merge  %.3f s  %.1f MB/s\n", t3 - t1, mb / (t3 - t1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::atof(argv[3]));
  if (mode == "parse" && argc == 3) return parse(argv[2]);
  std::fprintf(stderr, "usage: vtt_bench generate FILE MB | vtt_bench parse FILE\n");
  return 2;
}
