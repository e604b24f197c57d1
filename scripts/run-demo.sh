#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job. Until the pull is
# built this prints the client version; later it pulls from a local registry.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DCALVANE_BUILD_TESTS=OFF -DCALVANE_BUILD_BENCH=OFF
BUILD_DIR=${BUILD_DIR:-build}
"$BUILD_DIR/src/cmd/calvane-client/calvane-client" -V
