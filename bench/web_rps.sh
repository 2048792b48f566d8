#!/usr/bin/env bash
# Requests per second of small routes under wrk on loopback, against the real executable.
#   bench/web_rps.sh [build-dir]
set -euo pipefail
build=${1:-build}
dir=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
TESSARY_PROJECT_DIR=$dir LOCAL_PORT=$port "$build/tessary" --no-browser >/dev/null 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
for path in / /static/app.css; do
  echo "== GET $path (redirect / small static file), 2 threads, 32 connections, 10 s"
  wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$port$path" | grep -E 'Requests/sec|Latency|99%'
done
