# The Windows executable: the libraries cross-built once and cached (scripts/windows-libs), the
# hub and the Windows unit suites cross-built (scripts/windows-build), then the suites under wine
# and the hub end to end under wine in a network namespace of its own, against the Linux device
# simulators of the main build.
windows_build() {
  bash scripts/windows-build --tests
}
windows_wine() {
  bash scripts/windows-tests
  local rc=0
  bash scripts/windows-smoke || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "windows smoke test skipped (needs root for its network namespace)"
    return 0
  fi
  return "$rc"
}
stage windows-build windows_build
stage windows-wine windows_wine
