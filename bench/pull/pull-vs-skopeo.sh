#!/usr/bin/env bash
# Times our pull next to `skopeo copy docker://... docker-archive:...` in one
# run against the same local registry: a single-layer image (1 GiB) and a
# many-layer image (16 x 64 MiB), each straight from the registry and through
# an nginx front that holds every connection to 20 MiB/s (limit_rate, which
# only takes effect with proxy buffering on). Prints wall time, CPU time and
# peak RSS of each run, and the ratios. Needs a build (scripts/build.sh).
#
# nginx's limit_rate is per request and grants each request one second's
# worth at once, so ranges shorter than the rate pass unthrottled. A third
# run therefore goes through nginx's stream proxy with proxy_download_rate,
# which holds the TCP connection itself to the rate across all requests.
#
# Sizes and the front's rate can be changed for a quick run:
#   BIG_MIB=64 LAYER_MIB=8 LAYERS=4 RATE=20m bench/pull/pull-vs-skopeo.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
BIG_MIB=${BIG_MIB:-1024}
LAYER_MIB=${LAYER_MIB:-64}
LAYERS=${LAYERS:-16}
RATE=${RATE:-20m}
[ -x "$CLIENT" ] || { echo "build first: scripts/build.sh (no $CLIENT)" >&2; exit 1; }
for tool in docker-registry skopeo nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
. scripts/lib/sample-registry.sh

WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  registry_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

registry_start "$WORK/registry"
echo "registry on $REGISTRY; building the images (${BIG_MIB} MiB, ${LAYERS} x ${LAYER_MIB} MiB)..." >&2
head -c $((BIG_MIB * 1048576)) /dev/urandom >"$WORK/big.bin"
layer_tar "$WORK/big.tar" "$WORK/big.bin"
rm "$WORK/big.bin"
push_image bench/big v1 amd64 "$WORK/big.tar"
rm "$WORK/big.tar"
many=()
for i in $(seq 1 "$LAYERS"); do
  head -c $((LAYER_MIB * 1048576)) /dev/urandom >"$WORK/part$i.bin"
  layer_tar "$WORK/layer$i.tar" "$WORK/part$i.bin"
  rm "$WORK/part$i.bin"
  many+=("$WORK/layer$i.tar")
done
push_image bench/many v1 amd64 "${many[@]}"
rm "${many[@]}"

# The rate-limited front. Buffering must stay on for limit_rate to act.
FRONT="127.0.0.1:$(free_port)"
TCPFRONT="127.0.0.1:$(free_port)"
STREAM_MODULE=/usr/lib/nginx/modules/ngx_stream_module.so
stream_conf=""
if [ -f "$STREAM_MODULE" ]; then
  stream_conf="stream { server { listen $TCPFRONT; proxy_pass $REGISTRY; proxy_download_rate $RATE; } }"
else
  echo "no $STREAM_MODULE (libnginx-mod-stream): skipping the per-connection front" >&2
  TCPFRONT=""
fi
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
$([ -n "$TCPFRONT" ] && echo "load_module $STREAM_MODULE;")
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen $FRONT;
    location / {
      proxy_pass http://$REGISTRY;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering on;
      proxy_max_temp_file_size 0;
      limit_rate $RATE;
    }
  }
}
$stream_conf
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
NGINX_PID=$!
for _ in $(seq 1 50); do curl -fsS "http://$FRONT/v2/" >/dev/null 2>&1 && break; sleep 0.1; done

# measure NAME CMD...: wall s, CPU s (user+sys) and peak RSS MiB of one run.
measure() {
  local name=$1
  shift
  python3 - "$name" "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
proc = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
if proc.returncode != 0:
    sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
    sys.exit(f"{sys.argv[1]} failed with {proc.returncode}")
print(f"{sys.argv[1]} {wall:.2f} {ru.ru_utime + ru.ru_stime:.2f} {ru.ru_maxrss / 1024:.1f}")
PY
}

RESULTS="$WORK/results.txt"
: >"$RESULTS"
for image in big many; do
  vias="straight front"
  [ -n "$TCPFRONT" ] && vias="$vias tcpfront"
  for via in $vias; do
    host=$REGISTRY
    [ "$via" = front ] && host=$FRONT
    [ "$via" = tcpfront ] && host=$TCPFRONT
    echo "pulling $image ($via)..." >&2
    measure "ours/$image/$via" "$CLIENT" pull "$host/bench/$image:v1" -insecure -o "$WORK/ours.tar" >>"$RESULTS"
    rm -f "$WORK/ours.tar"
    measure "skopeo/$image/$via" skopeo copy -q --src-tls-verify=false "docker://$host/bench/$image:v1" \
      "docker-archive:$WORK/skopeo.tar" >>"$RESULTS"
    rm -f "$WORK/skopeo.tar"
  done
done

python3 - "$RESULTS" "$BIG_MIB" "$LAYERS" "$LAYER_MIB" "$RATE" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, wall, cpu, rss = line.split()
    rows[name] = (float(wall), float(cpu), float(rss))
big, layers, layer, rate = sys.argv[2:]
sizes = {"big": f"{big} MiB, 1 layer", "many": f"{layers} x {layer} MiB"}
print(f"{'run':<24} {'wall s':>8} {'cpu s':>8} {'rss MiB':>8}")
for name, (wall, cpu, rss) in rows.items():
    print(f"{name:<24} {wall:>8.2f} {cpu:>8.2f} {rss:>8.1f}")
print()
for image in ("big", "many"):
    for via, what in (("straight", "straight"), ("front", f"nginx limit_rate {rate}"),
                      ("tcpfront", f"nginx stream proxy_download_rate {rate}/conn")):
        if f"ours/{image}/{via}" not in rows:
            continue
        o, s = rows[f"ours/{image}/{via}"], rows[f"skopeo/{image}/{via}"]
        label = f"{image} ({sizes[image]}), {what}"
        print(f"{label}: wall ours/skopeo {o[0] / s[0]:.2f}x, throughput ours/skopeo {s[0] / o[0]:.2f}x, "
              f"cpu ours/skopeo {o[1] / max(s[1], 0.01):.2f}x, peak RSS ours {o[2]:.1f} MiB")
PY
