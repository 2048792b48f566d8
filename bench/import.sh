#!/usr/bin/env bash
# Importing a recording by upload through the real server into the fake Drive, against cp.
#   bench/import.sh [build-dir] [size-MiB]
set -euo pipefail
build=${1:-build}
"$build/bench/import_bench" --size-mib "${2:-2048}"
