#!/usr/bin/env bash
# LAN assist at scale: a target and N assist nodes, each in a network
# namespace of its own on one bridge, each node with a rate-limited route of
# its own to a TLS registry (an nginx stream relay in the node's namespace),
# a quarter of the nodes behind a vde_switch/wirefilter link with delay and
# loss. Prints a table and writes it to docs/assist-scale.md (OUT=... to
# write elsewhere, OUT= to skip). Runs as root; everything it starts it stops.
#
#   bench/assist-scale/run.sh            # N = 1 4 16 32
#   bench/assist-scale/run.sh 4 16       # chosen node counts
#   NODE_RATE=10000000 STREAMS=4 PER_NODE_MIB=160 LAYER_MIB=64 bench/assist-scale/run.sh 32
#   SCENARIOS=clean,kill bench/assist-scale/run.sh 8
#
# Needs a build (scripts/build.sh) and scripts/install-deps.sh --test
# (docker-registry, nginx with its stream module, vde2, openssl, curl).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ "$(id -u)" = 0 ] || { echo "run as root: it makes network namespaces" >&2; exit 1; }
exec python3 bench/assist-scale/harness.py "$@"
