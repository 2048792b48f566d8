#!/usr/bin/env bash
# The Drive proxy streaming a 1 GiB file (BYTES to change) from the fake Drive through the real
# executable, once through the Drive API and once from the public download address: MB/s against
# reading the fake directly, and the server's peak RSS (goal: under 64 MB). Then a burst of
# STREAMS (300) simultaneous 8 MB streams: the RSS and threads the idle server keeps afterwards.
# Usage: bench/drive_proxy.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build}/bench/drive_proxy_bench
[ -x "$bin" ] || { echo "missing $bin: build with Google Benchmark installed" >&2; exit 1; }
"$bin" --bytes "${BYTES:-1073741824}"
"$bin" --bytes "${BYTES:-1073741824}" --public
"$bin" --bytes 8388608 --concurrent "${STREAMS:-300}"
