#!/usr/bin/env bash
# Prints what each set of scripts/install-deps.sh would newly install on a
# Debian 12 minbase system: apt-get -s against a dpkg status that holds only
# the Priority: required packages, apt and their dependencies (taken from this
# machine's status), with the Installed-Size and Size of the packages apt
# would add. Needs current package lists (apt-get update); installs nothing.
# RECOMMENDS=1 counts recommended packages too.
set -euo pipefail
cd "$(dirname "$0")/.."
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 scripts/lib/dpkg-closure.py status "$WORK/status"
recommends=--no-install-recommends
[ "${RECOMMENDS:-0}" = 1 ] && recommends=--install-recommends
for set in "--runtime" "--build" "--build --demo" "--windows" "--test"; do
  # shellcheck disable=SC2086 # a set may be two flags
  mapfile -t packages < <(scripts/install-deps.sh $set --print)
  apt-get -s -o Dir::State::status="$WORK/status" -o Dir::State::extended_states=/dev/null \
    install "$recommends" "${packages[@]}" 2>&1 |
    awk '/^Inst / && $3 ~ /^\(/ { v = $3; sub(/^\(/, "", v); print $2 "=" v }' >"$WORK/new"
  # shellcheck disable=SC2046 # one NAME=VERSION a word
  apt-cache show --no-all-versions $(cat "$WORK/new") 2>/dev/null |
    awk -v set="$set" -v n="$(wc -l <"$WORK/new")" '/^Installed-Size:/ { i += $2 } /^Size:/ { s += $2 }
      END { printf "%-16s %4d packages %6d MB installed %5d MB download\n", set, n, i / 1024, s / 1048576 }'
done
