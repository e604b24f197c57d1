#!/usr/bin/env bash
# What a stream costs, in one run against one local registry:
# - slow links: a one-layer image (512 MiB) through an nginx stream relay
#   that holds every TCP connection to 4 MiB/s (proxy_download_rate), our
#   pull with -c 16 next to aria2c -x 16 on the layer's blob URL; CPU seconds
#   per byte are compared, since both are held to the same rate;
# - straight pulls: a one-layer image (1 GiB) from the registry on loopback
#   with -c 4, -c 16 and -c 64: more streams must not cost more wall time,
#   and CPU and peak RSS show what each stream adds.
# The tools alternate round by round; figures are medians of the rounds
# (peak RSS the largest). Needs a build (scripts/build.sh).
#
# For a quick run:  SLOW_MIB=64 BIG_MIB=128 ROUNDS=1 bench/pull/streams.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
SLOW_MIB=${SLOW_MIB:-512}
BIG_MIB=${BIG_MIB:-1024}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-4m}
STREAMS=${STREAMS:-"4 16 64"}
. scripts/lib/sample-registry.sh
. bench/lib/common.sh
bench_begin "$CLIENT" docker-registry aria2c nginx curl python3
echo "registry on $REGISTRY; building the images (${SLOW_MIB} MiB, ${BIG_MIB} MiB)..." >&2
one_layer_image slow "$SLOW_MIB"
SLOW_BLOB=$BLOB_DIGEST
one_layer_image big "$BIG_MIB"
relay_start "$WORK/nginx" "$RATE"

RESULTS="$WORK/results.txt"
: >"$RESULTS"
for image in slow big; do
  "$CLIENT" pull "$REGISTRY/bench/$image:v1" -insecure -o "$WORK/size-$image" >/dev/null 2>&1
done
blob_bytes=$(curl -fsSI "http://$REGISTRY/v2/bench/slow/blobs/sha256:$SLOW_BLOB" | tr -d '\r' |
  sed -n 's/^[Cc]ontent-[Ll]ength: //p')
ours() {  # LABEL IMAGE HOST ARGS...
  local label=$1 image=$2 host=$3
  shift 3
  measure "$label" "$(stat -c %s "$WORK/size-$image")" "$CLIENT" pull "$host/bench/$image:v1" -insecure \
    -o "$WORK/ours.tar" "$@" >>"$RESULTS"
  rm -f "$WORK/ours.tar"
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round: relay ${RATE}/connection, ${SLOW_MIB} MiB..." >&2
  ours ours-c16/relay slow "$RELAY" -c 16
  measure aria2c-x16/relay "$blob_bytes" aria2c -q -x 16 -s 16 -k 8M --min-split-size=8M \
    --allow-overwrite=true --auto-file-renaming=false --file-allocation=none -d "$WORK" -o aria.bin \
    "http://$RELAY/v2/bench/slow/blobs/sha256:$SLOW_BLOB" >>"$RESULTS"
  rm -f "$WORK/aria.bin"
  echo "round $round: straight, ${BIG_MIB} MiB, -c $STREAMS..." >&2
  for c in $STREAMS; do
    ours "ours-c$c/straight" big "$REGISTRY" -c "$c"
  done
done

python3 - "$RESULTS" "$RATE" "$ROUNDS" "$STREAMS" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, size, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((int(size), float(wall), float(cpu), float(rss)))
rate, rounds, streams = sys.argv[2], sys.argv[3], sys.argv[4].split()
med = {}
for name, rs in runs.items():
    size = rs[0][0]
    wall = statistics.median(r[1] for r in rs)
    cpu = statistics.median(r[2] for r in rs)
    med[name] = {"size": size, "wall": wall, "mibs": size / 1048576 / wall, "cpu": cpu,
                 "cpu_gib": cpu / (size / 1073741824), "rss": max(r[3] for r in rs)}
print(f"medians of {rounds} alternating rounds; relay = nginx stream proxy_download_rate {rate} per connection")
print(f"{'run':<22} {'wall s':>8} {'MiB/s':>8} {'cpu s':>8} {'cpu s/GiB':>10} {'peak rss MiB':>13}")
for name, m in med.items():
    print(f"{name:<22} {m['wall']:>8.2f} {m['mibs']:>8.1f} {m['cpu']:>8.2f} {m['cpu_gib']:>10.2f} {m['rss']:>13.1f}")
print()
checks = []
r = med["ours-c16/relay"]["cpu_gib"] / max(med["aria2c-x16/relay"]["cpu_gib"], 1e-9)
checks.append(("relay, 16 streams: CPU per byte ours/aria2c", r, "<= 1.3", r <= 1.3))
base = med[f"ours-c{streams[0]}/straight"]
for c in streams[1:]:
    m = med[f"ours-c{c}/straight"]
    r = m["wall"] / base["wall"]
    checks.append((f"straight: wall -c {c} / -c {streams[0]}", r, "<= 1.0", r <= 1.0))
    r = m["cpu"] / base["cpu"]
    checks.append((f"straight: cpu -c {c} / -c {streams[0]}", r, "(shown)", True))
    per = (m["rss"] - base["rss"]) / (int(c) - int(streams[0]))
    checks.append((f"straight: RSS per extra stream, -c {c} (MiB)", per, "(shown)", True))
for label, value, target, ok in checks:
    print(f"{label:<48} {value:>8.2f}  target {target:<8} {'ok' if ok else 'MISSED'}")
PY
