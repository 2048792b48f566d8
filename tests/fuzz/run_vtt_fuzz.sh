#!/usr/bin/env bash
# Builds the WebVTT fuzz target with clang's libFuzzer (plus address and undefined-behaviour
# sanitizers) and runs it for a bounded time on one core.
# Usage: tests/fuzz/run_vtt_fuzz.sh [seconds]   (default 60)
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz/vtt/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
out=build-fuzz/vtt
mkdir -p "$out/corpus" "$out/artifacts"
CXX=${CXX:-clang++}
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc tests/fuzz/vtt_fuzz.cpp src/vtt_parser.cpp src/vtt_splitter.cpp src/base/files.cpp \
  src/base/crypto.cpp -lcrypto -o "$out/vtt_fuzz"
"$out/vtt_fuzz" "$out/corpus" tests/fuzz/seeds/vtt -dict=tests/fuzz/vtt.dict \
  -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1
