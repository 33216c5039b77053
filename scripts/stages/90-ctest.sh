# Every unit and integration test through ctest; its closing line is what CI reads.
ctest_all() {
  cd "$BUILD"
  local rc=0
  ctest -j "$JOBS" --output-on-failure --timeout 600 || rc=$?
  # ctest shows only failing tests' output; the namespace test's own verdict line is wanted in
  # the log either way, so a skipped or a run namespace test is visible.
  grep -hE "namespace (discovery|mDNS) test" Testing/Temporary/LastTest.log ||
    echo "namespace discovery test: no verdict line found"
  return "$rc"
}
stage ctest ctest_all
