#!/usr/bin/env bash
# The web server core against nginx on this machine, side by side in one run:
#   1. app.css (a small static file): the real executable and nginx, wrk -t2 -c32;
#   2. a 1 GiB file whole and as 1 MiB ranges at random offsets: the server core
#      (bench/file_server_bench, files answered inline with sendfile) and nginx;
#   3. app.css from the real executable while 64 slow-head clients and 5,000 idle connections
#      hold on: median latency against the unloaded run of step 1;
#   4. 1,000 pending deferred answers: the server core's threads and memory before and after.
# nginx is installed for the benchmark only (it is no dependency of Tessary).
#   bench/server_core.sh [build-dir] [seconds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v nginx >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get install -y -qq nginx-light >/dev/null
fi
ulimit -n 20000
work=$(mktemp -d)
chmod 755 "$work"
mkdir -p "$work/www" "$work/project" "$work/nginx"
cp "$build/resources/static/app.css" "$work/www/app.css"
truncate -s 1G "$work/www/big.bin"
chmod -R a+rX "$work/www"
pick() { echo $((20000 + RANDOM % 20000)); }
np=$(pick); tp=$(pick); fp=$(pick)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 1000000;
  types { text/css css; application/octet-stream bin; }
  server { listen 127.0.0.1:$np; root $work/www; }
}
CONF
pids=()
cleanup() {
  exec 4>&- 5>&- 2>/dev/null || true
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" -s stop 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx"
TESSARY_PROJECT_DIR=$work/project LOCAL_PORT=$tp "$build/tessary" --no-browser >"$work/tessary.log" 2>&1 &
tpid=$!; pids+=($tpid)
mkfifo "$work/core.in"
"$build/bench/file_server_bench" --port "$fp" --file big.bin="$work/www/big.bin" --file app.css="$work/www/app.css" \
  <"$work/core.in" >"$work/core.log" 2>&1 &
fpid=$!; pids+=($fpid)
exec 4>"$work/core.in"
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$tp) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/$fp) 2>/dev/null && break
  sleep 0.1
done
cat "$work/www/big.bin" >/dev/null  # in the page cache for both

run() {  # label, wrk args...
  local label=$1; shift
  local out; out=$(wrk "$@")
  local rps mbs p50
  rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  mbs=$(echo "$out" | awk '/Transfer\/sec/{print $2}')
  p50=$(echo "$out" | awk '$1=="50%"{print $2}')
  local errors; errors=$(echo "$out" | grep -E 'Socket errors|Non-2xx' | tr -s ' ' | tr '\n' ';' || true)
  printf '%-44s %12s req/s %12s/s  median %8s  %s\n' "$label" "$rps" "$mbs" "$p50" "$errors"
}
echo "== 1. small static file (app.css, $(stat -c %s "$work/www/app.css") bytes), wrk -t2 -c32 -d${secs}s"
run "nginx" -t2 -c32 -d"${secs}s" --latency "http://127.0.0.1:$np/app.css"
run "tessary /static/app.css" -t2 -c32 -d"${secs}s" --latency "http://127.0.0.1:$tp/static/app.css"
run "server core /app.css" -t2 -c32 -d"${secs}s" --latency "http://127.0.0.1:$fp/app.css"

echo "== 2. a 1 GiB file, wrk -t2 -c4 -d${secs}s"
run "nginx whole" -t2 -c4 -d"${secs}s" --latency --timeout 30s "http://127.0.0.1:$np/big.bin"
run "server core whole" -t2 -c4 -d"${secs}s" --latency --timeout 30s "http://127.0.0.1:$fp/big.bin"
run "nginx 1 MiB random ranges" -t2 -c4 -d"${secs}s" --latency -s "$here/random_ranges.lua" "http://127.0.0.1:$np/big.bin"
run "server core 1 MiB random ranges" -t2 -c4 -d"${secs}s" --latency -s "$here/random_ranges.lua" "http://127.0.0.1:$fp/big.bin"

echo "== 3. tessary app.css under attack: 64 slow-head clients + 5,000 idle connections"
mkfifo "$work/attack.in"
python3 "$here/hold_connections.py" "$tp" attack 64 5000 <"$work/attack.in" >"$work/attack.log" 2>&1 &
pids+=($!)
exec 5>"$work/attack.in"
for _ in $(seq 300); do grep -q READY "$work/attack.log" && break; sleep 0.1; done
echo "   server threads: $(awk '/^Threads/{print $2}' /proc/$tpid/status), open connections: $(ls /proc/$tpid/fd | wc -l) descriptors"
run "tessary /static/app.css under attack" -t2 -c32 -d"${secs}s" --latency "http://127.0.0.1:$tp/static/app.css"
exec 5>&-

echo "== 4. 1,000 pending deferred answers (server core)"
status() { awk '/^Threads/{t=$2} /^VmRSS/{r=$2} END{printf "threads %s, RSS %d KiB", t, r}' /proc/$fpid/status; }
echo "   before: $(status)"
mkfifo "$work/wait.in"
python3 "$here/hold_connections.py" "$fp" wait 1000 /wait <"$work/wait.in" >"$work/wait.log" 2>&1 &
pids+=($!)
exec 6>"$work/wait.in"
for _ in $(seq 300); do grep -q READY "$work/wait.log" && break; sleep 0.1; done
sleep 1
echo "   1,000 pending: $(status)"
exec 6>&-
