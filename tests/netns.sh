#!/usr/bin/env bash
# netns.sh CMD [ARGS...]: runs CMD in a fresh private network namespace that
# has only the loopback interface, up, with the multicast range 224.0.0.0/4
# routed over it. Multicast sent, groups joined and names resolved in there
# never reach a real network. Works for an ordinary user (a user namespace maps
# them to root inside) and for root alike.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  ip route replace 224.0.0.0/4 dev lo
  exec "$@"
fi

if [ $# -eq 0 ]; then
  echo "usage: netns.sh CMD [ARGS...]" >&2
  exit 2
fi

self="$(readlink -f "${BASH_SOURCE[0]}")"
if unshare -rn true 2>/dev/null; then
  exec unshare -rn bash "$self" --inside "$@"
elif [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n bash "$self" --inside "$@"
fi
echo "netns.sh: cannot make a private network namespace (both 'unshare -rn' and 'unshare -n' failed);" \
     "refusing to run '$1' on the real network" >&2
exit 1
