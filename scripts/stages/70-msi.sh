# The Windows installer: its tables, and install, upgrade and uninstall under wine. The service
# host alone (build-mingw/pelorix-hub-hosting.exe) stands in for the hub: the whole hub installed
# as a service under wine reports RUNNING but its process is gone and nothing answers HTTP (under
# investigation, see docs/windows.md); `packaging/test-msi build-windows/pelorix-hub.exe` shows it.
msi_test() {
  [ -f build-mingw/pelorix-hub-hosting.exe ] || bash scripts/link-windows-hosting
  bash packaging/test-msi --stand-in build-mingw/pelorix-hub-hosting.exe
}
stage msi msi_test
