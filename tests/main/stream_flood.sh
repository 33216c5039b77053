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
# AddressSanitizer keeps freed memory in quarantine (256 MiB by default) and the hub's resident
# size would count it as the flood's; a small quarantine leaves the bound about the hub itself.
[ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=8"
ip netns exec "$NS" python3 "$2" "$1"
