#!/usr/bin/env bash
# Builds Tessary for Windows: the cross-built libraries (scripts/windows/deps.sh, cached), then
# build-windows/tessary.exe, the test executable and the helper programs the tests start, with
# MinGW-w64 (cmake/mingw-w64.cmake: libgcc, libstdc++ and winpthread linked statically).
# Usage: scripts/windows/build.sh [cmake --build arguments, e.g. --target tessary]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$("$root/scripts/windows/deps.sh" | tail -1)
export TESSARY_WINDOWS_PREFIX=$prefix
lock=$(command -v tlock || echo /work/bin/tlock)
[ -x "$lock" ] || lock=""
cmake -S "$root" -B "$root/build-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DTESSARY_WINDOWS_PREFIX="$prefix" >/dev/null
$lock cmake --build "$root/build-windows" -j"${JOBS:-2}" "$@"
