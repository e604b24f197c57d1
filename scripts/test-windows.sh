#!/usr/bin/env bash
# Cross-builds the Windows program and its unit tests, and runs them under
# Wine with ctest (the libraries are built once, see scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
BUILD_DIR=$BUILD_DIR scripts/build-windows.sh -DCALVANE_BUILD_TESTS=ON
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --no-tests=error
