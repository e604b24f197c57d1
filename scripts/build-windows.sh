#!/usr/bin/env bash
# Cross-builds the Windows x86-64 program into build-windows/ (or
# $BUILD_DIR): build-windows/calvane-client.exe, one self-contained
# executable. The libraries come from scripts/windows-deps.sh (built once per
# set of versions). Extra arguments go to cmake, e.g. -DCALVANE_BUILD_TESTS=ON
# to build the unit suite that ctest runs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(nproc)}
DEPS=$(JOBS=$JOBS scripts/windows-deps.sh | tail -n 1)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows-x86_64.cmake" -DCALVANE_WINDEPS="$DEPS" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/scripts/wine-run.sh" -DCALVANE_BUILD_TESTS=OFF -DCALVANE_BUILD_BENCH=OFF -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$(realpath -m "$BUILD_DIR")" "$@"
cmake --build "$BUILD_DIR" -j "$JOBS"
