#!/bin/bash
# The stream flood test (stream_flood_check.py) in a network namespace of its own: its loopback
# addresses and the kernel's socket figures belong to this test alone.
# Usage: stream_flood.sh <pelorix-hub> <stream_flood_check.py>
set -u
. "$(dirname "$0")/../support/netns.sh"
netns_require "stream flood test"
NS=pxm-$$-flood
ip netns add "$NS" || exit 1
trap 'ip netns del "$NS" 2>/dev/null' EXIT
ip -n "$NS" link set lo up
ip netns exec "$NS" python3 "$2" "$1"
