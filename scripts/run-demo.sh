#!/usr/bin/env bash
# The main job on a fresh machine, without internet: installs what is missing,
# builds, starts Debian's docker-registry on a free loopback port in a
# temporary folder, pushes a small generated image into it, pulls that image
# with calvane-client into a Docker image archive, checks the archive with
# skopeo and shows how to load it. The registry is stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DCALVANE_BUILD_TESTS=OFF -DCALVANE_BUILD_BENCH=OFF
BUILD_DIR=${BUILD_DIR:-build}
CLIENT="$PWD/$BUILD_DIR/src/cmd/calvane-client/calvane-client"
OUT_DIR="$PWD/$BUILD_DIR/demo"
OUT="$OUT_DIR/sample.tar"
mkdir -p "$OUT_DIR"

WORK=$(mktemp -d)
REGISTRY_PID=""
cleanup() {
  if [ -n "$REGISTRY_PID" ]; then
    kill "$REGISTRY_PID" 2>/dev/null || true
    wait "$REGISTRY_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
REGISTRY="127.0.0.1:$PORT"
cat >"$WORK/config.yml" <<EOF
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $WORK/storage
http:
  addr: $REGISTRY
EOF
docker-registry serve "$WORK/config.yml" >"$WORK/registry.log" 2>&1 &
REGISTRY_PID=$!
for _ in $(seq 1 100); do
  if curl -fsS "http://$REGISTRY/v2/" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
curl -fsS "http://$REGISTRY/v2/" >/dev/null || { cat "$WORK/registry.log" >&2; exit 1; }
echo "registry: docker-registry on $REGISTRY (pid $REGISTRY_PID)" >&2

# A two-layer sample image: a text file, then 12 MiB of random data, so the
# pull fetches several 8 MiB chunks in parallel.
mkdir -p "$WORK/l1/etc" "$WORK/l2/data"
echo "hello from the calvane-client demo" >"$WORK/l1/etc/demo.txt"
head -c 12582912 /dev/urandom >"$WORK/l2/data/random.bin"
sha() { sha256sum "$1" | cut -d' ' -f1; }
for l in l1 l2; do
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$WORK/$l" -cf "$WORK/$l.tar" .
  gzip -n -c "$WORK/$l.tar" >"$WORK/$l.tar.gz"
done
printf '{"architecture":"amd64","os":"linux","config":{"Cmd":["cat","/etc/demo.txt"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s","sha256:%s"]}}' \
  "$(sha "$WORK/l1.tar")" "$(sha "$WORK/l2.tar")" >"$WORK/config.json"
desc() { echo "{\"mediaType\":\"$1\",\"digest\":\"sha256:$(sha "$2")\",\"size\":$(stat -c %s "$2")}"; }
cat >"$WORK/manifest.json" <<EOF
{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":$(desc application/vnd.oci.image.config.v1+json "$WORK/config.json"),"layers":[$(desc application/vnd.oci.image.layer.v1.tar+gzip "$WORK/l1.tar.gz"),$(desc application/vnd.oci.image.layer.v1.tar+gzip "$WORK/l2.tar.gz")]}
EOF

push_blob() {
  local location
  location=$(curl -fsS -X POST -D - -o /dev/null "http://$REGISTRY/v2/demo/sample/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  case "$location" in /*) location="http://$REGISTRY$location" ;; esac
  case "$location" in *\?*) location="$location&" ;; *) location="$location?" ;; esac
  curl -fsS -X PUT -H "Content-Type: application/octet-stream" --data-binary "@$1" \
    "${location}digest=sha256:$(sha "$1")" -o /dev/null
}
for f in config.json l1.tar.gz l2.tar.gz; do push_blob "$WORK/$f"; done
curl -fsS -X PUT -H "Content-Type: application/vnd.oci.image.manifest.v1+json" \
  --data-binary "@$WORK/manifest.json" "http://$REGISTRY/v2/demo/sample/manifests/v1" -o /dev/null
echo "pushed demo/sample:v1" >&2

# The registry speaks plain HTTP, hence -insecure. A leftover archive from an
# earlier demo is replaced.
"$CLIENT" pull "$REGISTRY/demo/sample:v1" -insecure -o "$OUT"

echo "checking the archive with skopeo:" >&2
skopeo inspect "docker-archive:$OUT" >"$WORK/inspect.json"
python3 - "$WORK/inspect.json" "sha256:$(sha "$WORK/l1.tar")" "sha256:$(sha "$WORK/l2.tar")" <<'EOF'
import json, sys
info = json.load(open(sys.argv[1]))
assert info["Layers"] == sys.argv[2:], (info["Layers"], sys.argv[2:])
print(f"  {info['Os']}/{info['Architecture']}, layers {', '.join(l[:19] for l in info['Layers'])}", file=sys.stderr)
EOF
echo "archive: $OUT" >&2
echo "load it into Docker with: docker load -i $OUT" >&2
