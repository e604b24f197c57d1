#!/usr/bin/env bash
# Installs every package that is missing, builds, and runs every test (unit and integration),
# then the Windows build's tests under Wine (WINDOWS=0 leaves them out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
# Tests on explicitly: the demo may have configured the same folder without them.
scripts/build.sh -DCALVANE_BUILD_TESTS=ON -DCALVANE_BUILD_BENCH=ON
BUILD_DIR=${BUILD_DIR:-build}
# Names that break the convention fail the run before the long part.
scripts/naming.sh "$BUILD_DIR"
# The browser tests' driver, as tests/browser/package-lock.json pins it.
npm_dir="$BUILD_DIR/tests/browser/npm"
mkdir -p "$npm_dir"
cp tests/browser/package.json tests/browser/package-lock.json "$npm_dir/"
(cd "$npm_dir" && npm ci --no-audit --no-fund)
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 --no-tests=error
# A short run of every parser fuzz target (the long run is in the README).
FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} scripts/fuzz.sh "${FUZZ_SECONDS:-5}"
# The Windows program and its tests under Wine.
if [ "${WINDOWS:-1}" != 0 ]; then
  scripts/test-windows.sh
fi
