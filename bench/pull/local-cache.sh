#!/usr/bin/env bash
# Times the second pull of a family of images that share one base layer:
# image A (base + its own layer) is pulled once to fill a local layer store,
# then image B (the same base + another layer of its own) is pulled with
# that store and without it (-cache off), round by round, through an nginx
# stream relay that holds every TCP connection to a rate. Each round starts
# from a copy of the store as A's pull left it, so B's own layer is always
# fetched. Prints wall time, bytes read from the store and the speed-up
# (medians of the rounds). Needs a build (scripts/build.sh); the relay is
# bench/lib/common.sh's.
#
# Quick run: BASE_MIB=64 OWN_MIB=4 ROUNDS=1 RATE=20m bench/pull/local-cache.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
BASE_MIB=${BASE_MIB:-200}
OWN_MIB=${OWN_MIB:-8}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-20m}
[ -x "$CLIENT" ] || { echo "build first: scripts/build.sh (no $CLIENT)" >&2; exit 1; }
for tool in docker-registry nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
. scripts/lib/sample-registry.sh
. bench/lib/common.sh

WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
cleanup() {
  relay_stop
  registry_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

registry_start "$WORK/registry"
echo "registry on $REGISTRY; building two images on a ${BASE_MIB} MiB base (own layers ${OWN_MIB} MiB)..." >&2
random_tar() {  # OUT MIB
  head -c $(($2 * 1048576)) /dev/urandom >"$WORK/part.bin"
  layer_tar "$1" "$WORK/part.bin"
  rm "$WORK/part.bin"
}
random_tar "$WORK/base.tar" "$BASE_MIB"
random_tar "$WORK/own-a.tar" "$OWN_MIB"
random_tar "$WORK/own-b.tar" "$OWN_MIB"
push_image bench/family-a v1 amd64 "$WORK/base.tar" "$WORK/own-a.tar"
push_image bench/family-b v1 amd64 "$WORK/base.tar" "$WORK/own-b.tar"
rm -f "$WORK"/*.tar
relay_start "$WORK/nginx" "$RATE"

# The store as image A's pull leaves it.
"$CLIENT" pull "$RELAY/bench/family-a:v1" -insecure -o "$WORK/a.tar" -cache "$WORK/store-a" >/dev/null 2>&1
rm -f "$WORK/a.tar"
RESULTS="$WORK/results.txt"
: >"$RESULTS"
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round..." >&2
  rm -rf "$WORK/store"
  cp -a "$WORK/store-a" "$WORK/store"
  measure with-store 0 "$CLIENT" pull "$RELAY/bench/family-b:v1" -insecure -o "$WORK/b.tar" -cache "$WORK/store" \
    >>"$RESULTS"
  rm -f "$WORK/b.tar"
  measure without-store 0 "$CLIENT" pull "$RELAY/bench/family-b:v1" -insecure -o "$WORK/b.tar" -cache off >>"$RESULTS"
  size=$(stat -c %s "$WORK/b.tar")
  rm -f "$WORK/b.tar"
done
# What the closing line says came from the store, once more.
rm -rf "$WORK/store"
cp -a "$WORK/store-a" "$WORK/store"
cached=$("$CLIENT" pull "$RELAY/bench/family-b:v1" -insecure -o "$WORK/b.tar" -cache "$WORK/store" 2>&1 |
  sed -n 's/.* fetched now, \(.*\) from local cache).*/\1/p')

python3 - "$RESULTS" "$BASE_MIB" "$OWN_MIB" "$RATE" "$ROUNDS" "$size" "$cached" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, _, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((float(wall), float(cpu), float(rss)))
base, own, rate, rounds, size, cached = sys.argv[2:]
print(f"second image of a family: {base} MiB shared base, {own} MiB own layer, archive {int(size) / 1048576:.1f} MiB;")
print(f"medians of {rounds} rounds through an nginx stream relay at {rate} per connection; store gave {cached}")
print(f"{'run':<16} {'wall s':>8} {'cpu s':>8} {'peak rss MiB':>13}")
med = {}
for name, rs in runs.items():
    med[name] = statistics.median(r[0] for r in rs)
    print(f"{name:<16} {med[name]:>8.2f} {statistics.median(r[1] for r in rs):>8.2f} {max(r[2] for r in rs):>13.1f}")
print(f"speed-up with the store: {med['without-store'] / max(med['with-store'], 1e-9):.1f}x")
PY
