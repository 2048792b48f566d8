#!/usr/bin/env bash
# Installs the Debian packages Tessary needs to build, run and test.
# Usage: scripts/install_deps.sh [run|test]   (default: run)
# Nothing is installed when every package is already present.
set -euo pipefail
mode=${1:-run}

packages=(
  g++ cmake ninja-build ccache pkg-config
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libboost1.81-dev
  libutf8proc-dev libpcre2-dev libsqlite3-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libkainjow-mustache-dev libpugixml-dev zlib1g-dev ca-certificates ffmpeg xdg-utils
)
if [ "$mode" = test ]; then
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev clang python3 python3-cryptography
             wrk hyperfine ripgrep procps time chromium nginx)
  # The browser tests need node and npm. A node from elsewhere (nodesource bundles npm) is kept:
  # Debian's packages are added only for a command that is missing.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
