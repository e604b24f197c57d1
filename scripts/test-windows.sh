#!/usr/bin/env bash
# Cross-builds the Windows program and its unit tests and runs them under
# Wine with ctest (the libraries are built once, see scripts/windows-deps.sh);
# then, when the Linux build is there ($BUILD_DIR, default build), the
# Windows program end to end against the Linux suite's loopback servers.
set -euo pipefail
cd "$(dirname "$0")/.."
WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
LINUX_BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$WINDOWS_BUILD_DIR scripts/build-windows.sh -DCALVANE_BUILD_TESTS=ON
ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --no-tests=error
if [ -f "$LINUX_BUILD_DIR/CTestTestfile.cmake" ]; then
  CALVANE_WINDOWS_EXE=$(realpath "$WINDOWS_BUILD_DIR/calvane-client.exe") \
    CALVANE_WINEPREFIX=$(realpath -m "$WINDOWS_BUILD_DIR/wine") \
    ctest --test-dir "$LINUX_BUILD_DIR" -R '^Windows(Pull)?E2E\.' --output-on-failure -j "${JOBS:-$(nproc)}" \
    --timeout 900 --no-tests=error
else
  echo "no Linux build in $LINUX_BUILD_DIR: the Windows end-to-end tests are left out" >&2
fi
