#!/usr/bin/env bash
# Builds the Windows installer build-windows/Tessary-<version>-windows-setup.exe: tessary.exe
# (scripts/windows/build.sh), the cross-built bin/ffmpeg.exe (scripts/windows/ffmpeg.sh, cached)
# and the resources, packed by NSIS from scripts/windows/installer.nsi.
# Usage: scripts/windows/package.sh            (prints the installer's path as its last line)
# TESSARY_SKIP_BUILD=1 packs the tessary.exe already in build-windows without building it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/build-windows

if ! command -v makensis >/dev/null; then
  echo "Installing: nsis" >&2
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nsis >&2
fi

[ "${TESSARY_SKIP_BUILD:-}" = 1 ] || "$root/scripts/windows/build.sh" --target tessary >&2
ffmpeg=$("$root/scripts/windows/ffmpeg.sh" | tail -1)
version=$(sed -n 's/^project(tessary VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "No version in CMakeLists.txt's project()" >&2; exit 1; }
for f in "$out/tessary.exe" "$out/resources/PRIVACY.md" "$out/resources/templates" "$out/resources/static" "$ffmpeg"; do
  [ -e "$f" ] || { echo "Missing $f: build it first" >&2; exit 1; }
done

# What the installer carries, laid out as it is installed.
stage=$out/package
rm -rf "$stage"
mkdir -p "$stage/bin"
cp "$out/tessary.exe" "$stage/"
cp "$ffmpeg" "$stage/bin/ffmpeg.exe"
cp -r "$out/resources" "$stage/resources"

setup=$out/Tessary-$version-windows-setup.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup.part" \
  "$root/scripts/windows/installer.nsi" >&2
mv "$setup.part" "$setup"
echo "Installer: $setup ($(stat -c %s "$setup") bytes)" >&2
echo "$setup"
