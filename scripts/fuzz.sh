#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++-16, ASan, UBSan) and runs each for a
# given time, a few at once. A finding fails the run and leaves the input
# (crash-*, leak-*, timeout-*) in the target's folder under the work folder.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     default 600 s, every target
#   FUZZ_BUILD_DIR=build-fuzz FUZZ_WORK=build-fuzz/runs FUZZ_PARALLEL=6
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-600}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
WORK=$(realpath -m "${FUZZ_WORK:-$BUILD_DIR/runs}")
PARALLEL=${FUZZ_PARALLEL:-6}
# Generous: a loaded machine can stall one input for seconds.
UNIT_TIMEOUT=${FUZZ_UNIT_TIMEOUT:-60}
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then
  TARGETS=(reference content_range dotenv proxy_list gateway_list resume_state assist_protocol plan_json request_head)
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCALVANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CCACHE_DIR:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} >/dev/null
cmake --build "$BUILD_DIR" --target fuzz_all -j "${JOBS:-$(nproc)}"

run_one() {
  local t=$1 dir="$WORK/$1" rc=0
  mkdir -p "$dir/corpus"
  (cd "$dir" && "$ROOT/$BUILD_DIR/fuzz/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout="$UNIT_TIMEOUT" -rss_limit_mb=2048 \
    -print_final_stats=1 corpus >run.log 2>&1) || rc=$?
  echo "$rc" >"$dir/rc"
}
export -f run_one
export ROOT=$PWD BUILD_DIR WORK SECONDS_EACH UNIT_TIMEOUT
printf '%s\n' "${TARGETS[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'

failed=0
for t in "${TARGETS[@]}"; do
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$WORK/$t/run.log" | grep -o '[0-9]*$' || echo "?")
  rc=$(cat "$WORK/$t/rc")
  echo "fuzz $t: ${SECONDS_EACH}s, $execs executions, exit $rc"
  if [ "$rc" != 0 ]; then
    echo "fuzz $t: finding, see $WORK/$t/run.log" >&2
    failed=1
  fi
done
exit $failed
