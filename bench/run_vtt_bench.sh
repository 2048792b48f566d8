#!/usr/bin/env bash
# parse_vtt + merge_consecutive throughput and peak memory on a large generated transcript,
# against the baseline `grep -c -- '-->'` (one pass that only counts timing lines).
# Usage: bench/run_vtt_bench.sh [MB]   (default 100; needs a built build/bench/vtt_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-100}
bin=build/bench/vtt_bench
file=build/bench/transcript_${mb}mb.vtt
[ -x "$bin" ] || { echo "build first: cmake --build build --target vtt_bench" >&2; exit 1; }
[ -f "$file" ] || "$bin" generate "$file" "$mb"
cat "$file" >/dev/null  # warm the page cache for both runs

peak() { grep 'Maximum resident' "$1" | awk '{print $NF}'; }
wall() { grep 'Elapsed (wall clock)' "$1" | awk '{print $NF}'; }

echo "== vtt_bench parse ($file)"
/usr/bin/time -v "$bin" parse "$file" 2>build/bench/time_parse.txt
echo "   wall $(wall build/bench/time_parse.txt), peak RSS $(peak build/bench/time_parse.txt) KB"

echo "== baseline: grep -c -- '-->'"
/usr/bin/time -v grep -c -- '-->' "$file" 2>build/bench/time_grep.txt
echo "   wall $(wall build/bench/time_grep.txt), peak RSS $(peak build/bench/time_grep.txt) KB"

if command -v hyperfine >/dev/null; then
  hyperfine -w 1 -r 10 -N --output=pipe "$bin parse $file" "grep -c -- --> $file"
fi
