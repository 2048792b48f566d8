#!/usr/bin/env bash
# Tests the Windows installer as a person meets it, under Wine with a fresh private WINEPREFIX
# (made here, removed afterwards):
#   - a silent install (/S) lays out tessary.exe, bin\ffmpeg.exe, the resources, the uninstaller,
#     the Start-menu entry and the "Apps & features" entry under HKCU;
#   - the installed tessary.exe --no-browser serves the sign-in page to Linux over loopback,
#     writes .ca_bundle.pem beside itself, and a second start finds it running;
#   - the installed bin\ffmpeg.exe cuts a 6 s clip out of an H.264/AAC recording by stream copy,
#     with the arguments video_splitter uses, and makes a demo-style sample video;
#   - the silent uninstall stops the running copy through its stop event, removes the program,
#     the shortcut and the registry entry, and keeps the person's data byte for byte;
#   - an update from the dashboard: version N, installed again over the kept data, is offered
#     N+1's installer by the fake GitHub (build/fake_cloud_server). With a digest that does not
#     match, N refuses and keeps running; with the right one it hands over, ends, and N+1 answers
#     with its version while .env, the user store and the token files stay byte for byte.
#     N+1 is this build with its version text raised (the same length), packed by the same script;
#   - the installed copy's demo makes its sample videos with the shipped ffmpeg (MPEG-4 and AAC).
# Usage: scripts/windows/installer_test.sh [setup.exe]   (without one, package.sh builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
lock=$(command -v tlock || echo /work/bin/tlock)
[ -x "$lock" ] || lock=""

if [ "${1:-}" != --locked ]; then
  # Building takes the build lock itself; the Wine run below holds it as one heavy run.
  setup=${1:-$("$root/scripts/windows/package.sh" | tail -1)}
  [ -x "$root/build/fake_cloud_server" ] || $lock cmake --build "$root/build" --target fake_cloud_server >&2
  exec $lock "$0" --locked "$setup"
fi
setup=$2
[ -f "$setup" ] || { echo "No installer at $setup" >&2; exit 1; }
for tool in curl ffmpeg ffprobe python3; do
  command -v $tool >/dev/null || { echo "$tool is needed (scripts/install_deps.sh test)" >&2; exit 1; }
done

wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
[ -x "$wine" ] || { echo "wine64 not found (dpkg -L wine64)" >&2; exit 1; }
wineserver=$(dirname "$wine")/wineserver
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tessary-wine-XXXXXX")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessary-installer-test-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix" "$scratch"
}
trap cleanup EXIT
# No browser under test: winebrowser would hand the address to the Linux desktop.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
"$wine" wineboot --init >/dev/null 2>&1

passed=0 failed=0
check() {  # DESCRIPTION COMMAND…: one named expectation
  local what=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $what" >&2; fi
}
wait_for() {  # SECONDS COMMAND…: true once the command succeeds within the time
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.5; done
  return 1
}
gone() { [ ! -e "$1" ]; }
reg_has() { "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessary' /v "$1" >/dev/null 2>&1; }
reg_missing() { ! reg_has "$1"; }

user=$(whoami)
local_app="$prefix/drive_c/users/$user/AppData/Local"
dir="$local_app/Programs/Tessary"
start_menu="$prefix/drive_c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"

# ---- silent install
"$wine" "$setup" /S
for f in tessary.exe bin/ffmpeg.exe uninstall.exe resources/PRIVACY.md resources/cacert.pem \
         resources/templates/welcome.html resources/static; do
  check "installed $f" test -e "$dir/$f"
done
check "Start-menu entry" test -f "$start_menu/Tessary.lnk"
check "uninstall entry" reg_has UninstallString
check "quiet uninstall entry" reg_has QuietUninstallString

# ---- the installed copy serves the sign-in page over loopback
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'LOCAL_PORT=%s\n' "$port" > "$dir/.env"
"$wine" "$dir/tessary.exe" --no-browser > "$scratch/server.log" 2>&1 &
server_pid=$!
page() { curl -sfL --max-time 5 "http://127.0.0.1:$port/" -o "$scratch/page.html"; }
check "server answers on port $port" wait_for 60 page
check "sign-in page served" grep -qiE 'sign in|welcome' "$scratch/page.html"
check "address shown" grep -qE "http://[a-z0-9.]+:$port/" "$scratch/server.log"
check ".ca_bundle.pem written beside tessary.exe" grep -q 'BEGIN CERTIFICATE' "$dir/.ca_bundle.pem"
second=$("$wine" "$dir/tessary.exe" --no-browser 2>&1 || true)
check "a second start finds the running copy" grep -q 'Already running' <<<"$second"

# ---- the shipped ffmpeg: a 6 s clip by stream copy, as video_splitter cuts it
ffmpeg -loglevel error -f lavfi -i testsrc=size=320x180:rate=10:duration=12 \
  -f lavfi -i sine=frequency=440:duration=12 -c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p \
  -c:a aac -b:a 32k -shortest "$scratch/meeting.mp4"
(cd "$scratch" && "$wine" "$dir/bin/ffmpeg.exe" -y -i meeting.mp4 -ss 00:00:02 -to 00:00:08 \
   -c copy -avoid_negative_ts 1 clip.mp4 > ffmpeg-clip.log 2>&1) || cat "$scratch/ffmpeg-clip.log" >&2
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$scratch/clip.mp4" 2>/dev/null || echo 0)
echo "clip duration: $duration s" >&2
check "clip is 6 s (±0.1)" python3 -c "import sys; sys.exit(abs(float('$duration') - 6) > 0.1)"
streams=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$scratch/clip.mp4" 2>/dev/null | tr '\n' ' ')
check "clip keeps H.264 and AAC" test "$streams" = "h264 aac "
(cd "$scratch" && "$wine" "$dir/bin/ffmpeg.exe" -y -loglevel error -f lavfi -i testsrc=size=320x180:rate=10:duration=3 \
   -f lavfi -i sine=frequency=330:duration=3 -c:v mpeg4 -q:v 5 -g 20 -pix_fmt yuv420p -c:a aac -b:a 32k \
   -shortest sample.mp4 > ffmpeg-sample.log 2>&1) || cat "$scratch/ffmpeg-sample.log" >&2
sample=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$scratch/sample.mp4" 2>/dev/null || echo 0)
check "demo-style sample video made (3 s)" python3 -c "import sys; sys.exit(abs(float('$sample') - 3) > 0.1)"

# ---- silent uninstall: program gone, data kept
for f in user_store.json .token_key oauth_token.json pipeline_status.json; do
  head -c 300 /dev/urandom | base64 > "$dir/$f"
done
mkdir -p "$dir/logs" "$dir/cache"
echo "a log line" > "$dir/logs/tessary.log"
echo "cached" > "$dir/cache/entry"
data=(.env user_store.json .token_key oauth_token.json pipeline_status.json logs/tessary.log cache/entry)
(cd "$dir" && sha256sum "${data[@]}") > "$scratch/data.sha256"
started=$SECONDS
"$wine" "$dir/uninstall.exe" /S
# The uninstaller runs on from a copy of itself in the temporary directory.
check "program removed" wait_for 90 gone "$dir/tessary.exe"
check "uninstaller finished" wait_for 30 gone "$dir/uninstall.exe"
took=$((SECONDS - started))
echo "uninstall, stopping the running copy first: ${took} s" >&2
check "running copy stopped by its stop event (${took}s, before the forced end at 20 s)" test $took -lt 20
check "server process ended" wait_for 10 bash -c "! kill -0 $server_pid 2>/dev/null"
wait "$server_pid" 2>/dev/null && code=0 || code=$?
server_pid=""
check "server ended cleanly (exit $code)" test "$code" = 0
for f in bin resources .ca_bundle.pem; do check "removed $f" gone "$dir/$f"; done
check "Start-menu entry removed" gone "$start_menu/Tessary.lnk"
check "uninstall entry removed" reg_missing UninstallString
check "data kept byte for byte" bash -c "cd '$dir' && sha256sum --quiet -c '$scratch/data.sha256'"

# ---- update from the dashboard: N hands over to N+1's installer
version=$(sed -n 's/^project(tessary VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
next=$(python3 -c "import sys; p=sys.argv[1].split('.'); p[-1]=str(int(p[-1])+1); print('.'.join(p))" "$version")
stage=$scratch/next
cp -r "$(dirname "$setup")/package" "$stage"
python3 - "$stage/tessary.exe" "$version" "$next" <<'PY'
import sys
path, old, new = sys.argv[1], sys.argv[2].encode() + b"\0", sys.argv[3].encode() + b"\0"
assert len(old) == len(new), "the raised version must keep its length"
data = open(path, "rb").read()
assert data.count(old) >= 1, "no version text in tessary.exe"
open(path, "wb").write(data.replace(old, new))
PY
next_setup=$scratch/Tessary-$next-windows-setup.exe
makensis -V1 -INPUTCHARSET UTF8 -DVERSION="$next" -DSTAGE="$stage" -DOUTFILE="$next_setup" \
  "$root/scripts/windows/installer.nsi" >&2

"$wine" "$setup" /S
# A readable store: the random one above would be set aside as damaged when read.
printf '{"version": 1, "users": {"ann@example.com": {"settings": {"SPLIT_KEYWORDS": "Workshop"}}}}\n' > "$dir/user_store.json"
secret=installer-test-$RANDOM$RANDOM
printf 'LOCAL_PORT=%s\nZOOM_APP_MODE=local\nTRUST_PROXY_AUTH=1\nGATEWAY_SECRET=%s\n' "$port" "$secret" > "$dir/.env"
mkfifo "$scratch/cloud.in"
"$root/build/fake_cloud_server" --release "v$next" --wrong-digest --windows-installer "$next_setup" \
  < "$scratch/cloud.in" > "$scratch/cloud.out" 2> "$scratch/cloud.err" &
exec 7> "$scratch/cloud.in"  # held open: the fake cloud serves until it closes
wait_for 20 grep -q '^URL ' "$scratch/cloud.out"
cloud_url=$(sed -n 's/^URL //p' "$scratch/cloud.out")
TESSARY_CLOUD_URL=$cloud_url "$wine" "$dir/tessary.exe" --no-browser > "$scratch/server-n.log" 2>&1 &
server_pid=$!
as_ann=(-H "x-lm-gateway: $secret" -H "x-lm-user-email: ann@example.com" -H "x-lm-user-name: Ann"
        -H "Origin: http://127.0.0.1:$port")
identity() { curl -sf --max-time 5 "http://127.0.0.1:$port/api/identity" | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])'; }
answers() { [ "$(identity 2>/dev/null)" = "$1" ]; }
update() { curl -s --max-time 120 -X POST "${as_ann[@]}" -H 'Content-Type: application/json' -d '{}' \
             "http://127.0.0.1:$port/api/pipeline/update"; }
check "version $version answers" wait_for 60 answers "$version"
curl -s -o /dev/null "${as_ann[@]}" "http://127.0.0.1:$port/pipeline"  # signs Ann in before the snapshot
head -c 300 /dev/urandom | base64 > "$dir/oauth_token.json"
kept=(.env user_store.json .token_key oauth_token.json)
(cd "$dir" && sha256sum "${kept[@]}") > "$scratch/kept.sha256" || failed=$((failed + 1))

answer=$(update)
check "a digest mismatch is refused ($answer)" grep -q "does not match the release's digest" <<<"$answer"
sleep 3
check "version $version still answers after the mismatch" answers "$version"

echo "release --release v$next --windows-installer $next_setup" >&7
check "fake GitHub publishes the right digest" wait_for 10 grep -q '^published' "$scratch/cloud.out"
started=$SECONDS
answer=$(update)
check "the update hands over ($answer)" grep -q '"updated": *true' <<<"$answer"
check "version $version ends" wait_for 30 bash -c "! kill -0 $server_pid 2>/dev/null"
wait "$server_pid" 2>/dev/null && code=0 || code=$?
server_pid=""
check "version $version ended cleanly (exit $code)" test "$code" = 0
check "version $next answers" wait_for 120 answers "$next"
echo "update: $((SECONDS - started)) s from the request to version $next answering" >&2
check "Apps & features shows $next" bash -c "'$wine' reg query 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tessary' /v DisplayVersion | grep -q '$next'"
check "settings, user store and tokens kept byte for byte" bash -c "cd '$dir' && sha256sum --quiet -c '$scratch/kept.sha256'"
exec 7>&-

# ---- the demo finds the shipped ffmpeg and makes its sample videos with its own encoders
"$wine" "$dir/tessary.exe" --demo --no-browser > "$scratch/demo.log" 2>&1 &
demo_video() { find "$prefix/drive_c" -path '*tessary-demo*' -name '*.mp4' ! -name '*.part.mp4' | head -1; }
has_demo_video() { [ -n "$(demo_video)" ]; }
check "demo makes a sample video" wait_for 240 has_demo_video
video=$(demo_video)
codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$video" 2>/dev/null | tr '\n' ' ')
check "demo sample video is MPEG-4 with AAC ($codecs)" test "$codecs" = "mpeg4 aac "

echo "installer under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
