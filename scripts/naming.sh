#!/usr/bin/env bash
# Lists the names that break the tree's naming convention (.clang-tidy) and
# fails when there is any.
#   scripts/naming.sh [BUILD_DIR]    default build; needs its compile_commands.json
# clang-tidy 16 knows C++23 as c++2b, and libstdc++ 12 hides std::expected from
# a compiler that does not claim C++20 concepts, hence the two extra flags.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
command -v run-clang-tidy-16 >/dev/null ||
  { echo "run-clang-tidy-16 is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
cmake -S . -B "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -p "$BUILD_DIR" -quiet -j "${JOBS:-$(nproc)}" \
  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
  -extra-arg=-Wno-unknown-warning-option -header-filter="^$PWD/(src|tests|bench|fuzz)/" >"$out" 2>&1 || true
broken=$(sed 's/\x1b\[[0-9;]*m//g' "$out" | grep 'readability-identifier-naming' | sort -u || true)
[ -z "$broken" ] || printf '%s\n' "$broken" >&2
count=$(printf '%s' "$broken" | grep -c . || true)
printf '%s names break the convention\n' "$count"
[ "$count" = 0 ]
