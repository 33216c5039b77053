# The Windows installer: its tables, and install, upgrade and uninstall under wine of the hub of
# the Windows build (scripts/windows-build), which must answer HTTP as an installed service.
msi_test() {
  [ -f build-windows/pelorix-hub.exe ] || bash scripts/windows-build
  bash packaging/test-msi build-windows/pelorix-hub.exe
}
stage msi msi_test
