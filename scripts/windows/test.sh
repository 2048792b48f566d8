#!/usr/bin/env bash
# Builds Tessary for Windows (scripts/windows/build.sh) and runs its tests under Wine, one ctest
# case each, with a fresh, private WINEPREFIX (made here, removed afterwards). Arguments go to
# ctest (e.g. -R Search). The tests start build-windows/tessary.exe and the fake tool program
# themselves; the ones that need a POSIX shell or Python report themselves skipped. Without
# arguments it then tests the installer (installer_test.sh, in a WINEPREFIX of its own).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/scripts/windows/build.sh"
# Debian's wine64 package keeps its launcher off PATH.
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
[ -x "$wine" ] || { echo "wine64 not found (dpkg -L wine64)" >&2; exit 1; }
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tessary-wine-XXXXXX")
trap 'WINEPREFIX=$prefix "$(dirname "$wine")/wineserver" -k 2>/dev/null || true; rm -rf "$prefix"' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" wineboot --init >/dev/null 2>&1
# One wineserver for the whole run instead of one started and ended around every test.
"$(dirname "$wine")/wineserver" -p
lock=$(command -v tlock || true)  # a machine shared by several builders serialises them with tlock
[ -x "$lock" ] || lock=""
$lock ctest --test-dir "$root/build-windows" --output-on-failure -j"${JOBS:-2}" --timeout 600 "$@"
if [ $# -eq 0 ]; then
  "$root/scripts/windows/installer_test.sh"
fi
