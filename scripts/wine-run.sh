#!/usr/bin/env bash
# Runs a Windows program under Wine in this project's own Wine prefix
# ($CALVANE_WINEPREFIX, default build-windows/wine next to the program's
# build folder), quietly. ctest uses it as the cross-compiling emulator.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${CALVANE_WINEPREFIX:-$here/build-windows/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No desktop integration, no Mono or Gecko installers on the first start.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
exec wine "$@"
