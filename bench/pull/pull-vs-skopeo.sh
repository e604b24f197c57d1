#!/usr/bin/env bash
# Times our pull next to `skopeo copy docker://... docker-archive:...` and
# aria2c in one run against the same local registry, alternating the tools
# round by round: a single-layer image (1 GiB) and a many-layer image
# (16 x 64 MiB), each straight from the registry and through an nginx stream
# relay that holds every TCP connection to 20 MiB/s (proxy_download_rate).
# Our pull runs with its default 4 streams and with -c 16; aria2c fetches the
# one-layer image's blob URL with 16 connections and 8 MiB pieces. Prints
# wall time, MiB/s, CPU time and peak RSS (medians of the rounds) and the
# ratios against the targets. Needs a build (scripts/build.sh). The relay
# is bench/lib/common.sh's.
#
# Sizes, rounds and the relay's rate can be changed for a quick run:
#   BIG_MIB=64 LAYER_MIB=8 LAYERS=4 ROUNDS=1 RATE=20m bench/pull/pull-vs-skopeo.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
BIG_MIB=${BIG_MIB:-1024}
LAYER_MIB=${LAYER_MIB:-64}
LAYERS=${LAYERS:-16}
SMALL_MIB=${SMALL_MIB:-256}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-20m}
. scripts/lib/sample-registry.sh
. bench/lib/common.sh
bench_begin "$CLIENT" docker-registry skopeo aria2c nginx curl python3
echo "registry on $REGISTRY; building the images (${BIG_MIB} MiB, ${LAYERS} x ${LAYER_MIB} MiB, ${SMALL_MIB} MiB)..." >&2
one_layer_image big "$BIG_MIB"
BIG_BLOB=$BLOB_DIGEST
one_layer_image small "$SMALL_MIB"
layers_image bench/many "$LAYERS" "$LAYER_MIB"

# The per-connection relay.
relay_start "$WORK/nginx" "$RATE"

RESULTS="$WORK/results.txt"
: >"$RESULTS"
run_ours() {  # IMAGE VIA HOST LABEL ARGS...
  local image=$1 via=$2 host=$3 label=$4
  shift 4
  measure "$label/$image/$via" "$(stat -c %s "$WORK/size-$image")" "$CLIENT" pull "$host/bench/$image:v1" -insecure \
    -o "$WORK/ours.tar" "$@" >>"$RESULTS"
  rm -f "$WORK/ours.tar"
}
# Archive sizes, for MiB/s: one pull of each image.
for image in big many small; do
  "$CLIENT" pull "$REGISTRY/bench/$image:v1" -insecure -o "$WORK/size-$image" >/dev/null 2>&1
done
blob_bytes=$(curl -fsSI "http://$REGISTRY/v2/bench/big/blobs/sha256:$BIG_BLOB" | tr -d '\r' |
  sed -n 's/^[Cc]ontent-[Ll]ength: //p')

for round in $(seq 1 "$ROUNDS"); do
  for image in big many; do
    for via in straight relay; do
      host=$REGISTRY
      [ "$via" = relay ] && host=$RELAY
      echo "round $round: $image ($via)..." >&2
      run_ours "$image" "$via" "$host" ours
      run_ours "$image" "$via" "$host" ours-c16 -c 16
      measure "skopeo/$image/$via" "$(stat -c %s "$WORK/size-$image")" skopeo copy -q --src-tls-verify=false \
        "docker://$host/bench/$image:v1" "docker-archive:$WORK/skopeo.tar" >>"$RESULTS"
      rm -f "$WORK/skopeo.tar"
      if [ "$image" = big ]; then
        measure "aria2c/$image/$via" "$blob_bytes" aria2c -q -x 16 -s 16 -k 8M --min-split-size=8M \
          --allow-overwrite=true --auto-file-renaming=false --file-allocation=none -d "$WORK" -o aria.bin \
          "http://$host/v2/bench/big/blobs/sha256:$BIG_BLOB" >>"$RESULTS"
        rm -f "$WORK/aria.bin"
      fi
    done
  done
done
# Peak memory must not grow with the image: a smaller one-layer image (still
# more chunks than streams) too.
run_ours small straight "$REGISTRY" ours-c16 -c 16

python3 - "$RESULTS" "$BIG_MIB" "$LAYERS" "$LAYER_MIB" "$RATE" "$ROUNDS" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, size, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((int(size), float(wall), float(cpu), float(rss)))
big, layers, layer, rate, rounds = sys.argv[2:]
med = {}
for name, rs in runs.items():
    size = rs[0][0]
    wall = statistics.median(r[1] for r in rs)
    med[name] = {"size": size, "wall": wall, "mibs": size / 1048576 / wall,
                 "cpu": statistics.median(r[2] for r in rs), "rss": max(r[3] for r in rs), "n": len(rs)}
print(f"medians of {rounds} alternating rounds; relay = nginx stream proxy_download_rate {rate} per connection")
print(f"{'run':<26} {'wall s':>8} {'MiB/s':>8} {'cpu s':>8} {'peak rss MiB':>13}")
for name, m in med.items():
    print(f"{name:<26} {m['wall']:>8.2f} {m['mibs']:>8.1f} {m['cpu']:>8.2f} {m['rss']:>13.1f}")
print()
def ratio(a, b, key):
    return med[a][key] / max(med[b][key], 1e-9)
checks = []
for image, limit in (("big", 0.40), ("many", 0.30)):
    r = ratio(f"ours/{image}/straight", f"skopeo/{image}/straight", "wall")
    checks.append((f"straight {image}: wall ours/skopeo", r, f"<= {limit}", r <= limit))
for image in ("big", "many"):
    r = ratio(f"ours/{image}/relay", f"skopeo/{image}/relay", "mibs")
    checks.append((f"relay {image}, 4 streams: MiB/s ours/skopeo", r, ">= 3.6", r >= 3.6))
r = ratio("ours-c16/big/relay", "aria2c/big/relay", "mibs")
checks.append(("relay big, -c 16: MiB/s ours/aria2c", r, ">= 1.0", r >= 1.0))
for image in ("big", "many"):
    for via in ("straight", "relay"):
        r = ratio(f"ours/{image}/{via}", f"skopeo/{image}/{via}", "cpu")
        checks.append((f"{via} {image}: cpu ours/skopeo", r, "<= 0.45", r <= 0.45))
rss = max(m["rss"] for n, m in med.items() if n.startswith("ours-c16/"))
checks.append(("peak RSS with -c 16 (MiB)", rss, "<= 48", rss <= 48))
growth = med["ours-c16/big/straight"]["rss"] - med["ours-c16/small/straight"]["rss"]
checks.append(("peak RSS -c 16, 1 GiB minus smaller image (MiB)", growth, "<= 4", growth <= 4))
for label, value, target, ok in checks:
    print(f"{label:<48} {value:>8.2f}  target {target:<8} {'ok' if ok else 'MISSED'}")
PY
