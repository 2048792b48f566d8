#!/usr/bin/env bash
# The Windows build under Wine beside the Linux build, on this machine in one run: the time from
# start until the server answers, and GET /static/app.css requests per second with wrk (2 threads,
# 16 connections), each executable serving a fresh project directory on its own port.
#   bench/windows_wine.sh [linux-build-dir] [windows-build-dir] [seconds]
# Run it through tlock. The Wine prefix is made fresh (and removed) by this script.
set -euo pipefail
linux=${1:-build}
windows=${2:-build-windows}
duration=${3:-10}
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot --init >/dev/null 2>&1
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$(dirname "$wine")/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# NAME COMMAND…: starts it, prints the seconds until /privacy answers, then the wrk figures.
measure() {
  local name=$1; shift
  local port; port=$(free_port)
  mkdir -p "$work/$name"
  local t0; t0=$(date +%s.%N)
  TESSARY_PROJECT_DIR=$work/$name LOCAL_PORT=$port TESSARY_CLOUD_URL=http://127.0.0.1:9 \
    "$@" --no-browser >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do
    curl -s -o /dev/null "http://127.0.0.1:$port/privacy" && break
    sleep 0.05
  done
  local t1; t1=$(date +%s.%N)
  printf '%-8s start-up %.2f s\n' "$name" "$(echo "$t1 - $t0" | bc)"
  wrk -t2 -c16 -d"${duration}s" --latency "http://127.0.0.1:$port/static/app.css" |
    awk -v n="$name" '/Requests\/sec/{printf "%-8s app.css  %s req/s\n", n, $2} /^ +50%/{printf "%-8s app.css  p50 %s\n", n, $2} /^ +99%/{printf "%-8s app.css  p99 %s\n", n, $2}'
}

measure linux "$linux/tessary"
measure windows "$wine" "$windows/tessary.exe"
