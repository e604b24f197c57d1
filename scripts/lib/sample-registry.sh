# Sourced by scripts/run-demo.sh and bench/pull/pull-vs-skopeo.sh: Debian's
# docker-registry on a free loopback port in a folder of the caller's, and
# image pushes with curl over the registry HTTP API (monolithic uploads).

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# registry_start DIR: sets REGISTRY (127.0.0.1:PORT) and REGISTRY_PID.
registry_start() {
  local dir=$1
  REGISTRY="127.0.0.1:$(free_port)"
  mkdir -p "$dir"
  cat >"$dir/config.yml" <<CONFIG
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $dir/storage
http:
  addr: $REGISTRY
CONFIG
  docker-registry serve "$dir/config.yml" >"$dir/registry.log" 2>&1 &
  REGISTRY_PID=$!
  for _ in $(seq 1 600); do
    if curl -fsS "http://$REGISTRY/v2/" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  cat "$dir/registry.log" >&2
  return 1
}

# registry_stop: stops the registry this shell started, by its PID.
registry_stop() {
  if [ -n "${REGISTRY_PID:-}" ]; then
    kill "$REGISTRY_PID" 2>/dev/null || true
    wait "$REGISTRY_PID" 2>/dev/null || true
    REGISTRY_PID=""
  fi
}

# push_blob REPO FILE
push_blob() {
  local location
  location=$(curl -fsS -X POST -D - -o /dev/null "http://$REGISTRY/v2/$1/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  case "$location" in /*) location="http://$REGISTRY$location" ;; esac
  case "$location" in *\?*) location="$location&" ;; *) location="$location?" ;; esac
  # --upload-file streams the blob; --data-binary would hold it in memory.
  curl -fsS -H "Content-Type: application/octet-stream" --upload-file "$2" \
    "${location}digest=sha256:$(sha256_of "$2")" -o /dev/null
}

# push_image REPO TAG ARCH LAYER...: an OCI image whose layers are the given
# files, pushed as they are (*.tar.gz compressed, *.tar plain); the config's
# diff IDs are the digests of the uncompressed tars.
push_image() {
  local repo=$1 tag=$2 arch=$3
  shift 3
  local tmp diff_ids="" layers="" f media diff
  tmp=$(mktemp -d)
  for f in "$@"; do
    case "$f" in
      *.gz) media=application/vnd.oci.image.layer.v1.tar+gzip; diff=$(gzip -dc "$f" | sha256sum | cut -d' ' -f1) ;;
      *) media=application/vnd.oci.image.layer.v1.tar; diff=$(sha256_of "$f") ;;
    esac
    diff_ids="$diff_ids${diff_ids:+,}\"sha256:$diff\""
    layers="$layers${layers:+,}{\"mediaType\":\"$media\",\"digest\":\"sha256:$(sha256_of "$f")\",\"size\":$(stat -c %s "$f")}"
    push_blob "$repo" "$f"
  done
  printf '{"architecture":"%s","os":"linux","config":{},"rootfs":{"type":"layers","diff_ids":[%s]}}' \
    "$arch" "$diff_ids" >"$tmp/config.json"
  push_blob "$repo" "$tmp/config.json"
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' \
    "$(sha256_of "$tmp/config.json")" "$(stat -c %s "$tmp/config.json")" "$layers" >"$tmp/manifest.json"
  curl -fsS -X PUT -H "Content-Type: application/vnd.oci.image.manifest.v1+json" \
    --data-binary "@$tmp/manifest.json" "http://$REGISTRY/v2/$repo/manifests/$tag" -o /dev/null
  rm -rf "$tmp"
}

# layer_tar OUT FILE...: a reproducible tar of the files, named by their base names.
layer_tar() {
  local out=$1
  shift
  local dir
  dir=$(mktemp -d)
  cp "$@" "$dir/"
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$dir" -cf "$out" .
  rm -rf "$dir"
}
