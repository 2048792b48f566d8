#!/usr/bin/env bash
# Keyword search over a generated library (by default 1,000 one-hour meetings of generated speech
# in the transcript cache), POST /api/search/keyword served warm by the real executable, against
# ripgrep counting the same word over the same lines written as one text file per meeting.
# Also: building the search index from scratch (and a search meanwhile), its size, the first
# search after a restart, the server's memory, and the meetings list and a meeting page of that
# many meetings against the fake cloud. 10,000 meetings take about 1.6 GB under /tmp for the run.
#   bench/search_web.sh [build-dir] [meetings]
set -euo pipefail
build=${1:-build}
count=${2:-1000}
command -v rg >/dev/null || { echo "ripgrep is missing: scripts/install_deps.sh test installs it" >&2; exit 1; }
work=$(mktemp -d)
out="$work/out"
fifo="$work/fifo"
mkfifo "$fifo"
"$build/bench/search_web_bench" --library "$count" --text-dir "$work/text" <"$fifo" >"$out" &
pid=$!
exec 3>"$fifo"  # closing this ends the bench and its server
trap 'exec 3>&-; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1200); do grep -q '^PROJECT' "$out" && break; sleep 0.1; done
url=$(awk '$1=="URL"{print $2}' "$out")
cookie=$(awk '$1=="COOKIE"{print $2}' "$out")
server=$(awk '$1=="PID"{print $2}' "$out")
text_bytes=$(awk '$1=="TEXT_BYTES"{print $2}' "$out")
json_bytes=$(du -sb "$(awk '$1=="PROJECT"{print $2}' "$out")/.cache/transcripts" | cut -f1)
echo "library: $count meetings, $((text_bytes / 1000000)) MB of line text, $((json_bytes / 1000000)) MB of cache JSON"
rss() { awk '/VmRSS/{print $2}' "/proc/$server/status"; }
hwm() { awk '/VmHWM/{print $2}' "/proc/$server/status"; }
echo "server RSS before the first search: $(( $(rss) / 1024 )) MB"

post() {  # body -> "status seconds bytes-transferred" (gzip, as a browser asks)
  curl -s --compressed -o "$work/answer.json" -w '%{http_code} %{time_total} %{size_download}' -H "Cookie: $cookie" \
    -H 'Content-Type: application/json' -H "Origin: $url" --data "$1" "$url/api/search/keyword"
}
get() {  # path -> "status seconds bytes-transferred"
  curl -s --compressed -o "$work/page.html" -w '%{http_code} %{time_total} %{size_download}' -H "Cookie: $cookie" "$url$1"
}
ms() { python3 -c "import sys; print('%.1f ms' % (float(sys.argv[1]) * 1000))" "$1"; }
pending() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("pending", 0))' "$work/answer.json"; }
start=$(date +%s.%N)
echo "first search (no index yet: answers what is indexed, starts the build): $(post '{"query": "budget"}'), pending $(pending)"
during=""
while [ "$(pending)" != 0 ]; do
  sleep 0.5
  answer=$(post '{"query": "budget"}')
  [ -z "$during" ] && [ "$(pending)" != 0 ] && during="$answer, pending $(pending)"
done
echo "a search while the index is built: $during"
echo "index built from scratch in $(python3 -c "print('%.1f s' % ($(date +%s.%N) - $start))")"
project=$(awk '$1=="PROJECT"{print $2}' "$out")
index_bytes=$(du -sb "$project/.cache/search" | cut -f1)
echo "index on disk: $((index_bytes / 1000000)) MB ($(python3 -c "print('%.2f' % ($index_bytes / $json_bytes))")x the cache JSON, $(python3 -c "print('%.2f' % ($index_bytes / $text_bytes))")x the line text)"
echo "server RSS after indexing: $(( $(rss) / 1024 )) MB"
echo restart >&3
for _ in $(seq 600); do grep -q '^RESTARTED' "$out" && break; sleep 0.1; done
server=$(awk '$1=="RESTARTED"{print $2}' "$out" | tail -1)
echo "first search after a restart (index kept): $(post '{"query": "budget"}'), pending $(pending)"

echo "server RSS after the first search: $(( $(rss) / 1024 )) MB"

run() {  # name, JSON body, ripgrep arguments of the baseline
  local name=$1 body=$2 rg_args=$3
  cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = [[$body]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Cookie"] = "$cookie"
wrk.headers["Origin"] = "$url"
LUA
  local answer
  answer=$(post "$body")
  local results
  results=$(python3 -c 'import json,sys; a=json.load(open(sys.argv[1])); print("%d (first page %d)" % (a.get("total", len(a["results"])), len(a["results"])))' "$work/answer.json")
  local median
  median=$(wrk -t1 -c1 -d8s --latency -s "$work/post.lua" "$url/api/search/keyword" | awk '$1=="50%"{print $2}')
  echo "== $name: $results results, first page $(( $(stat -c %s "$work/answer.json") / 1024 )) KiB ($(( ${answer##* } / 1024 )) KiB gzipped); median $median (wrk, 1 connection, 8 s)"
  hyperfine -N -w 3 -r 20 --export-json "$work/rg.json" "rg -i -w -c $rg_args $work/text" >/dev/null 2>&1
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("   rg -i -w -c %s: median %.1f ms" % (sys.argv[2], r["median"]*1000))' "$work/rg.json" "$rg_args"
}
run "one word (budget)" '{"query": "budget"}' budget
run "three words (budget review deadline)" '{"query": "budget review deadline"}' '-e budget -e review -e deadline'
run "quoted phrase (\"cost cutting\")" '{"query": "\"cost cutting\""}' "-F 'cost cutting'"
run "common word (people)" '{"query": "people"}' people
echo "server RSS after the searches: $(( $(rss) / 1024 )) MB"
echo "server peak RSS: $(( $(hwm) / 1024 )) MB (line text $((text_bytes / 1048576)) MiB)"
for _ in 1 2 3; do
  for q in budget people '"cost cutting"' 'budget review deadline'; do post "{\"query\": \"${q//\"/\\\"}\"}" >/dev/null; done
done
echo "server RSS after 12 more searches: $(( $(rss) / 1024 )) MB"

# The meetings list and a meeting page after a restart: the first list asks the fake Drive.
echo restart >&3
for _ in $(seq 600); do [ "$(grep -c '^RESTARTED' "$out")" -ge 2 ] && break; sleep 0.1; done
server=$(awk '$1=="RESTARTED"{print $2}' "$out" | tail -1)
meeting=$(awk '$1=="MEETING"{print $2}' "$out")
r=$(get /meetings)
echo "meetings list, first page, uncached (lists the root on the fake cloud): status ${r%% *}, $(ms "$(echo "$r" | cut -d' ' -f2)"), $(( ${r##* } / 1024 )) KiB gzipped ($(( $(stat -c %s "$work/page.html") / 1024 )) KiB)"
median=$(wrk -t1 -c1 -d5s --latency -H "Cookie: $cookie" -H 'Accept-Encoding: gzip' "$url/meetings" | awk '$1=="50%"{print $2}')
echo "meetings list, first page, cached: median $median (wrk, 1 connection, 5 s)"
r=$(get "/meetings/$meeting")
echo "meeting page, first visit (its folder known to the cached list): status ${r%% *}, $(ms "$(echo "$r" | cut -d' ' -f2)")"
median=$(wrk -t1 -c1 -d5s --latency -H "Cookie: $cookie" -H 'Accept-Encoding: gzip' "$url/meetings/$meeting" | awk '$1=="50%"{print $2}')
echo "meeting page, cached: median $median (wrk, 1 connection, 5 s)"
