#!/usr/bin/env bash
# Installs the Debian packages of the sets asked for (any number of them):
#   --runtime  what the installed program needs to run
#   --build    the compiler, CMake, Ninja and the -dev libraries
#   --demo     what scripts/run-demo.sh starts and checks with, besides the build
#   --test     everything the tests command needs: all the sets above, the test
#              peers (registry, proxies, TLS, browser), fuzzing, and the
#              Windows cross build with Wine
#   --windows  only the Windows cross build and its tests under Wine
# With no set named it installs everything (--test), so a plain call keeps
# serving the tests. --print lists the packages of the sets and installs
# nothing. Idempotent: apt-get runs only when something is missing.
#
# Services that a newly installed package would start (nginx, tinyproxy,
# docker-registry, ...) are kept from starting during the install and
# disabled afterwards: the tests and the demo start their own instances on
# loopback. Services of packages that were already there are left alone.
set -euo pipefail

RUNTIME=(ca-certificates libc6 libgcc-s1 libstdc++6 libcurl4 libssl3 libfmt9 libcpp-httplib0.11)
# GoogleTest is here as the default build configures the tests too.
BUILD=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libkainjow-mustache-dev
  libgtest-dev libgmock-dev
)
DEMO=(docker-registry skopeo curl python3)
TEST=(
  git libbenchmark-dev
  openssl docker-registry skopeo podman tinyproxy microsocks stunnel4 nginx libnginx-mod-stream apache2-utils
  curl python3 man-db iproute2 aria2 vde2 chromium fonts-wqy-microhei
  clang-16 libfuzzer-16-dev libclang-rt-16-dev clang-tidy-16
)
WINDOWS=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  dpkg-dev cmake ninja-build perl make python3 wine wine64 nsis zip
  googletest nlohmann-json3-dev libcpp-httplib-dev libfmt-dev libkainjow-mustache-dev libssl-dev libcurl4-openssl-dev
)
EVERYTHING=("${RUNTIME[@]}" "${BUILD[@]}" "${DEMO[@]}" "${TEST[@]}" "${WINDOWS[@]}" nodejs npm)

usage() {
  sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
  exit "$1"
}

PACKAGES=()
print=0
for arg in "$@"; do
  case "$arg" in
    --runtime) PACKAGES+=("${RUNTIME[@]}") ;;
    --build) PACKAGES+=("${BUILD[@]}") ;;
    --demo) PACKAGES+=("${DEMO[@]}") ;;
    --test) PACKAGES+=("${EVERYTHING[@]}") ;;
    --windows) PACKAGES+=("${WINDOWS[@]}") ;;
    --print) print=1 ;;
    -h | --help) usage 0 ;;
    *) usage 2 ;;
  esac
done
if ((${#PACKAGES[@]} == 0)); then PACKAGES=("${EVERYTHING[@]}"); fi
# Each name once, in the order first given.
mapfile -t PACKAGES < <(printf '%s\n' "${PACKAGES[@]}" | awk '!seen[$0]++')

if ((print)); then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

# The browser tests' node and npm: Debian's only when none is on PATH, since
# a node from another source conflicts with Debian's packages.
wanted=()
for p in "${PACKAGES[@]}"; do
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  wanted+=("$p")
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
# The system's root; the tests point it at a stand-in system.
R=${CALVANE_DEPS_ROOT:-}
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" { sub(/:.*/, "", $2); print $2 }' | sort -u; }
before=$(installed)

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d before starting a
# service; 101 means "not now". An existing policy is the admin's and stays.
POLICY=$R/usr/sbin/policy-rc.d
own_policy=0
policy_denies=1
if [ -e "$POLICY" ]; then
  rc=0
  "$POLICY" nginx start >/dev/null 2>&1 || rc=$?
  [ "$rc" = 101 ] || policy_denies=0
else
  printf '#!/bin/sh\n# Written by calvane-client scripts/install-deps.sh while it installs.\nexit 101\n' |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  own_policy=1
fi
drop_policy() { if ((own_policy)); then $SUDO rm -f "$POLICY"; fi; }
trap drop_policy EXIT

echo "installing: ${missing[*]}" >&2
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
drop_policy
own_policy=0

# The daemons of the test peers that Debian enables and starts on install.
# System services a set may pull in as well (dbus, timers) are left as
# Debian sets them up.
SERVICES=(nginx tinyproxy docker-registry podman)
new=" $(comm -13 <(printf '%s\n' "$before") <(installed) | tr '\n' ' ') "
systemd_running=0
[ -d "$R/run/systemd/system" ] && systemd_running=1
done_list=()
for s in "${SERVICES[@]}"; do
  for f in "$R"{/usr,}/lib/systemd/system/"$s".{service,socket} "$R/etc/init.d/$s"; do
    [ -e "$f" ] || continue
    owner=$(dpkg-query -S "$f" 2>/dev/null | cut -d: -f1) || continue
    [[ "$new" == *" $owner "* ]] || continue
    unit=$(basename "$f")
    case "$f" in
      "$R"/etc/init.d/*)
        # Without systemd the boot links decide; with it, systemctl below
        # handles the unit of the same name.
        if ((!systemd_running)) && ls "$R"/etc/rc[2-5].d/S??"$s" >/dev/null 2>&1; then
          $SUDO update-rc.d "$s" disable >/dev/null 2>&1 || true
          done_list+=("$s")
        fi
        if ((!systemd_running && !policy_denies)); then
          # Its init script may stop every copy of the program, the tests'
          # own among them, so that is left to the admin.
          echo "$s may have been started by its install (the local policy-rc.d allows it): 'service $s stop' stops it" >&2
        fi
        ;;
      *)
        command -v systemctl >/dev/null 2>&1 || continue
        if ls "$R"/etc/systemd/system/*.wants/"$unit" >/dev/null 2>&1; then
          $SUDO systemctl disable --quiet "$unit" 2>/dev/null || true
          done_list+=("$unit")
        fi
        # By unit: systemd stops the unit's own processes, never another copy
        # of the same program that a test started.
        if ((systemd_running)) && systemctl is-active --quiet "$unit" 2>/dev/null; then
          $SUDO systemctl stop "$unit" || true
          done_list+=("$unit")
        fi
        ;;
    esac
  done
done
if ((${#done_list[@]})); then
  echo "stopped and disabled what the install started: $(printf '%s\n' "${done_list[@]}" | sort -u | tr '\n' ' ')" >&2
fi
