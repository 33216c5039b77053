# The Windows installer: its tables, and install, upgrade and uninstall under wine. Until the
# Windows build of the whole hub exists, the cross-linked service host stands in for it.
msi_test() {
  if [ -f build-windows/pelorix-hub.exe ]; then
    bash packaging/test-msi build-windows/pelorix-hub.exe
  else
    [ -f build-mingw/pelorix-hub-hosting.exe ] || bash scripts/link-windows-hosting
    echo "msi: no build-windows/pelorix-hub.exe; the service host build-mingw/pelorix-hub-hosting.exe stands in"
    bash packaging/test-msi --stand-in build-mingw/pelorix-hub-hosting.exe
  fi
}
stage msi msi_test
