# The Windows installer: its tables, size and version block, and install, upgrade and uninstall
# under wine of the hub of the Windows build (scripts/windows-build), which must answer HTTP as an
# installed service, ask the firewall for its rule and give it back.
# The upgrade installs a hub built as the next patch version (its own build folder), which must
# then report that version.
msi_test() {
  [ -f build-windows/pelorix-hub.exe ] || bash scripts/windows-build
  local version next
  version=$(python3 packaging/windows/version-block build-windows/pelorix-hub.exe | sed -n 's/^ProductVersion=//p')
  next=${version%.*}.$((${version##*.} + 1))
  WINDOWS_BUILD=build-windows-next PELORIX_VERSION=$next bash scripts/windows-build >/dev/null
  bash packaging/test-msi build-windows/pelorix-hub.exe build-windows-next/pelorix-hub.exe
}
stage msi msi_test
