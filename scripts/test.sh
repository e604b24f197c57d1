#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and integration).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Tests on explicitly: the demo may have configured the same folder without them.
scripts/build.sh -DCALVANE_BUILD_TESTS=ON -DCALVANE_BUILD_BENCH=ON
BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --no-tests=error
# A short run of every parser fuzz target (the long run is in the README).
FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
