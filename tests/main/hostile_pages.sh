#!/bin/bash
# hostile_pages_check.py with the hub in a memory control group of its own (512 MB, no swap):
# what a small office box gives it. Needs root and the memory controller (cgroup v2 or v1);
# skipped otherwise (exit 77).
# Usage: hostile_pages.sh <pelorix-hub> <pelorix-devsim> <hostile_pages_check.py> [check's own arguments]
set -u
NAME=pxm-hostile-$$
if [ -w /sys/fs/cgroup/cgroup.subtree_control ] && grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null; then
  CG=/sys/fs/cgroup/$NAME
  mkdir "$CG" || exit 77
  echo $((512 << 20)) > "$CG/memory.max"
  echo 0 > "$CG/memory.swap.max" 2>/dev/null
elif [ -d /sys/fs/cgroup/memory ] && mkdir /sys/fs/cgroup/memory/$NAME 2>/dev/null; then
  CG=/sys/fs/cgroup/memory/$NAME
  echo $((512 << 20)) > "$CG/memory.limit_in_bytes"
  echo $((512 << 20)) > "$CG/memory.memsw.limit_in_bytes" 2>/dev/null
else
  echo "SKIP: hostile pages test: no memory control group can be made here (needs root)"
  exit 77
fi
trap 'for p in $(cat "$CG/cgroup.procs" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done; sleep 0.5; rmdir "$CG" 2>/dev/null' EXIT
python3 "$3" "$1" "$2" "$CG/cgroup.procs" "${@:4}"
