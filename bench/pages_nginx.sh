#!/usr/bin/env bash
# A meeting page, the meetings list and app.css from the real executable (pages kept in memory,
# 200 meetings on the fake cloud) side by side with nginx serving the very same bytes, under
# wrk -t2 -c32, rounds alternated so both meet the same machine. Every request carries the
# session cookie as a browser sends it (the cookie is renewed between rounds from the answer's
# Set-Cookie, as a browser would). Prints req/s per round and the ratio tessary/nginx.
#   bench/pages_nginx.sh [build-dir] [rounds] [seconds] [meetings]
# Set ENCODING=gzip to send "Accept-Encoding: gzip, deflate, br" (nginx then serves the
# pre-compressed copies with gzip_static, as the app serves its kept gzip forms).
set -euo pipefail
build=${1:-build}
rounds=${2:-3}
secs=${3:-5}
count=${4:-200}
encoding=${ENCODING:-}
command -v nginx >/dev/null || PATH=$PATH:/usr/sbin
command -v nginx >/dev/null || { echo "nginx is missing (Debian package nginx)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
out=$work/bench.out
fifo=$work/fifo
mkfifo "$fifo"
"$build/bench/meetings_web_bench" --meetings "$count" <"$fifo" >"$out" 2>"$work/bench.err" &
bench_pid=$!
exec 3>"$fifo"  # closing this ends the bench and its server
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  exec 3>&-
  wait "$bench_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 300); do grep -q '^PID' "$out" && break; sleep 0.1; done
url=$(awk '$1=="URL"{print $2}' "$out")
cookie=$(awk '$1=="COOKIE"{print $2}' "$out")
meeting=$(awk '$1=="MEETING"{print $2}' "$out")

# The same bytes for nginx, fetched once from the app.
mkdir -p "$work/www/static" "$work/www/meetings"
curl -sf -H "Cookie: $cookie" "$url/meetings" -o "$work/www/meetings.html"
curl -sf -H "Cookie: $cookie" "$url/meetings/$meeting" -o "$work/www/meetings/$meeting.html"
curl -sf "$url/static/app.css" -o "$work/www/static/app.css"
for f in "$work/www/meetings.html" "$work/www/meetings/$meeting.html" "$work/www/static/app.css"; do
  gzip -6 -k "$f"
done
chmod -R a+rX "$work/www"
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
daemon off;
master_process on;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  gzip_static on;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location = /meetings { default_type "text/html; charset=utf-8"; add_header Cache-Control no-store; try_files /meetings.html =404; }
    location /meetings/ { default_type "text/html; charset=utf-8"; add_header Cache-Control no-store; try_files \$uri.html =404; }
    location /static/ { add_header Cache-Control max-age=300; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do (exec 4<>/dev/tcp/127.0.0.1/$nport) 2>/dev/null && break; sleep 0.05; done
nurl=http://127.0.0.1:$nport

headers=(-H "Cookie: $cookie")
[ "$encoding" = gzip ] && headers+=(-H "Accept-Encoding: gzip, deflate, br")
renew() {  # takes the cookie a browser would now hold
  local set
  set=$(curl -si -H "Cookie: $cookie" "$url/meetings" -o /dev/null -D - | awk -F'[ ;]' 'tolower($1)=="set-cookie:"{print $2}')
  [ -n "$set" ] && cookie=$set
  headers[1]="Cookie: $cookie"
}
rps() { wrk -t2 -c32 -d"${secs}s" "${headers[@]}" "$1" | awk '/Requests\/sec/{print $2}'; }

echo "encoding: ${encoding:-identity}; $count meetings; wrk -t2 -c32 -d${secs}s; $rounds rounds"
for path in "/meetings/$meeting" /meetings /static/app.css; do
  size=$(curl -s "${headers[@]}" "$url$path" | wc -c)
  cookies=$(curl -s -D - -o /dev/null "${headers[@]}" "$url$path" | grep -ci '^set-cookie' || true)
  echo "== GET $path ($size bytes on the wire; Set-Cookie in the answer: $cookies)"
  for r in $(seq "$rounds"); do
    renew
    t=$(rps "$url$path")
    n=$(rps "$nurl$path")
    echo "  round $r: tessary $t req/s, nginx $n req/s, ratio $(python3 -c "print(f'{$t/$n:.2f}')")"
  done
done
