# Sourced by the pull benchmarks (after scripts/lib/sample-registry.sh): an
# image of random layers, a measured run, and an nginx stream relay in front
# of $REGISTRY that holds every TCP connection to a rate
# (proxy_download_rate), so a local registry looks like a distant one.
# nginx's http limit_rate is per request and lets each request have one
# second's worth at once, so 8 MiB ranges would pass unthrottled; the relay
# is therefore the stream module, which throttles the connection itself.

STREAM_MODULE=/usr/lib/nginx/modules/ngx_stream_module.so

# Every pull is measured from its source: the user's local layer store
# would serve all rounds after the first (and would grow meanwhile). A
# script that measures the store passes -cache DIR, which wins.
export CALVANE_CACHE=off

# relay_start DIR RATE: sets RELAY (127.0.0.1:PORT) and NGINX_PID; DIR/connections.log
# gets a line per closed connection.
relay_start() {
  local dir=$1 rate=$2
  [ -f "$STREAM_MODULE" ] || { echo "no $STREAM_MODULE (libnginx-mod-stream, scripts/install-deps.sh)" >&2; return 1; }
  RELAY="127.0.0.1:$(free_port)"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
load_module $STREAM_MODULE;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 512; }
# One line per connection, when it closes: what the benches count routes by.
stream {
  log_format conn '\$bytes_sent \$session_time';
  access_log $dir/connections.log conn;
  server { listen $RELAY; proxy_pass $REGISTRY; proxy_download_rate $rate; }
}
CONF
  nginx -c "$dir/nginx.conf" -p "$dir" -g 'daemon off;' &
  NGINX_PID=$!
  for _ in $(seq 1 50); do curl -fsS "http://$RELAY/v2/" >/dev/null 2>&1 && return 0; sleep 0.1; done
  cat "$dir/error.log" >&2
  return 1
}

# relay_stop: stops the relay this shell started, by its PID.
relay_stop() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
}

# measure NAME BYTES CMD...: runs CMD with its output dropped; one line
# "NAME BYTES wall-s cpu-s peak-rss-MiB" (CPU and RSS of CMD and its children).
# With MEASURE_PID set, the CPU time that process spends meanwhile counts too
# (a server outside CMD's children that does work for it, such as wineserver).
measure() {
  local name=$1 bytes=$2
  shift 2
  MEASURE_PID=${MEASURE_PID:-} python3 - "$name" "$bytes" "$@" <<'PY'
import os, resource, subprocess, sys, time
def other_cpu():
    pid = os.environ["MEASURE_PID"]
    if not pid:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
before = other_cpu()
start = time.monotonic()
proc = subprocess.run(sys.argv[3:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.monotonic() - start
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = ru.ru_utime + ru.ru_stime + other_cpu() - before
if proc.returncode != 0:
    sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
    sys.exit(f"{sys.argv[1]} failed with {proc.returncode}")
print(f"{sys.argv[1]} {sys.argv[2]} {wall:.3f} {cpu:.3f} {ru.ru_maxrss / 1024:.1f}")
PY
}

# layers_image REPO COUNT MIB: pushes REPO:v1, COUNT layers of MIB random MiB each.
layers_image() {
  local repo=$1 count=$2 mib=$3 dir
  dir=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
  local layers=()
  for i in $(seq 1 "$count"); do
    head -c $((mib * 1048576)) /dev/urandom >"$dir/part$i.bin"
    layer_tar "$dir/layer$i.tar" "$dir/part$i.bin"
    rm "$dir/part$i.bin"
    layers+=("$dir/layer$i.tar")
  done
  push_image "$repo" v1 amd64 "${layers[@]}"
  rm -rf "$dir"
}

# one_layer_image REPO MIB: pushes bench/REPO:v1, one layer of MIB random MiB;
# sets BLOB_DIGEST to the layer's digest. Works in $WORK.
one_layer_image() {
  head -c $(($2 * 1048576)) /dev/urandom >"$WORK/$1.bin"
  layer_tar "$WORK/$1.tar" "$WORK/$1.bin"
  rm "$WORK/$1.bin"
  BLOB_DIGEST=$(sha256_of "$WORK/$1.tar")
  push_image "bench/$1" v1 amd64 "$WORK/$1.tar"
  rm "$WORK/$1.tar"
}

# bench_begin CLIENT TOOL...: checks for the build and the tools, then makes
# the work folder $WORK and starts the registry in it; the relay, the
# registry and $WORK go when the shell exits.
bench_begin() {
  local client=$1 tool
  shift
  [ -x "$client" ] || { echo "build first: scripts/build.sh (no $client)" >&2; exit 1; }
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
  WORK=$(mktemp -d -p "${BENCH_TMP:-/tmp}")
  trap 'relay_stop; registry_stop; rm -rf "$WORK"' EXIT
  registry_start "$WORK/registry"
}
