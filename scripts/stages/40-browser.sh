# The browser tests of the web client, against the hub of the main build.
browser_tests() {
  cd tests/web
  PELORIX_HUB_BIN="$PWD/../../$BUILD/src/main/pelorix-hub" node --test --test-concurrency=2 ./*.test.js
}
stage browser browser_tests
