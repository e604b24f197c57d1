#!/usr/bin/env bash
# Lists the names that break the tree's naming convention (.clang-tidy).
#   scripts/naming.sh [BUILD_DIR]    default build; needs its compile_commands.json
# clang-tidy 16 knows C++23 as c++2b, and libstdc++ 12 hides std::expected from
# a compiler that does not claim C++20 concepts, hence the two extra flags.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -p "$BUILD_DIR" -quiet -j "${JOBS:-$(nproc)}" \
  -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined \
  -extra-arg=-Wno-unknown-warning-option -header-filter="^$PWD/(src|tests|bench|fuzz)/" >"$out" 2>&1 || true
sed 's/\x1b\[[0-9;]*m//g' "$out" | grep 'readability-identifier-naming' | sort -u | tee /dev/stderr | wc -l |
  xargs printf '%s names break the convention\n'
