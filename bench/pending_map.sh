#!/usr/bin/env bash
# Pending sign-ins under a flood of 40,000 starts with a 7 KB `next`: the capped, expiry-ordered
# map against the baseline of a full-scan, uncapped std::map (the baseline takes about a minute).
# Usage: bench/pending_map.sh   (needs a built build/bench/pending_map_bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/pending_map_bench
[ -x "$bin" ] || { echo "build first: /work/bin/tbuild build --target pending_map_bench" >&2; exit 1; }
"$bin"
