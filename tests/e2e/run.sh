#!/usr/bin/env bash
# Runs the browser tests against an existing build (default: build/), installing the test
# runner's one npm package first when it is missing or out of date. TESSARY_EXE names another
# executable (a Windows build's tessary.exe) and TESSARY_EXE_WRAPPER the launcher it runs
# through (wine64): see support.js.
# Usage: tests/e2e/run.sh [node --test arguments…]
# Screenshots land in $TESSARY_BUILD_DIR/e2e-screenshots/.
set -euo pipefail
cd "$(dirname "$0")"
export TESSARY_BUILD_DIR=${TESSARY_BUILD_DIR:-$(cd ../.. && pwd)/build}
exe=${TESSARY_EXE:-$TESSARY_BUILD_DIR/tessary}
if [ ! -f "$exe" ]; then
  echo "No tessary executable at $exe: build first." >&2
  exit 1
fi
if ! npm ls --silent >/dev/null 2>&1; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 --test-reporter=spec "$@"
