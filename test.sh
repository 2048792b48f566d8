#!/usr/bin/env bash
# Installs what is missing, builds what the tests run and runs every test: the unit and integration
# tests (ctest), then the browser tests (tests/e2e).
# Arguments go to ctest. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install_deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# What the tests run: the program, the tests, their helper programs and the benchmarks the browser
# tests start (the other benchmarks are built by name).
cmake --build build --target tessary tessary_tests fake_cloud_server fake_tool \
  import_bench meetings_web_bench search_web_bench tasks_web_bench
status=0
(cd build && ctest --output-on-failure --timeout 900 "$@") || status=$?
tests/e2e/run.sh || status=$?
exit $status
