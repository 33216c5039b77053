# The Windows sources through the mingw-w64 cross compiler, and the Windows hosting code linked.
windows_sources() {
  if [ -x scripts/check-windows ]; then bash scripts/check-windows; fi
  bash scripts/link-windows-hosting
}
stage windows-sources windows_sources
