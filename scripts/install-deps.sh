#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libkainjow-mustache-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl docker-registry skopeo tinyproxy microsocks stunnel4 nginx apache2-utils
  python3 man-db
  libnginx-mod-stream aria2 chromium fonts-wqy-microhei
  clang-16 libfuzzer-16-dev libclang-rt-16-dev clang-tidy-16
)

# The browser tests' node and npm: Debian's only when none is on PATH, since
# a node from another source conflicts with Debian's packages.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
