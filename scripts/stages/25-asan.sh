# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of
# its own. A report ends the test that caused it (UBSan is built not to recover), so the stage
# fails on the first one. -O0: on two cores the build is most of the cost and -O1 doubles it.
asan_tests() {
  local dir=${ASAN_BUILD:-build-asan}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORIX_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1" \
    -DPELORIX_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  cd "$dir"
  ctest -j "$JOBS" --output-on-failure --timeout 900
}
stage asan asan_tests
