#!/usr/bin/env bash
# The client's own edges, each next to its peer in one run, alternating
# round by round (medians of the rounds), on images built at run time:
#   small    a 2-layer image of about 21 KB straight from the registry: our
#            wall time against skopeo's (target <= 0.6);
#   rerun    a pull onto the finished archive of the same image through the
#            relay, against a fresh pull through it (target <= 0.15);
#   kill     SIGKILL at 90% of a fresh pull's time through the relay, then
#            the rerun, against the fresh pull; SIGINT at the same moment
#            beside it, which saves everything it has (the floor);
#   save     what one resume save costs on a 16 GiB plan
#            (build/bench/engine/engine_state_save_bench);
#   machine  SHA-256 of one core and one loopback TCP copy, the limits the
#            figures above run into.
# The relay is bench/lib/common.sh's nginx stream relay, every connection
# held to RATE. Needs a build (scripts/build.sh).
#
#   ROUNDS=3 SMALL_REPEAT=5 MID_LAYERS=4 MID_MIB=96 RATE=20m bench/pull/edges.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
SAVE_BENCH="$PWD/$BUILD_DIR/bench/engine/engine_state_save_bench"
ROUNDS=${ROUNDS:-3}
SMALL_REPEAT=${SMALL_REPEAT:-5}
MID_LAYERS=${MID_LAYERS:-4}
MID_MIB=${MID_MIB:-96}
RATE=${RATE:-20m}
[ -x "$CLIENT" ] || { echo "build first: scripts/build.sh (no $CLIENT)" >&2; exit 1; }
for tool in docker-registry skopeo nginx curl python3 openssl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
. scripts/lib/sample-registry.sh
. bench/lib/common.sh

WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
CLIENT_PID=""
cleanup() {
  if [ -n "$CLIENT_PID" ]; then kill -9 "$CLIENT_PID" 2>/dev/null || true; fi
  relay_stop
  registry_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

registry_start "$WORK/registry"
echo "registry on $REGISTRY; building the images..." >&2
head -c 10000 /dev/urandom >"$WORK/a.bin"
head -c 10000 /dev/urandom >"$WORK/b.bin"
layer_tar "$WORK/a.tar" "$WORK/a.bin"
layer_tar "$WORK/b.tar" "$WORK/b.bin"
push_image bench/tiny v1 amd64 "$WORK/a.tar" "$WORK/b.tar"
rm "$WORK"/a.* "$WORK"/b.*
layers_image bench/mid "$MID_LAYERS" "$MID_MIB"
relay_start "$WORK/nginx" "$RATE"

RESULTS="$WORK/results.txt"
: >"$RESULTS"
pull() {  # HOST REPO OUT
  "$CLIENT" pull "$1/$2:v1" -insecure -o "$3"
}
# Archive sizes; the first, a fresh pull through the relay, also warms the
# registry's cache and sets when the first round's signals come.
measure warmup 0 "$CLIENT" pull "$RELAY/bench/mid:v1" -insecure -o "$WORK/size-mid" >"$WORK/fresh.txt"
"$CLIENT" pull "$REGISTRY/bench/tiny:v1" -insecure -o "$WORK/size-tiny" >/dev/null 2>&1
MID_BYTES=$(stat -c %s "$WORK/size-mid")
TINY_BYTES=$(stat -c %s "$WORK/size-tiny")

# Starts a fresh pull through the relay, signals it after SECONDS, waits for
# it to end, and measures the rerun that follows.
interrupted_rerun() {  # NAME SIGNAL SECONDS
  local name=$1 signal=$2 after=$3
  rm -f "$WORK/cut.tar" "$WORK/cut.tar.part" "$WORK/cut.tar.part.state.json"
  "$CLIENT" pull "$RELAY/bench/mid:v1" -insecure -o "$WORK/cut.tar" >/dev/null 2>&1 &
  CLIENT_PID=$!
  sleep "$after"
  kill "-$signal" "$CLIENT_PID" 2>/dev/null || true
  wait "$CLIENT_PID" 2>/dev/null || true
  CLIENT_PID=""
  if [ -f "$WORK/cut.tar" ]; then
    echo "the $name pull ended before its signal; not counted" >&2
    return 0
  fi
  measure "$name" "$MID_BYTES" "$CLIENT" pull "$RELAY/bench/mid:v1" -insecure -o "$WORK/cut.tar" >>"$RESULTS"
}

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round..." >&2
  for _ in $(seq 1 "$SMALL_REPEAT"); do
    rm -f "$WORK/ours.tar" "$WORK/skopeo.tar"
    measure small/ours "$TINY_BYTES" "$CLIENT" pull "$REGISTRY/bench/tiny:v1" -insecure -o "$WORK/ours.tar" >>"$RESULTS"
    measure small/skopeo "$TINY_BYTES" skopeo copy -q --src-tls-verify=false "docker://$REGISTRY/bench/tiny:v1" \
      "docker-archive:$WORK/skopeo.tar" >>"$RESULTS"
  done
  rm -f "$WORK/mid.tar"
  measure mid/fresh "$MID_BYTES" "$CLIENT" pull "$RELAY/bench/mid:v1" -insecure -o "$WORK/mid.tar" >>"$RESULTS"
  measure mid/rerun "$MID_BYTES" "$CLIENT" pull "$RELAY/bench/mid:v1" -insecure -o "$WORK/mid.tar" >>"$RESULTS"
  # 90% of the quickest fresh pull so far, so the pull is still running.
  grep '^mid/fresh ' "$RESULTS" | tail -n 1 >>"$WORK/fresh.txt"
  cut=$(awk 'NR == 1 || $3 < min { min = $3 } END { printf "%.2f", min * 0.9 }' "$WORK/fresh.txt")
  interrupted_rerun mid/after-sigkill KILL "$cut"
  interrupted_rerun mid/after-sigint INT "$cut"
done

# The machine: one core's SHA-256 (OpenSSL's, as the client's) over a file
# in the page cache, and one TCP connection over loopback.
head -c $((1024 * 1048576)) /dev/urandom >"$WORK/hash.bin"
cat "$WORK/hash.bin" >/dev/null
sha_s=$(python3 -c '
import subprocess, sys, time
t = time.monotonic(); subprocess.run(["openssl", "dgst", "-sha256", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
print(f"{time.monotonic() - t:.3f}")' "$WORK/hash.bin")
rm "$WORK/hash.bin"
loop_s=$(python3 - <<'PY'
import socket, threading, time
total = 2 << 30
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
def send():
    c, _ = srv.accept()
    buf = memoryview(bytearray(1 << 20)); left = total
    while left > 0:
        left -= c.send(buf[: min(left, len(buf))])
    c.close()
threading.Thread(target=send, daemon=True).start()
r = socket.create_connection(srv.getsockname())
buf = bytearray(1 << 20); got = 0; t = time.monotonic()
while True:
    n = r.recv_into(buf)
    if n == 0: break
    got += n
print(f"{time.monotonic() - t:.3f}")
PY
)

python3 - "$RESULTS" "$ROUNDS" "$SMALL_REPEAT" "$RATE" "$MID_LAYERS" "$MID_MIB" "$sha_s" "$loop_s" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, size, wall, cpu, rss = line.split()
    runs.setdefault(name, []).append((int(size), float(wall), float(cpu), float(rss)))
rounds, repeat, rate, layers, mib, sha_s, loop_s = sys.argv[2:]
med = {n: {"size": rs[0][0], "wall": statistics.median(r[1] for r in rs), "cpu": statistics.median(r[2] for r in rs),
           "rss": max(r[3] for r in rs), "n": len(rs)} for n, rs in runs.items()}
nan = {"wall": float("nan")}
print(f"medians of {rounds} alternating rounds ({repeat} small pulls each); relay = nginx stream "
      f"proxy_download_rate {rate} per connection; mid image = {layers} x {mib} MiB")
print(f"{'run':<22} {'n':>3} {'wall s':>8} {'cpu s':>8} {'peak rss MiB':>13}")
for name, m in med.items():
    print(f"{name:<22} {m['n']:>3} {m['wall']:>8.3f} {m['cpu']:>8.3f} {m['rss']:>13.1f}")
print()
def ratio(a, b):
    return med.get(a, nan)["wall"] / max(med.get(b, nan)["wall"], 1e-9)
checks = [
    ("small: wall ours/skopeo", ratio("small/ours", "small/skopeo"), "<= 0.6", lambda r: r <= 0.6),
    ("rerun onto the same archive / fresh pull", ratio("mid/rerun", "mid/fresh"), "<= 0.15", lambda r: r <= 0.15),
    ("rerun after SIGKILL at 90% / fresh pull", ratio("mid/after-sigkill", "mid/fresh"), "about 0.1", None),
    ("rerun after SIGINT at 90% / fresh pull", ratio("mid/after-sigint", "mid/fresh"), "(floor)", None),
]
for label, value, target, ok in checks:
    verdict = "" if ok is None else ("ok" if ok(value) else "MISSED")
    print(f"{label:<44} {value:>8.3f}  target {target:<10} {verdict}")
print()
print(f"machine: SHA-256 one core {1.0 / float(sha_s):.2f} GiB/s; one loopback TCP copy {2.0 / float(loop_s):.2f} GiB/s")
PY
echo
if [ -x "$SAVE_BENCH" ]; then "$SAVE_BENCH" "$WORK"; else echo "(no $SAVE_BENCH: the save figures need a build)"; fi
