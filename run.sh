#!/usr/bin/env bash
# Installs what is missing, builds a Release build in build/ and starts Tessary.
# Arguments are passed through, e.g. ./run.sh --no-browser
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target tessary
exec build/tessary "$@"
