# The concurrency-heavy tests again under ThreadSanitizer, in a build folder of their own.
tsan_tests() {
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIX_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DPELORIX_BENCH=OFF >/dev/null
  # The target list is read once: `ninja ... | grep -q` under pipefail fails at random when grep
  # stops reading early, which used to skip this whole step without a word.
  local all_targets t bin
  all_targets=$(ninja -C build-tsan -t targets all)
  local tsan_targets=()
  for t in test_core test_queue test_storage test_server; do
    if grep -q "^$t:" <<<"$all_targets"; then tsan_targets+=("$t"); fi
  done
  if [ "${#tsan_targets[@]}" -eq 0 ]; then
    echo "no test targets found in build-tsan" >&2
    return 1
  fi
  cmake --build build-tsan -j "$JOBS" --target "${tsan_targets[@]}"
  for t in "${tsan_targets[@]}"; do
    bin=$(find build-tsan/tests -type f -name "$t" | head -n1)
    echo "-- $t under ThreadSanitizer"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$bin" --gtest_brief=1
  done
}
stage tsan tsan_tests
