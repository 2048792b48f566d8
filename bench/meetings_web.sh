#!/usr/bin/env bash
# The meeting pages under wrk on loopback, served from the reader's cache by the real executable
# against a populated fake cloud, plus the Drive and Sheets requests of cold pages and the time of
# lists built afresh.
#   bench/meetings_web.sh [build-dir] [meeting counts] [baseline executable]
# e.g. bench/meetings_web.sh build "200 2000" ../main/build/tessary
# With a baseline (an earlier build of tessary), each count is served by both executables side by
# side and the meetings list (page and first JSON page) is measured in turns A B B A, so that a
# drift of the machine's load falls on both alike; the table gives requests per second of each
# and the change.
set -euo pipefail
build=${1:-build}
counts=${2:-200}
baseline=${3:-}
seconds=5  # per wrk turn
dir=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# start NAME FD EXE COUNT: a bench program serving COUNT meetings with EXE, kept alive by FD.
start() {
  local name=$1 fd=$2 exe=$3 count=$4
  mkfifo "$dir/$name.in"
  "$build/bench/meetings_web_bench" --meetings "$count" --exe "$exe" --uncached 7 \
    <"$dir/$name.in" >"$dir/$name.out" 2>"$dir/$name.err" &
  pids+=($!)
  eval "exec $fd>\"$dir/$name.in\""  # closing it ends the bench and its server
  for _ in $(seq 600); do grep -q '^PID' "$dir/$name.out" && break; sleep 0.1; done
  grep -q '^PID' "$dir/$name.out" || { cat "$dir/$name.err" >&2; echo "the $name server did not start" >&2; exit 1; }
}
field() { awk -v k="$2" '$1==k{print $2}' "$dir/$1.out"; }
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks of a server

# rps NAME PATH: requests per second of one wrk turn; prints them.
rps() {
  local result
  result=$(wrk -t2 -c32 -d${seconds}s -H "Cookie: $(field "$1" COOKIE)" "$(field "$1" URL)$2")
  if echo "$result" | grep -q 'Non-2xx'; then echo "$1 $2: $(echo "$result" | grep 'Non-2xx')" >&2; fi
  echo "$result" | awk '/Requests\/sec/{print $2}'
}

for count in $counts; do
  echo "######## $count meetings"
  start new 3 "$build/tessary" "$count"
  echo "== this build: $build/tessary"
  cat "$dir/new.err"
  if [ -n "$baseline" ]; then
    start old 4 "$baseline" "$count"
    echo "== baseline: $baseline"
    cat "$dir/old.err"
    printf '%-34s %12s %12s %8s\n' "from the cache, requests/s" "baseline" "this build" "change"
    for path in /meetings "/api/meeting-list?offset=0"; do
      a1=$(rps old "$path"); b1=$(rps new "$path"); b2=$(rps new "$path"); a2=$(rps old "$path")
      awk -v p="GET $path" -v a1="$a1" -v a2="$a2" -v b1="$b1" -v b2="$b2" 'BEGIN {
        a = (a1 + a2) / 2; b = (b1 + b2) / 2
        printf "%-34s %12.0f %12.0f %+7.1f%%\n", p, a, b, (b - a) * 100 / a }'
    done
    exec 4>&-
  fi
  # Bytes on the wire (gzip) of the page: built afresh, then kept.
  for turn in uncached cached; do
    if [ $turn = uncached ]; then
      curl -s -o /dev/null -X POST -H "Cookie: $(field new COOKIE)" -H "Origin: $(field new URL)" "$(field new URL)/api/cache/invalidate"
    fi
    bytes=$(curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip' -H "Cookie: $(field new COOKIE)" "$(field new URL)/meetings")
    echo "GET /meetings ($turn) transferred: $bytes bytes"
    curl -s -o /dev/null -H "Cookie: $(field new COOKIE)" "$(field new URL)/api/meeting-list?limit=0"  # the list is in again
  done
  server=$(field new PID)
  meeting=$(field new MEETING)
  for path in /meetings "/meetings/$meeting"; do
    echo "== this build, GET $path (from the cache), 2 threads, 32 connections, 10 s"
    before=$(cpu "$server")
    result=$(wrk -t2 -c32 -d10s --latency -H "Cookie: $(field new COOKIE)" "$(field new URL)$path")
    after=$(cpu "$server")
    echo "$result" | grep -E 'Requests/sec|Latency|99%|Non-2xx'
    requests=$(echo "$result" | awk '/requests in/{print $1}')
    echo "    server CPU per request: $(( (after - before) * 1000000 / $(getconf CLK_TCK) / requests )) us"
  done
  exec 3>&-
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
  rm -f "$dir"/*
done
