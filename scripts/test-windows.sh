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
# One Wine server for the whole run, stopped at the end: by itself it exits
# a few seconds after its last program, and a program started just then
# (tests start one after another) waited for it forever on a loaded machine.
export CALVANE_WINEPREFIX=${CALVANE_WINEPREFIX:-$(realpath -m "$WINDOWS_BUILD_DIR/wine")}
mkdir -p "$CALVANE_WINEPREFIX"
WINEPREFIX=$CALVANE_WINEPREFIX wineserver -k 2>/dev/null || true
WINEPREFIX=$CALVANE_WINEPREFIX wineserver -p
scripts/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 || true
trap 'WINEPREFIX=$CALVANE_WINEPREFIX wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --no-tests=error
if [ -f "$LINUX_BUILD_DIR/CTestTestfile.cmake" ]; then
  CALVANE_WINDOWS_EXE=$(realpath "$WINDOWS_BUILD_DIR/calvane-client.exe") \
    ctest --test-dir "$LINUX_BUILD_DIR" -R '^Windows(Pull)?E2E\.' --output-on-failure -j "${JOBS:-$(nproc)}" \
    --timeout 900 --no-tests=error
else
  echo "no Linux build in $LINUX_BUILD_DIR: the Windows end-to-end tests are left out" >&2
fi
