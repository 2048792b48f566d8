#!/usr/bin/env bash
# Builds Tessary for Windows (scripts/windows/build.sh) and runs its test executable under Wine
# with a fresh, private WINEPREFIX (made here, removed afterwards). Arguments go to the test
# executable (e.g. --gtest_filter=…). The tests start build-windows/tessary.exe and the fake tool
# program themselves; the ones that need a POSIX shell or Python report themselves skipped.
# Without arguments it then tests the installer (installer_test.sh, in a WINEPREFIX of its own).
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
lock=$(command -v tlock || echo /work/bin/tlock)
[ -x "$lock" ] || lock=""
cd "$root/build-windows"
$lock "$wine" ./tessary_tests.exe "$@"
if [ $# -eq 0 ]; then
  cd "$root"
  "$root/scripts/windows/installer_test.sh"
fi
