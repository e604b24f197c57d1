#!/usr/bin/env bash
# Makes the Windows release in build-windows/dist/ (or $BUILD_DIR/dist/):
#   calvane-client-VERSION-windows-x86_64.zip        the program and README.txt
#   calvane-client-VERSION-windows-x86_64-setup.exe  a per-user installer
# It builds the program first (scripts/build-windows.sh; extra arguments go to
# cmake), then packs and checks the release with packaging/windows/pack.sh:
# the zip's files, the program's version information and icon, the README,
# and under Wine, in a prefix of its own, that the installer installs a
# working program with its Start-menu entry and that the uninstaller removes
# them again. CHECK_INSTALL=0 leaves Wine out.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-windows}
BUILD_DIR=$BUILD_DIR scripts/build-windows.sh "$@"
exec packaging/windows/pack.sh "$BUILD_DIR" "$BUILD_DIR/dist"
