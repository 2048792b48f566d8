#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and integration
# tests (ctest), then the browser tests (tests/e2e).
# Arguments go to ctest. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
status=0
(cd build && ctest --output-on-failure --timeout 900 "$@") || status=$?
tests/e2e/run.sh || status=$?
exit $status
