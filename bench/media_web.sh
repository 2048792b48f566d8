#!/usr/bin/env bash
# The recording routes with a 1 GiB file: GET /api/media/{id} served by the real executable from
# the media cache (whole file, and 1 MiB byte ranges at random offsets) against nginx serving the
# same file on this machine in the same run; the time to the first byte of a seek; and the
# background download of the same 1 GiB from the fake Drive into the media cache (time, peak RSS).
#   bench/media_web.sh [build-dir] [size-MiB]
set -euo pipefail
build=${1:-build}
mib=${2:-1024}
command -v nginx >/dev/null || apt-get install -y -qq nginx >/dev/null
work=$(mktemp -d)
mkdir -p "$work/www"
dd if=/dev/urandom of="$work/www/rec.mp4" bs=1M count="$mib" status=none
chmod 755 "$work" "$work/www"; chmod 644 "$work/www/rec.mp4"  # nginx workers run unprivileged
size=$(stat -c %s "$work/www/rec.mp4")
out="$work/out"
fifo="$work/fifo"
mkfifo "$fifo"
"$build/bench/search_web_bench" --meetings 2 --media "$work/www/rec.mp4" <"$fifo" >"$out" &
pid=$!
exec 3>"$fifo"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  exec 3>&-
  wait $pid 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 600); do grep -q '^PROJECT' "$out" && break; sleep 0.1; done
url=$(awk '$1=="URL"{print $2}' "$out")
cookie=$(awk '$1=="COOKIE"{print $2}' "$out")
meeting=$(awk '$1=="MEETING"{print $2}' "$out")
second=$(awk '$1=="SECOND"{print $2}' "$out")
server=$(awk '$1=="PID"{print $2}' "$out")

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:$port; root $work/www; location / { } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/rec.mp4" -r 0-0 && break; sleep 0.1; done

cat >"$work/ranges.lua" <<LUA
local size = $size
local cookie = "$cookie"
math.randomseed(12345)
request = function()
  local off = math.random(0, size - 1048576)
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. off .. "-" .. (off + 1048575), ["Cookie"] = cookie})
end
LUA
measure() {  # label url [lua]
  local label=$1 target=$2 lua=${3:-}
  local args=(-t2 -c4 -d8s -H "Cookie: $cookie")
  [ -n "$lua" ] && args+=(-s "$lua")
  local r
  r=$(wrk "${args[@]}" "$target")
  printf '   %-8s %s req/s, %s\n' "$label" "$(echo "$r" | awk '/Requests\/sec/{print $2}')" \
    "$(echo "$r" | awk '/Transfer\/sec/{print $2}')"
}
echo "== whole file ($mib MiB), 2 threads, 4 connections, 8 s"
measure tessary "$url/api/media/$meeting"
measure nginx "http://127.0.0.1:$port/rec.mp4"
echo "== 1 MiB ranges at random offsets, 2 threads, 4 connections, 8 s"
measure tessary "$url/api/media/$meeting" "$work/ranges.lua"
measure nginx "http://127.0.0.1:$port/rec.mp4" "$work/ranges.lua"
ttfb() {  # url -> median seconds to the first byte of 50 random range requests
  for i in $(seq 50); do
    off=$(( (RANDOM * 32768 + RANDOM) % (size - 1048576) ))
    curl -s -o /dev/null -w '%{time_starttransfer}\n' -H "Cookie: $cookie" -r "$off-$((off + 1048575))" "$1"
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f ms", a[int((NR+1)/2)]*1000}'
}
echo "== time to the first byte of a seek (1 MiB range, median of 50, new connection each)"
echo "   tessary $(ttfb "$url/api/media/$meeting")"
echo "   nginx   $(ttfb "http://127.0.0.1:$port/rec.mp4")"

echo "== background download of $mib MiB from the fake Drive"
before=$(awk '/VmHWM/{print $2}' "/proc/$server/status")
start=$(date +%s.%N)
while :; do
  state=$(curl -s -H "Cookie: $cookie" "$url/api/media/$second/status")
  case "$state" in *ready*|*error*|*missing*) break ;; esac
  sleep 0.2
done
end=$(date +%s.%N)
after=$(awk '/VmHWM/{print $2}' "/proc/$server/status")
echo "   $state in $(python3 -c "print('%.1f s' % ($end - $start))"); server peak RSS $((before / 1024)) MB before, $((after / 1024)) MB after"
