#!/usr/bin/env bash
# The meeting pages under wrk on loopback, served from the reader's cache by the real executable
# against a populated fake cloud, plus the Drive and Sheets requests of cold pages.
#   bench/meetings_web.sh [build-dir] [meetings]
set -euo pipefail
build=${1:-build}
count=${2:-200}
out=$(mktemp)
fifo=$(mktemp -u)
mkfifo "$fifo"
"$build/bench/meetings_web_bench" --meetings "$count" <"$fifo" >"$out" &
pid=$!
exec 3>"$fifo"  # closing this ends the bench and its server
trap 'exec 3>&-; wait $pid 2>/dev/null; rm -f "$out" "$fifo"' EXIT
for _ in $(seq 200); do grep -q '^MEETING' "$out" && break; sleep 0.1; done
url=$(awk '$1=="URL"{print $2}' "$out")
cookie=$(awk '$1=="COOKIE"{print $2}' "$out")
meeting=$(awk '$1=="MEETING"{print $2}' "$out")
server=$(awk '$1=="PID"{print $2}' "$out")
cpu() { awk '{print $14 + $15}' "/proc/$server/stat"; }  # user + system ticks of the server
for path in /meetings "/meetings/$meeting"; do
  echo "== GET $path (from the cache), 2 threads, 32 connections, 10 s"
  before=$(cpu)
  result=$(wrk -t2 -c32 -d10s --latency -H "Cookie: $cookie" "$url$path")
  after=$(cpu)
  echo "$result" | grep -E 'Requests/sec|Latency|99%|Non-2xx'
  requests=$(echo "$result" | awk '/requests in/{print $1}')
  echo "    server CPU per request: $(( (after - before) * 1000000 / $(getconf CLK_TCK) / requests )) us"
done
