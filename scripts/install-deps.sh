#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: apt-get runs only when something is missing. With --windows,
# only the packages of the Windows cross build and its tests under Wine.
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

WINDOWS_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  dpkg-dev cmake ninja-build perl make python3 wine wine64 nsis zip
  googletest nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libkainjow-mustache-dev libssl-dev libcurl4-openssl-dev
)
if [ "${1:-}" = --windows ]; then
  PACKAGES=("${WINDOWS_PACKAGES[@]}")
fi

# The browser tests' node and npm: Debian's only when none is on PATH, since
# a node from another source conflicts with Debian's packages.
if [ "${1:-}" != --windows ]; then
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
  command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
fi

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
