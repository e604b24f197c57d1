#!/usr/bin/env bash
# Runs a Windows program under Wine in this project's own Wine prefix
# ($CALVANE_WINEPREFIX, default build-windows/wine), quietly. ctest uses it as the cross-compiling emulator.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${CALVANE_WINEPREFIX:-$here/build-windows/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# Wine links the prefix's Desktop, Documents, Downloads, ... to folders of
# $HOME when it makes the prefix: a home of the prefix's own keeps the
# Windows program's files (the browser interface's downloads) out of the
# user's real home.
export HOME=$WINEPREFIX-home
mkdir -p "$HOME"
# No desktop integration, no Mono or Gecko installers on the first start, and
# no Linux browser opened for a Windows program (winebrowser hands URLs to
# xdg-open): the tests drive the interface themselves.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d;winebrowser.exe=d}
# Wine reads the Linux command line and environment in the locale's
# character set: UTF-8, as the tests write them.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *UTF-8* | *utf8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
exec wine "$@"
