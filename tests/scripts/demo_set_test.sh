#!/usr/bin/env bash
# demo_set_test.sh SOURCE_DIR CLIENT: scripts/run-demo.sh runs with nothing
# on PATH but the programs of the packages it asks install-deps.sh for and of
# a Debian 12 minbase system. First a run with a stand-in apt-get writes down
# the packages asked for; then the demo runs for real (with the client built
# already) under a PATH of only those packages' programs.
set -euo pipefail
SOURCE=$1
CLIENT=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/stubs" "$T/root/usr/sbin" "$T/dpkg/info" "$T/dpkg/updates" "$T/path"
: >"$T/dpkg/status"

# Nothing is installed on the stand-in system; the stand-in apt-get writes
# down what it is asked for and fails, which ends the first run there.
cat >"$T/stubs/apt-get" <<'STUB'
#!/bin/bash
[ "$1" = install ] || exit 0
for a in "$@"; do case "$a" in install | -*) ;; *) echo "$a" ;; esac; done >"$ASKED"
exit 1
STUB
printf '#!/bin/bash\nexec "$@"\n' >"$T/stubs/sudo"
chmod +x "$T/stubs/apt-get" "$T/stubs/sudo"
rc=0
env -i PATH="$T/stubs:/usr/bin:/bin" HOME="$T" ASKED="$T/asked" DPKG_ADMINDIR="$T/dpkg" CALVANE_DEPS_ROOT="$T/root" \
  CALVANE_CLIENT=/nonexistent bash "$SOURCE/scripts/run-demo.sh" >"$T/first.log" 2>&1 || rc=$?
if [ "$rc" = 0 ] || [ ! -s "$T/asked" ]; then
  cat "$T/first.log" >&2
  echo "FAIL: the demo did not ask install-deps.sh for packages" >&2
  exit 1
fi

# The programs of those packages, of minbase and of what they depend on, as
# installed on this machine.
# shellcheck disable=SC2046 # one package a word
python3 "$SOURCE/scripts/lib/dpkg-closure.py" programs "$T/path" $(cat "$T/asked")

rc=0
env -i PATH="$T/path" HOME="$T" BUILD_DIR="$T/build" CALVANE_CLIENT="$CLIENT" TMPDIR="$T" \
  bash "$SOURCE/scripts/run-demo.sh" >"$T/demo.log" 2>&1 || rc=$?
if [ "$rc" != 0 ] || [ ! -s "$T/build/demo/sample.tar" ]; then
  cat "$T/demo.log" >&2
  echo "FAIL: the demo exited $rc with only these packages' programs on PATH: $(tr '\n' ' ' <"$T/asked")" >&2
  exit 1
fi
echo "ok"
