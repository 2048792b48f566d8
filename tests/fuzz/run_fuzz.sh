#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer (and AddressSanitizer) and runs it for a bounded
# time.   tests/fuzz/run_fuzz.sh dotenv [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: run_fuzz.sh TARGET [seconds]}
seconds=${2:-60}
out=build-fuzz
mkdir -p "$out/corpus-$target"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
  -DTESSARY_VERSION='"fuzz"' $(pkg-config --cflags libutf8proc) \
  "tests/fuzz/${target}_fuzz.cpp" src/config.cpp src/runtime_paths.cpp src/scheduler.cpp src/zoom_share.cpp src/action_links.cpp src/base/*.cpp \
  src/web/frame/multipart.cpp \
  -o "$out/${target}_fuzz" $(pkg-config --libs libcurl libutf8proc) -lpugixml -lssl -lcrypto
dict=()
[ -f "tests/fuzz/$target.dict" ] && dict=(-dict="tests/fuzz/$target.dict")
seeds=()
[ -d "tests/fuzz/seeds/$target" ] && seeds=("tests/fuzz/seeds/$target")
"$out/${target}_fuzz" -max_total_time="$seconds" -max_len=4096 "${dict[@]}" "$out/corpus-$target" "${seeds[@]}"
