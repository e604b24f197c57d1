#!/usr/bin/env bash
# The main job on a fresh machine, without internet: installs the build and
# demo packages that are missing, builds, starts Debian's docker-registry on
# a free loopback port in a temporary folder, pushes a small generated image
# into it, pulls that image with calvane-client into a Docker image archive,
# checks the archive with skopeo and shows how to load it. The registry is
# stopped by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build --demo
BUILD_DIR=${BUILD_DIR:-build}
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$PWD/$BUILD_DIR ;; esac
# CALVANE_CLIENT: a program built before, used as it is.
CLIENT=${CALVANE_CLIENT:-}
if [ -z "$CLIENT" ]; then
  BUILD_DIR=$BUILD_DIR scripts/build.sh -DCALVANE_BUILD_TESTS=OFF -DCALVANE_BUILD_BENCH=OFF
  CLIENT="$BUILD_DIR/src/cmd/calvane-client/calvane-client"
fi
OUT_DIR="$BUILD_DIR/demo"
OUT="$OUT_DIR/sample.tar"
mkdir -p "$OUT_DIR"
. scripts/lib/sample-registry.sh

WORK=$(mktemp -d)
cleanup() {
  registry_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

registry_start "$WORK/registry"
echo "registry: docker-registry on $REGISTRY (pid $REGISTRY_PID)" >&2

# A two-layer sample image: a text file, then 12 MiB of random data, so the
# pull fetches several 8 MiB chunks in parallel.
echo "hello from the calvane-client demo" >"$WORK/demo.txt"
head -c 12582912 /dev/urandom >"$WORK/random.bin"
layer_tar "$WORK/l1.tar" "$WORK/demo.txt"
layer_tar "$WORK/l2.tar" "$WORK/random.bin"
gzip -n -k "$WORK/l1.tar" "$WORK/l2.tar"
push_image demo/sample v1 amd64 "$WORK/l1.tar.gz" "$WORK/l2.tar.gz"
echo "pushed demo/sample:v1" >&2

# The registry speaks plain HTTP, hence -insecure. A leftover archive from an
# earlier demo is replaced.
"$CLIENT" pull "$REGISTRY/demo/sample:v1" -insecure -o "$OUT"

echo "checking the archive with skopeo:" >&2
skopeo inspect "docker-archive:$OUT" >"$WORK/inspect.json"
python3 - "$WORK/inspect.json" "sha256:$(sha256_of "$WORK/l1.tar")" "sha256:$(sha256_of "$WORK/l2.tar")" <<'PY'
import json, sys
info = json.load(open(sys.argv[1]))
assert info["Layers"] == sys.argv[2:], (info["Layers"], sys.argv[2:])
print(f"  {info['Os']}/{info['Architecture']}, layers {', '.join(l[:19] for l in info['Layers'])}", file=sys.stderr)
PY
echo "archive: $OUT" >&2
echo "load it into Docker with: docker load -i $OUT" >&2
