#!/usr/bin/env bash
# Packs a finished Windows build into the release and checks it:
#   packaging/windows/pack.sh BUILD_DIR OUT_DIR
# writes OUT_DIR/calvane-client-VERSION-windows-x86_64.zip (the program and
# README.txt) and OUT_DIR/calvane-client-VERSION-windows-x86_64-setup.exe (a
# per-user installer), then checks them: the zip's files, the program's
# version information and icon, the README, and under Wine, in a prefix of
# its own, that the installer installs a working program with its Start-menu
# entry and that the uninstaller removes them again (CHECK_INSTALL=0 leaves
# Wine out). Prints the two files' paths. scripts/package-windows.sh builds
# and calls it; the Windows test run calls it too.
set -euo pipefail
[ $# = 2 ] || { echo "usage: pack.sh BUILD_DIR OUT_DIR" >&2; exit 2; }
BUILD=$(realpath "$1")
DIST=$(realpath -m "$2")
cd "$(dirname "$0")/../.."
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$VERSION" ] || { echo "no project version in $BUILD/CMakeCache.txt" >&2; exit 1; }
NAME=calvane-client-$VERSION-windows-x86_64
STAGE=$DIST/$NAME
ZIP=$DIST/$NAME.zip
SETUP=$DIST/$NAME-setup.exe

rm -rf "$STAGE" "$ZIP" "$SETUP"
mkdir -p "$STAGE"
x86_64-w64-mingw32-strip -o "$STAGE/calvane-client.exe" "$BUILD/calvane-client.exe"
# Notepad on every Windows 10 and 11 shows UTF-8 with its byte order mark and
# CRLF line ends.
{
  printf '\xef\xbb\xbf'
  sed -e "s/@VERSION@/$VERSION/g" -e 's/$/\r/' packaging/windows/README.txt
} >"$STAGE/README.txt"
# The files carry the commit's date rather than the build's.
STAMP=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
touch -d "@$STAMP" "$STAGE/calvane-client.exe" "$STAGE/README.txt"
(cd "$DIST" && TZ=UTC zip -q -X -D -9 "$ZIP" "$NAME/calvane-client.exe" "$NAME/README.txt")
makensis -WX -V2 -DVERSION="$VERSION" -DSTAGE="$STAGE" -DICON="$BUILD/src/cmd/calvane-client/calvane-client.ico" \
  -DOUTFILE="$SETUP" packaging/windows/installer.nsi
python3 packaging/windows/check-package.py "$VERSION" "$ZIP" "$SETUP"

if [ "${CHECK_INSTALL:-1}" != 0 ]; then
  PREFIX=$(mktemp -d -p "${TMPDIR:-/tmp}" calvane-setup.XXXXXX)
  # The prefix's own wineserver is stopped and the prefix removed on every way
  # out; menu entries and file types are kept out of the Linux desktop.
  cleanup() {
    WINEPREFIX=$PREFIX wineserver -k 2>/dev/null || true
    rm -rf "$PREFIX"
  }
  trap cleanup EXIT
  export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
  fail() { echo "package-windows: $*" >&2; exit 1; }
  wineboot -i >/dev/null 2>&1
  wine "$SETUP" /S
  wineserver -w
  PROGRAMS=$(echo "$PREFIX"/drive_c/users/*/AppData/Local/Programs/calvane-client)
  LINK=$(echo "$PREFIX"/drive_c/users/*/AppData/Roaming/Microsoft/Windows/"Start Menu"/Programs/calvane-client.lnk)
  [ -d "$PROGRAMS" ] || fail "the installer made no $PROGRAMS"
  [ -f "$LINK" ] || fail "the installer made no Start-menu entry"
  cmp "$STAGE/calvane-client.exe" "$PROGRAMS/calvane-client.exe" || fail "the installed program differs from the zip's"
  cmp "$STAGE/README.txt" "$PROGRAMS/README.txt" || fail "the installed README differs from the zip's"
  python3 packaging/windows/check-package.py --link "$LINK" ui "$(winepath -w "$PROGRAMS")"
  got=$(wine "$PROGRAMS/calvane-client.exe" -V | tr -d '\r')
  [ "$got" = "calvane-client v$VERSION" ] || fail "the installed program says '$got'"
  wine "$PROGRAMS/uninstall.exe" /S
  wineserver -w
  [ ! -e "$PROGRAMS" ] || fail "the uninstaller left $PROGRAMS"
  [ ! -e "$LINK" ] || fail "the uninstaller left the Start-menu entry"
  ! grep -q 'calvane-client' "$PREFIX/user.reg" || fail "the uninstaller left registry keys"
  echo "the installer installs, runs and uninstalls under Wine" >&2
fi
echo "$ZIP"
echo "$SETUP"
