#!/usr/bin/env bash
# install_deps_test.sh SCRIPT CASE: runs scripts/install-deps.sh on a stand-in
# system (a root folder, a dpkg database, and an apt-get, systemctl and
# update-rc.d of its own that act on that folder and write down what they are
# asked) and checks which services it leaves enabled or running. Only the
# plain tools linked below are reachable, never the machine's package or
# service managers.
set -euo pipefail
SCRIPT=$1
CASE=$2
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export R=$T/root DPKG_ADMINDIR=$T/dpkg LOG=$T/log FIX=$T/packages ACTIVE=$T/active
BIN=$T/bin
mkdir -p "$R/usr/sbin" "$R/etc/systemd/system/multi-user.target.wants" "$DPKG_ADMINDIR/info" "$DPKG_ADMINDIR/updates" \
  "$FIX" "$ACTIVE" "$BIN"
for r in 2 3 4 5; do mkdir -p "$R/etc/rc$r.d"; done
: >"$DPKG_ADMINDIR/status"
: >"$LOG"
for t in bash sh env awk sort comm tr cut basename ls grep sed cat id tee chmod rm mkdir ln cp dpkg-query head find touch cmp; do
  ln -s "$(type -P "$t")" "$BIN/$t"
done

fail() {
  echo "FAIL ($CASE): $*" >&2
  echo "--- what the stand-ins were asked:" >&2
  cat "$LOG" >&2
  exit 1
}

# package NAME [SERVICE [DEPENDENCY]]: what the stand-in apt-get installs for
# NAME: a dependency first, and a daemon with a systemd unit and an init
# script, which its maintainer script enables and starts.
package() {
  mkdir -p "$FIX/$1"
  if [ -n "${2:-}" ]; then
    mkdir -p "$FIX/$1/lib/systemd/system" "$FIX/$1/etc/init.d"
    echo "[Service]" >"$FIX/$1/lib/systemd/system/$2.service"
    echo "#!/bin/sh" >"$FIX/$1/etc/init.d/$2"
    echo "$2" >"$FIX/$1.service"
  fi
  if [ -n "${3:-}" ]; then echo "$3" >"$FIX/$1.depends"; fi
}

# socket_package NAME: a package whose socket unit NAME.socket is enabled and
# started on install (as podman's), with no init script.
socket_package() {
  mkdir -p "$FIX/$1/lib/systemd/system"
  echo "[Socket]" >"$FIX/$1/lib/systemd/system/$1.socket"
  touch "$FIX/$1.socket"
}

# preinstall NAME: NAME is in the database, its daemon enabled and running.
preinstall() {
  PRE=1 "$BIN/apt-get" install -y "$1"
}

cat >"$BIN/sudo" <<'STUB'
#!/bin/bash
exec "$@"
STUB
cat >"$BIN/apt-get" <<'STUB'
#!/bin/bash
[ -n "${PRE:-}" ] || echo "apt-get $*" >>"$LOG"
[ "$1" = install ] || exit 0
shift
add() {
  local p=$1 unit rc
  grep -qx "Package: $p" "$DPKG_ADMINDIR/status" && return 0
  if [ -f "$FIX/$p.depends" ]; then add "$(cat "$FIX/$p.depends")"; fi
  : >"$DPKG_ADMINDIR/info/$p.list"
  if [ -d "$FIX/$p" ]; then
    cp -a "$FIX/$p/." "$R/"
    (cd "$FIX/$p" && find . -type f | sed "s|^\.|$R|") >"$DPKG_ADMINDIR/info/$p.list"
  fi
  printf 'Package: %s\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1\nMaintainer: m\nDescription: d\n\n' \
    "$p" >>"$DPKG_ADMINDIR/status"
  if [ -f "$FIX/$p.socket" ]; then
    mkdir -p "$R/etc/systemd/system/sockets.target.wants"
    ln -sf "/lib/systemd/system/$p.socket" "$R/etc/systemd/system/sockets.target.wants/$p.socket"
    rc=0
    if [ -x "$R/usr/sbin/policy-rc.d" ]; then "$R/usr/sbin/policy-rc.d" "$p.socket" start || rc=$?; fi
    if [ "$rc" = 0 ]; then touch "$ACTIVE/$p.socket"; echo "started $p.socket" >>"$LOG"; fi
  fi
  [ -f "$FIX/$p.service" ] || return 0
  unit=$(cat "$FIX/$p.service")
  ln -sf "/lib/systemd/system/$unit.service" "$R/etc/systemd/system/multi-user.target.wants/$unit.service"
  for r in 2 3 4 5; do ln -sf "../init.d/$unit" "$R/etc/rc$r.d/S01$unit"; done
  # As invoke-rc.d and deb-systemd-invoke do: no policy, or 0, starts it.
  rc=0
  if [ -z "${PRE:-}" ] && [ -x "$R/usr/sbin/policy-rc.d" ]; then "$R/usr/sbin/policy-rc.d" "$unit" start || rc=$?; fi
  [ -n "${PRE:-}" ] || echo "policy $unit $rc" >>"$LOG"
  if [ "$rc" = 0 ]; then
    touch "$ACTIVE/$unit.service"
    [ -n "${PRE:-}" ] || echo "started $unit" >>"$LOG"
  fi
}
for a in "$@"; do
  case "$a" in -*) ;; *) add "$a" ;; esac
done
STUB
cat >"$T/systemctl" <<'STUB'
#!/bin/bash
case "$1" in
  disable)
    [ "$2" = --quiet ] && shift
    echo "systemctl disable $2" >>"$LOG"
    rm -f "$R"/etc/systemd/system/*.wants/"$2" ;;
  is-active) [ -e "$ACTIVE/$3" ] ;;
  stop) echo "systemctl stop $2" >>"$LOG"; rm -f "$ACTIVE/$2" ;;
  *) echo "systemctl $*" >>"$LOG"; exit 1 ;;
esac
STUB
cat >"$BIN/update-rc.d" <<'STUB'
#!/bin/bash
echo "update-rc.d $*" >>"$LOG"
[ "$2" = disable ] && rm -f "$R"/etc/rc[2-5].d/S??"$1"
exit 0
STUB
chmod +x "$BIN/sudo" "$BIN/apt-get" "$T/systemctl" "$BIN/update-rc.d"
with_systemctl() { ln -s "$T/systemctl" "$BIN/systemctl"; }
systemd_running() { mkdir -p "$R/run/systemd/system"; }
admin_policy() { printf '#!/bin/sh\n# the admin'"'"'s\nexit %s\n' "$1" >"$R/usr/sbin/policy-rc.d"; chmod 755 "$R/usr/sbin/policy-rc.d"; cp "$R/usr/sbin/policy-rc.d" "$T/policy.orig"; }

run() {
  local rc=0
  env -i PATH="$BIN" R="$R" DPKG_ADMINDIR="$DPKG_ADMINDIR" LOG="$LOG" FIX="$FIX" ACTIVE="$ACTIVE" CALVANE_DEPS_ROOT="$R" \
    bash "$SCRIPT" "$@" >"$T/out" 2>&1 || rc=$?
  [ "$rc" = 0 ] || { cat "$T/out" >&2; fail "install-deps.sh $* exited $rc"; }
}
logged() { grep -qxF "$1" "$LOG" || fail "not asked: $1"; }
not_logged() { ! grep -q -- "$1" "$LOG" || fail "asked about $1"; }
unit_enabled() { [ -e "$R/etc/systemd/system/multi-user.target.wants/$1.service" ]; }
boot_linked() { [ -e "$R/etc/rc2.d/S01$1" ]; }
our_policy_gone() {
  if [ -e "$R/usr/sbin/policy-rc.d" ]; then fail "policy-rc.d left behind"; fi
}
admin_policy_kept() { cmp -s "$T/policy.orig" "$R/usr/sbin/policy-rc.d" || fail "the admin's policy-rc.d changed"; }

# The test peers as Debian packages them: nginx's unit is in nginx-common.
package nginx-common nginx
package nginx "" nginx-common
package tinyproxy tinyproxy
package docker-registry docker-registry
socket_package podman

case "$CASE" in
  # No systemd at all: the install runs under a policy that forbids starts,
  # the new daemons lose their boot links, the one already there keeps its.
  sysv)
    preinstall tinyproxy
    run --test
    logged "policy nginx 101"
    logged "policy docker-registry 101"
    not_logged "started"
    logged "update-rc.d nginx disable"
    logged "update-rc.d docker-registry disable"
    not_logged tinyproxy
    ! boot_linked nginx || fail "nginx still starts at boot"
    ! boot_linked docker-registry || fail "docker-registry still starts at boot"
    boot_linked tinyproxy || fail "the tinyproxy that was there was disabled"
    our_policy_gone ;;
  # systemctl without a running systemd (a container, a chroot): units are
  # disabled, nothing is stopped.
  offline)
    with_systemctl
    preinstall tinyproxy
    run --build --demo
    logged "policy docker-registry 101"
    logged "systemctl disable docker-registry.service"
    not_logged "systemctl stop"
    not_logged tinyproxy
    ! unit_enabled docker-registry || fail "docker-registry still enabled"
    unit_enabled tinyproxy || fail "the tinyproxy that was there was disabled"
    our_policy_gone ;;
  # A running systemd and an admin's policy that lets services start: the
  # started daemon is stopped by its unit; the running tinyproxy that was
  # there before is not touched, and neither is the admin's policy.
  systemd)
    with_systemctl
    systemd_running
    admin_policy 0
    preinstall tinyproxy
    run --test
    logged "started nginx"
    logged "systemctl stop nginx.service"
    logged "systemctl disable nginx.service"
    ! unit_enabled nginx || fail "nginx still enabled"
    logged "systemctl stop docker-registry.service"
    logged "systemctl disable podman.socket"
    logged "systemctl stop podman.socket"
    [ ! -e "$R/etc/systemd/system/sockets.target.wants/podman.socket" ] || fail "podman.socket still enabled"
    not_logged tinyproxy
    [ -e "$ACTIVE/tinyproxy.service" ] || fail "tinyproxy was stopped"
    [ ! -e "$ACTIVE/nginx.service" ] || fail "nginx left running"
    admin_policy_kept ;;
  # No systemd and a policy that lets services start: an init script may stop
  # every copy of its program, so the script only says how to stop it.
  sysv-started)
    admin_policy 0
    run --test
    logged "started nginx"
    logged "update-rc.d nginx disable"
    grep -qF "'service nginx stop' stops it" "$T/out" || { cat "$T/out" >&2; fail "no word on the running nginx"; }
    admin_policy_kept ;;
  # Everything there: no apt-get, no policy written.
  present)
    run --demo
    : >"$LOG"
    run --demo
    [ ! -s "$LOG" ] || fail "a second run did something"
    our_policy_gone ;;
  *) fail "no such case" ;;
esac
echo "ok"
