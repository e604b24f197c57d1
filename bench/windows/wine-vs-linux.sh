#!/usr/bin/env bash
# The Windows program under Wine next to the Linux program, pulling the same
# images from one local docker-registry, round by round in turn: a one-layer
# image (BIG_MIB) and a many-layer one (LAYERS x LAYER_MIB), each straight
# from the registry (where the program's own cost shows) and through an nginx
# stream relay that holds every TCP connection to RATE (a distant registry).
# Both run with their defaults (4 streams, 8 MiB chunks). A start-up run
# (-V) shows what Wine adds to every start. Prints wall time, MiB/s, CPU time
# (under Wine the wineserver's too) and peak RSS, medians of the rounds, and
# the Wine/Linux ratios; checks nothing but that every Windows archive equals
# the Linux one. Needs scripts/build.sh and scripts/build-windows.sh.
#
#   BIG_MIB=64 LAYER_MIB=8 LAYERS=4 ROUNDS=1 bench/windows/wine-vs-linux.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
LINUX=$(realpath -m "${BUILD_DIR:-build}")/src/cmd/calvane-client/calvane-client
WINDOWS=$(realpath -m "${WINDOWS_BUILD_DIR:-build-windows}")/calvane-client.exe
BIG_MIB=${BIG_MIB:-512}
LAYER_MIB=${LAYER_MIB:-32}
LAYERS=${LAYERS:-16}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-20m}
[ -x "$LINUX" ] || { echo "build first: scripts/build.sh (no $LINUX)" >&2; exit 1; }
[ -f "$WINDOWS" ] || { echo "build first: scripts/build-windows.sh (no $WINDOWS)" >&2; exit 1; }
for tool in docker-registry nginx curl python3 wine wineserver winepath; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
. scripts/lib/sample-registry.sh
. bench/lib/common.sh

WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
WINESERVER_PID=""
cleanup() {
  if [ -n "$WINESERVER_PID" ]; then
    kill "$WINESERVER_PID" 2>/dev/null || true
    wait "$WINESERVER_PID" 2>/dev/null || true
  fi
  relay_stop
  registry_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

# A prefix of the bench's own, its wineserver kept running in the foreground
# of a child (so its PID is known and its CPU time counted), as a Windows
# system would be running already. No menu entries or file types reach the
# Linux desktop.
export WINEPREFIX=$WORK/wine WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=;mshtml="
mkdir -p "$WINEPREFIX"
wineserver -f -p &
WINESERVER_PID=$!
echo "preparing the Wine prefix..." >&2
wineboot -i >/dev/null 2>&1
# The program's own folders (settings, part files of -o -) stay in the prefix.
wine "$WINDOWS" -V >/dev/null

registry_start "$WORK/registry"
echo "registry on $REGISTRY; building the images (${BIG_MIB} MiB, ${LAYERS} x ${LAYER_MIB} MiB)..." >&2
layers_image bench/big 1 "$BIG_MIB"
layers_image bench/many "$LAYERS" "$LAYER_MIB"
relay_start "$WORK/nginx" "$RATE"

RESULTS="$WORK/results.txt"
: >"$RESULTS"
for image in big many; do
  "$LINUX" pull "$REGISTRY/bench/$image:v1" -insecure -q -o "$WORK/size-$image.tar"
done
WIN_OUT=$(winepath -w "$WORK/windows.tar")

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round: start-up..." >&2
  measure linux/start 0 "$LINUX" -V >>"$RESULTS"
  MEASURE_PID=$WINESERVER_PID measure wine/start 0 wine "$WINDOWS" -V >>"$RESULTS"
  for image in big many; do
    for via in straight relay; do
      host=$REGISTRY
      [ "$via" = relay ] && host=$RELAY
      bytes=$(stat -c %s "$WORK/size-$image.tar")
      echo "round $round: $image ($via)..." >&2
      measure "linux/$image/$via" "$bytes" "$LINUX" pull "$host/bench/$image:v1" -insecure \
        -o "$WORK/linux.tar" >>"$RESULTS"
      MEASURE_PID=$WINESERVER_PID measure "wine/$image/$via" "$bytes" wine "$WINDOWS" pull \
        "$host/bench/$image:v1" -insecure -o "$WIN_OUT" >>"$RESULTS"
      cmp "$WORK/linux.tar" "$WORK/windows.tar" || { echo "the Windows archive differs" >&2; exit 1; }
      rm -f "$WORK/linux.tar" "$WORK/windows.tar"
    done
  done
done

python3 - "$RESULTS" "$ROUNDS" "$RATE" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, size, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((int(size), float(wall), float(cpu), float(rss)))
rounds, rate = sys.argv[2:]
med = {}
for name, rs in runs.items():
    wall = statistics.median(r[1] for r in rs)
    med[name] = {"size": rs[0][0], "wall": wall, "mibs": rs[0][0] / 1048576 / wall if rs[0][0] else 0.0,
                 "cpu": statistics.median(r[2] for r in rs), "rss": max(r[3] for r in rs)}
print(f"medians of {rounds} rounds in turn; relay = nginx stream proxy_download_rate {rate} per connection")
print(f"{'run':<22} {'wall s':>8} {'MiB/s':>8} {'cpu s':>8} {'peak rss MiB':>13}")
for name in sorted(med, key=lambda n: (n.split("/", 1)[1], n)):
    m = med[name]
    print(f"{name:<22} {m['wall']:>8.2f} {m['mibs']:>8.1f} {m['cpu']:>8.2f} {m['rss']:>13.1f}")
print()
print(f"{'wine / linux':<22} {'wall':>8} {'cpu':>8}")
for case in ("start", "big/straight", "big/relay", "many/straight", "many/relay"):
    w, l = med[f"wine/{case}"], med[f"linux/{case}"]
    print(f"{case:<22} {w['wall'] / l['wall']:>8.2f} {w['cpu'] / max(l['cpu'], 1e-3):>8.2f}")
PY
