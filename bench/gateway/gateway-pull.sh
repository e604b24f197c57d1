#!/usr/bin/env bash
# A pull through calvane-gateway next to the client's own pull, from one
# local docker-registry behind an nginx stream relay that holds every TCP
# connection to RATE (proxy_download_rate), so the registry looks like a
# distant one. Each round:
#   direct  - the client alone (-url=), through the relay
#   cold    - through the gateway alone, its cache empty (the gateway reads
#             the registry through the relay)
#   cached  - the same gateway again, its blobs now on disk
#   both    - the client's default with a gateway: a new gateway (cold) and
#             the registry as two sources; the gateway's share is printed,
#             and what it read from the registry for what it served
# The client's own layer cache is off (bench/lib/common.sh), so every pull goes
# to the network.
# The client runs with its defaults (4 streams, 8 MiB chunks). Prints wall
# time, MiB/s, the client's CPU time and peak RSS, and the gateway's peak RSS
# during each pull (VmHWM of /proc/PID/status, reset before the pull through
# /proc/PID/clear_refs, so root or the gateway's own user); medians of the
# rounds. Checks nothing but that every archive equals the direct one.
# Needs a build (scripts/build.sh).
#
#   LAYER_MIB=16 LAYERS=2 ROUNDS=1 RATE=20m bench/gateway/gateway-pull.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
GATEWAY="$PWD/$BUILD_DIR/src/cmd/calvane-gateway/calvane-gateway"
LAYER_MIB=${LAYER_MIB:-64}
LAYERS=${LAYERS:-4}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-20m}
for b in "$CLIENT" "$GATEWAY"; do
  [ -x "$b" ] || { echo "build first: scripts/build.sh (no $b)" >&2; exit 1; }
done
for tool in docker-registry nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
. scripts/lib/sample-registry.sh
. bench/lib/common.sh

WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
GW_PID=""
gateway_stop() {
  if [ -n "$GW_PID" ]; then
    kill "$GW_PID" 2>/dev/null || true
    wait "$GW_PID" 2>/dev/null || true
    GW_PID=""
  fi
}
cleanup() {
  gateway_stop
  relay_stop
  registry_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

registry_start "$WORK/registry"
echo "registry on $REGISTRY; pushing $LAYERS layers of $LAYER_MIB MiB..." >&2
layers_image bench/app "$LAYERS" "$LAYER_MIB"
relay_start "$WORK/nginx" "$RATE"
IMAGE="$RELAY/bench/app:v1"

GW_USER=bench
GW_PASSWORD="bench-$RANDOM$RANDOM"
printf '%s\n' "$GW_PASSWORD" | "$GATEWAY" adduser "$WORK/users" "$GW_USER" 2>/dev/null

# gateway_start N: a gateway with an empty cache; sets GW_PID and GW_URL.
gateway_start() {
  local log="$WORK/gateway-$1.log"
  "$GATEWAY" -listen 127.0.0.1:0 -users "$WORK/users" -cache "$WORK/cache-$1" -insecure -registries "$RELAY" 2>"$log" &
  GW_PID=$!
  GW_URL=""
  for _ in $(seq 1 100); do
    GW_URL=$(sed -n 's/.*listening on \(http:\/\/[0-9.:]*\) .*/\1/p' "$log")
    [ -n "$GW_URL" ] && return 0
    sleep 0.1
  done
  cat "$log" >&2
  return 1
}

export HOME="$WORK/home" XDG_CACHE_HOME="$WORK/home/.cache" XDG_CONFIG_HOME="$WORK/home/.config"
mkdir -p "$HOME"

# pull NAME ARGS...: one line "NAME BYTES wall-s cpu-s client-rss-MiB gateway-rss-MiB"
# in RESULTS; every archive but the direct one is compared with it and removed.
RESULTS="$WORK/results.txt"
: >"$RESULTS"
pull() {
  local name=$1
  shift
  local gw_rss=0 line
  if [ -n "$GW_PID" ]; then echo 5 >"/proc/$GW_PID/clear_refs"; fi
  line=$(measure "$name" 0 "$CLIENT" pull "$IMAGE" -insecure -o "$WORK/$name.tar" "$@")
  if [ -n "$GW_PID" ]; then gw_rss=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$GW_PID/status"); fi
  if [ "$name" != direct ] && ! cmp -s "$WORK/direct.tar" "$WORK/$name.tar"; then
    echo "$name: the archive differs from the direct pull" >&2
    exit 1
  fi
  local bytes
  bytes=$(stat -c %s "$WORK/$name.tar")
  [ "$name" = direct ] || rm -f "$WORK/$name.tar"
  read -r label _ wall cpu rss <<<"$line"
  echo "$label $bytes $wall $cpu $rss $gw_rss" >>"$RESULTS"
}

# Through the gateway alone: the client's only route is a proxy on a closed
# port that everything but localhost must take, and the gateway is named
# localhost, so the registry is out of the client's reach (the gateway itself
# reads it directly).
DEAD_PROXY="http://127.0.0.1:$(free_port)"
gateway_only() { (export HTTP_PROXY="$DEAD_PROXY" NO_PROXY=localhost && "$@"); }

# gateway_served N: the bytes of each session of gateway N (one line per
# pull, in order), then what it read from the registry.
gateway_served() {
  local log="$WORK/gateway-$1.log"
  echo "$(sed -n 's/.* completed .* bytes=\([0-9]*\) .*/\1/p' "$log" | tr '\n' ' ')" \
    "$(sed -n 's/.*fetched \([0-9]*\) bytes from registries.*/\1/p' "$log")"
}

SHARES="$WORK/shares.txt"
: >"$SHARES"
# conns: the relay's closed connections so far (nginx logs one as it closes).
conns() { wc -l <"$WORK/nginx/connections.log" 2>/dev/null || echo 0; }
CONNS="$WORK/conns.txt"
: >"$CONNS"
login=(-user "$GW_USER" -password "$GW_PASSWORD")
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round: direct..." >&2
  rm -f "$WORK/direct.tar"
  c0=$(conns)
  pull direct -url=
  c1=$(conns)
  gateway_start "only-$round"
  for name in cold cached; do
    echo "round $round: $name..." >&2
    gateway_only pull "$name" -url "${GW_URL/127.0.0.1/localhost}" "${login[@]}"
  done
  gateway_stop
  echo "$((c1 - c0)) $(($(conns) - c1))" >>"$CONNS"
  echo "only $(gateway_served "only-$round")" >>"$SHARES"
  echo "round $round: both..." >&2
  gateway_start "both-$round"
  pull both -url "$GW_URL" "${login[@]}"
  gateway_stop
  echo "both $(gateway_served "both-$round")" >>"$SHARES"
done

python3 - "$RESULTS" "$SHARES" "$LAYERS" "$LAYER_MIB" "$RATE" "$ROUNDS" "$CONNS" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, size, wall, cpu, rss, gw = line.split()
    runs.setdefault(name, []).append((int(size), float(wall), float(cpu), float(rss), float(gw)))
layers, layer, rate, rounds, conns = sys.argv[3:]
size = runs["direct"][0][0]
print(f"image: {layers} layers x {layer} MiB, archive {size / 1048576:.1f} MiB; relay = nginx stream "
      f"proxy_download_rate {rate} per connection; medians of {rounds} rounds (peak RSS: the largest)")
print("direct: the client alone; cold/cached: through the gateway alone, its cache empty, then full;")
print("both: the client's default with a gateway (cold) and the registry as two sources")
print(f"{'pull':<8} {'wall s':>8} {'MiB/s':>8} {'client cpu s':>13} {'client rss MiB':>15} {'gateway peak rss MiB':>21}")
for name in ("direct", "cold", "cached", "both"):
    rs = runs[name]
    wall = statistics.median(r[1] for r in rs)
    gw = "-" if name == "direct" else f"{max(r[4] for r in rs):.1f}"
    print(f"{name:<8} {wall:>8.2f} {size / 1048576 / wall:>8.1f} {statistics.median(r[2] for r in rs):>13.2f} "
          f"{max(r[3] for r in rs):>15.1f} {gw:>21}")
print()
med = {name: statistics.median(r[1] for r in rs) for name, rs in runs.items()}
print(f"cold / direct wall: {med['cold'] / med['direct']:.2f}x (target: at most 1.00x)")
cs = [tuple(map(int, l.split())) for l in open(conns) if l.strip()]
if cs:
    # nginx lets a new connection have about a second's worth at once, so
    # many short connections beat the rate more than a few long ones.
    print(f"connections through the relay: direct {statistics.median(c[0] for c in cs):.0f}, "
          f"the gateway cold and cached {statistics.median(c[1] for c in cs):.0f} (medians)")
ratios = []
for line in open(sys.argv[2]):
    kind, *nums = line.split()
    if kind == "both" and len(nums) == 2 and int(nums[0]) > 0:
        ratios.append(int(nums[1]) / int(nums[0]))
if ratios:
    print(f"both: registry bytes read / bytes served by the gateway: {statistics.median(ratios):.3f}x median, "
          f"{max(ratios):.3f}x most (target: at most 1.10x)")
print()
for line in open(sys.argv[2]):
    kind, *nums = line.split()
    nums = list(map(int, nums))
    fetched = nums[-1] / 1048576
    if kind == "only" and len(nums) == 3:
        print(f"gateway alone: served {nums[0] / size:.0%} and {nums[1] / size:.0%} of the archive, "
              f"read {fetched:.1f} MiB from the registry")
    elif kind == "both" and len(nums) == 2:
        print(f"gateway and registry: the gateway served {nums[0] / size:.0%}, read {fetched:.1f} MiB from the registry")
PY
