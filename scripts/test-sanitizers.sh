#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer, then
# with ThreadSanitizer, each in its own folder, and runs every test in each.
# Every process writes its reports to a file, so a report from a program a
# test started counts even when the test killed it or read only its output:
# any report fails the run and is printed.
#
#   scripts/test-sanitizers.sh [address] [thread]     default both
#   SANITIZE_BUILD_PREFIX=build (folders build-asan, build-tsan), JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
KINDS=("$@")
if ((${#KINDS[@]} == 0)); then
  KINDS=(address thread)
fi
PREFIX=${SANITIZE_BUILD_PREFIX:-build}
JOBS=${JOBS:-$(nproc)}
failed=0
for kind in "${KINDS[@]}"; do
  case $kind in
    address) dir="$PREFIX-asan" ;;
    thread) dir="$PREFIX-tsan" ;;
    *) echo "sanitize: unknown kind $kind (address or thread)" >&2; exit 2 ;;
  esac
  BUILD_DIR=$dir BUILD_TYPE=RelWithDebInfo JOBS=$JOBS scripts/build.sh -DCALVANE_SANITIZE="$kind" \
    -DCALVANE_BUILD_TESTS=ON -DCALVANE_BUILD_BENCH=OFF ${CCACHE_DIR:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache}
  npm_dir="$dir/tests/browser/npm"
  mkdir -p "$npm_dir"
  cp tests/browser/package.json tests/browser/package-lock.json "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund)
  reports=$(realpath -m "$dir/sanitizer-reports")
  rm -rf "$reports"
  mkdir -p "$reports"
  rc=0
  ASAN_OPTIONS=log_path=$reports/asan UBSAN_OPTIONS=log_path=$reports/ubsan:print_stacktrace=1 \
    TSAN_OPTIONS=log_path=$reports/tsan \
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900 --no-tests=error || rc=$?
  if [ "$rc" != 0 ]; then
    echo "sanitize $kind: tests failed" >&2
    failed=1
  fi
  if [ -n "$(ls -A "$reports")" ]; then
    for f in "$reports"/*; do
      echo "==== $f" >&2
      cat "$f" >&2
    done
    echo "sanitize $kind: $(ls "$reports" | wc -l) report files in $reports" >&2
    failed=1
  else
    echo "sanitize $kind: no sanitizer reports"
  fi
done
exit $failed
