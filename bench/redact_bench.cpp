// Removing secrets from the log block of a problem report (the preview and the send both do it,
// on up to 200000 characters). Baseline: replacing the known secret values alone, the part that
// needs no pattern matching; the difference is the cost of the redaction patterns.
//   build/bench/redact_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "web/support.h"

namespace {

// A server log and run logs as they look, with a secret in about one line in fifty.
std::string log_text() {
  const std::vector<std::string> lines = {
      "[2026-12-14 07:00:01] GET /api/pipeline/status 200\n",
      "[2026-12-14 07:00:02] [3/12] 2026-12-13 10-00 Weekly planning\n",
      "  Downloading video (shared_screen_with_speaker_view, 182.4 MB)... 45%\n",
      "  Uploaded: 2026-12-13 10-00 Weekly planning.mp4\n",
      "  Segments: 7  |  Actions: 4  |  Decisions: 2\n",
      "  ERROR: HTTP 500 from https://sheets.googleapis.com/v4/spreadsheets/1AbC: {\"error\": {\"code\": 500}}\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < web::support::LOG_BLOCK_CHARS; ++i) {
    out += lines[i % lines.size()];
    if (i % 50 == 49) out += "  refresh {\"access_token\": \"ya29.a0AfB_byC1234567890\", \"expires_in\": 3599}\n";
  }
  return out;
}

const std::vector<std::string> KNOWN = {"sk-ant-api03-the-real-key-0123456789", "GOCSPX-web-secret", "1//0gRefresh"};

void BM_KnownValuesOnlyBaseline(benchmark::State& state) {
  std::string text = log_text();
  for (auto _ : state) {
    std::string out = text;
    for (const auto& v : KNOWN) {
      for (size_t at = out.find(v); at != std::string::npos; at = out.find(v, at)) out.replace(at, v.size(), "[removed]");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_KnownValuesOnlyBaseline);

void BM_Redact(benchmark::State& state) {
  std::string text = log_text();
  for (auto _ : state) benchmark::DoNotOptimize(web::support::redact(text, KNOWN));
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Redact);

}  // namespace

BENCHMARK_MAIN();
