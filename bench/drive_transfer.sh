#!/usr/bin/env bash
# Moves a 1 GiB file (BENCH_DRIVE_BYTES to change) through the Drive client against the fake
# Drive (in a child process), upload and download each in its own run, and prints throughput and
# the peak memory of the client and of the fake. Baseline: a plain `cp` of a file of the same
# size on the same disk.
# Usage: bench/drive_transfer.sh [build-dir]   (build first: cmake --build build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin=$build/bench/drive_transfer_bench
bytes=${BENCH_DRIVE_BYTES:-1073741824}
export BENCH_DRIVE_BYTES=$bytes
[ -x "$bin" ] || { echo "missing $bin: build with Google Benchmark installed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
head -c "$bytes" /dev/urandom > "$scratch/a"
sync
start=$(date +%s.%N)
cp "$scratch/a" "$scratch/b"
end=$(date +%s.%N)
rm -f "$scratch/a" "$scratch/b"
baseline=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN {print b / (e - s) / 1048576}')
printf 'file %d MiB; baseline cp %.1f MiB/s\n' "$((bytes / 1048576))" "$baseline"

for which in Upload Download; do
  "$bin" --benchmark_filter="BM_Drive$which/" --benchmark_format=json \
      --benchmark_out="$scratch/$which.json" >/dev/null
  python3 - "$scratch/$which.json" "$which" "$baseline" <<'PY'
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
rate = b["bytes_per_second"] / 1048576
print(f"{sys.argv[2] + ':':10}{rate:8.1f} MiB/s ({rate / float(sys.argv[3]):.2f}x cp)   "
      f"client CPU {b['cpu_time']:.2f} s of {b['real_time']:.2f} s   "
      f"client peak RSS {b['client_peak_rss_MiB']:.1f} MiB (before {b['client_rss_before_MiB']:.1f})   "
      f"fake peak RSS {b['fake_peak_rss_MiB']:.1f} MiB")
PY
done
