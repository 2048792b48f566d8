#!/usr/bin/env bash
# Builds Tessary for Windows: the cross-built libraries (scripts/windows/deps.sh, cached), then
# build-windows/tessary.exe, the test executable and the helper programs the tests start, with
# MinGW-w64 (cmake/mingw-w64.cmake: libgcc, libstdc++ and winpthread linked statically) through
# ccache. Checks that tessary.exe imports no DLL but the system's own.
# Usage: scripts/windows/build.sh [cmake --build arguments, e.g. --target tessary]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$("$root/scripts/windows/deps.sh" | tail -1)
export TESSARY_WINDOWS_PREFIX=$prefix
lock=$(command -v tlock || true)  # a machine shared by several builders serialises them with tlock
[ -x "$lock" ] || lock=""
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# ctest runs the Windows test executable through Wine (Debian's wine64 keeps its launcher off PATH).
wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -1)
cmake -S "$root" -B "$root/build-windows" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DTESSARY_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$wine" "${launcher[@]}" >/dev/null
$lock cmake --build "$root/build-windows" -j"${JOBS:-2}" "$@"

# Only system DLLs: anything else would have to ship beside the executable.
exe=$root/build-windows/tessary.exe
if [ -f "$exe" ]; then
  foreign=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' |
            grep -vxE '(kernel32|advapi32|user32|shell32|ws2_32|mswsock|crypt32|bcrypt|msvcrt|ole32|gdi32|secur32|ntdll|iphlpapi|userenv|shlwapi|api-ms-win-[a-z0-9-]+)\.dll' || true)
  if [ -n "$foreign" ]; then
    echo "tessary.exe needs DLLs that Windows does not have: $foreign" >&2
    exit 1
  fi
fi
