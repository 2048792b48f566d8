#!/usr/bin/env bash
# 1,000 paired desktop helpers long-polling the relay at once (each poll waits up to 20 s and is
# renewed as soon as it is answered) while wrk measures GET /static/app.css. Prints the
# stylesheet's latency idle and under the polls (goal: at most 2x), and the server's memory and
# thread count in both states.
# Usage: bench/live_relay.sh [build-dir]   (HELPERS=1000, DURATION=10 to change)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
helpers=${HELPERS:-1000}
duration=${DURATION:-10}
command -v wrk >/dev/null || { echo "wrk is needed" >&2; exit 1; }
ulimit -n 8192 2>/dev/null || true

project=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
TESSARY_PROJECT_DIR=$project LOCAL_PORT=$port ZOOM_APP_MODE=local TRUST_PROXY_AUTH=1 GATEWAY_SECRET=bench \
  SESSION_SECRET_KEY=bench "$build/tessary" --no-browser >"$project/server.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; kill ${pollers:-} 2>/dev/null; wait 2>/dev/null; rm -rf "$project"' EXIT
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/privacy" >/dev/null && break; sleep 0.1; done

state() { awk '/^VmRSS|^Threads/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$pid/status"; echo; }
measure() {
  wrk -t2 -c16 -d"${duration}s" --latency "http://127.0.0.1:$port/static/app.css" |
    awk '/Latency/ && !l {print "  latency avg " $2 ", stdev " $3; l=1} /99%/ {print "  p99 " $2} /Requests\/sec/ {print "  " $0}'
}

echo "idle server:"; state; measure; state

# Pair the helpers (one person each, signed in through the gateway headers) and hold their polls.
python3 - "$port" "$helpers" "$project/codes" <<'PY'
import json, sys, urllib.request
port, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
codes = []
for i in range(n):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/live/helper/pair", data=b"{}", method="POST",
        headers={"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{port}",
                 "x-lm-gateway": "bench", "x-lm-user-email": f"helper{i}@example.com"})
    codes.append(json.load(urllib.request.urlopen(req))["code"])
open(out, "w").write("\n".join(codes))
PY
python3 - "$port" "$project/codes" "$project/polls" <<'PY' &
import asyncio, sys
port, codes = int(sys.argv[1]), open(sys.argv[2]).read().split()
waiting = 0
async def helper(code):
    global waiting
    while True:
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
            while True:
                w.write(f"GET /api/live/helper/poll?code={code} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                await w.drain()
                waiting += 1
                head = await r.readuntil(b"\r\n\r\n")
                waiting -= 1
                length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0].split(b":")[1])
                await r.readexactly(length)
        except Exception:
            await asyncio.sleep(0.1)
async def report():
    while True:
        open(sys.argv[3], "w").write(str(waiting))
        await asyncio.sleep(0.5)
async def main():
    await asyncio.gather(report(), *(helper(c) for c in codes))
asyncio.run(main())
PY
pollers=$!
sleep 3
echo "with $helpers helpers polling ($(cat "$project/polls") polls open):"; state; measure; state
echo "polls still open after the run: $(cat "$project/polls")"
