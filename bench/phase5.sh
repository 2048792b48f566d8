#!/usr/bin/env bash
# Phase 5 on a one-hour 720p recording with 8 topics against the fake Drive: the phase's wall
# time and own peak memory against the 8 plain ffmpeg cuts and the Drive transfer, measured in
# the same run. The recording is made once (a minute or two) and kept as BENCH_VIDEO.
# Usage: bench/phase5.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bench/phase5_bench
[ -x "$bin" ] || { echo "missing $bin: build the benchmarks first" >&2; exit 1; }
exec "$bin"
