# Sourced by the tests that build private networks out of network namespaces. netns_require
# fails such a test with one plain sentence where this machine cannot make namespaces (not root,
# no iproute2, a container without the rights), instead of letting the first `ip` command fail
# with its raw error halfway through. PELORIX_SKIP_NETNS=1 skips those tests knowingly (exit 77).

# netns_require <test name>
netns_require() {
  local what=$1 why="" err probe
  if [ "${PELORIX_SKIP_NETNS:-0}" = 1 ]; then
    echo "SKIP: $what not run: PELORIX_SKIP_NETNS=1"
    exit 77
  fi
  if [ "$(id -u)" != 0 ]; then
    why="it runs as $(id -un), and only root can make network namespaces"
  elif ! command -v ip >/dev/null 2>&1; then
    why="iproute2 (the ip command) is not installed"
  else
    probe=pxm-probe-$$
    if ! err=$(ip netns add "$probe" 2>&1); then
      why="this machine cannot make network namespaces (ip netns add: ${err//$'\n'/ })"
    elif ! err=$(ip netns exec "$probe" true 2>&1); then
      ip netns del "$probe" 2>/dev/null
      why="this machine makes network namespaces but cannot run programs in them (ip netns exec: ${err//$'\n'/ })"
    else
      ip netns del "$probe"
      return 0
    fi
  fi
  echo "FAIL: $what: $why."
  echo "      Run the tests as root on a machine or container that allows network namespaces," \
    "or set PELORIX_SKIP_NETNS=1 to skip this test."
  exit 1
}
