#!/usr/bin/env bash
# Installs what is missing, builds Quorvel and runs every test.
#   bash scripts/test.sh
# Each stage is a function; main lists them in order. Builds go under build/
# (or under $QUORVEL_BUILD_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS="$(nproc)"
BUILD_ROOT="${QUORVEL_BUILD_ROOT:-build}"

stage() { echo; echo "=== $* ==="; }

# Packages for building and testing.
deps() {
  stage "dependencies"
  bash scripts/deps.sh test
}

# The main build: warnings as errors, tests included.
build() {
  stage "build ($BUILD_ROOT/main)"
  cmake -S . -B "$BUILD_ROOT/main" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON
  cmake --build "$BUILD_ROOT/main" -j"$JOBS"
}

# Unit, platform and end-to-end tests of the main build. The end-to-end tests
# make private network namespaces of their own (tests/netns.sh).
unit_and_e2e() {
  stage "tests ($BUILD_ROOT/main)"
  ctest --test-dir "$BUILD_ROOT/main" --output-on-failure -j"$JOBS"
}

# The whole suite again (unit, platform, end-to-end and robustness tests) built
# with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer. Every
# report of every process goes to a file under $BUILD_ROOT/asan/sanitizer-reports
# as well, so one from a program whose exit status a test does not look at (a
# relay stopped when a test cleans up) still fails the stage.
sanitizers() {
  stage "sanitizers ($BUILD_ROOT/asan)"
  cmake -S . -B "$BUILD_ROOT/asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON -DQUORVEL_SANITIZE=ON
  cmake --build "$BUILD_ROOT/asan" -j"$JOBS"
  local reports status=0
  reports="$(cd "$BUILD_ROOT/asan" && pwd)/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    ctest --test-dir "$BUILD_ROOT/asan" --output-on-failure -j"$JOBS" || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    local f
    for f in "$reports"/*; do
      echo "--- $f"
      cat "$f"
    done
    echo "sanitizers: reports found (above)" >&2
    return 1
  fi
  return "$status"
}

# The platform's tests built with ThreadSanitizer: callbacks are copied, run
# and let go on other threads than the loop's, and factories are cancelled
# from them. (Only these: the relay runs one thread of its own, and the
# sanitizer's allocator never gives memory back, which the robustness tests
# check.)
thread_sanitizer() {
  stage "thread sanitizer ($BUILD_ROOT/tsan)"
  cmake -S . -B "$BUILD_ROOT/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=ON -DQUORVEL_TSAN=ON
  cmake --build "$BUILD_ROOT/tsan" -j"$JOBS" --target platform_tests platform_plain_send_tests platform_loop_thread_tests platform_netns_tests
  TSAN_OPTIONS="halt_on_error=1" ctest --test-dir "$BUILD_ROOT/tsan" --output-on-failure -j"$JOBS" -L platform
}

# libFuzzer targets (fuzz/), built with clang and the sanitizers: each replays
# its seed corpus (fuzz/corpus/TARGET), then fuzzes for QUORVEL_FUZZ_SECONDS
# (default 60) from it, the three side by side, with the target's dictionary
# (fuzz/TARGET.dict) where it has one. New inputs go to a scratch
# corpus under $BUILD_ROOT/fuzz, never into the repository; an input that breaks
# a target is left in $BUILD_ROOT/fuzz/artifacts (keep it as a regression in
# fuzz/corpus/TARGET/).
fuzz() {
  stage "fuzzing ($BUILD_ROOT/fuzz)"
  local seconds="${QUORVEL_FUZZ_SECONDS:-60}" targets=(request_reader control_message utils) t dir failed=0
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_ROOT/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVEL_TESTS=OFF -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=ON
  cmake --build "$BUILD_ROOT/fuzz" -j"$JOBS" --target "${targets[@]/#/fuzz_}"
  dir="$(cd "$BUILD_ROOT/fuzz" && pwd)"
  rm -rf "$dir/work" "$dir/artifacts"
  mkdir -p "$dir/artifacts"
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  for t in "${targets[@]}"; do
    "$dir/fuzz/fuzz_$t" -runs=0 "fuzz/corpus/$t" > "$dir/replay-$t.log" 2>&1 \
      || { tail -n 40 "$dir/replay-$t.log"; echo "fuzz: the corpus of $t fails" >&2; return 1; }
    echo "fuzz_$t: corpus replayed"
  done
  for t in "${targets[@]}"; do
    mkdir -p "$dir/work/$t"
    local dict=()
    [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t-" \
      "${dict[@]}" "$dir/work/$t" "fuzz/corpus/$t" > "$dir/fuzz-$t.log" 2>&1 &
  done
  for t in "${targets[@]}"; do
    if ! wait -n; then failed=1; fi
  done
  for t in "${targets[@]}"; do
    echo "fuzz_$t: $(grep -E '^#[0-9]+.*DONE' "$dir/fuzz-$t.log" | tail -n 1)"
    grep -qE '^#[0-9]+.*DONE' "$dir/fuzz-$t.log" || { tail -n 40 "$dir/fuzz-$t.log"; failed=1; }
  done
  if [ "$failed" -ne 0 ] || [ -n "$(ls -A "$dir/artifacts")" ]; then
    ls -l "$dir/artifacts" >&2
    echo "fuzz: a target failed (inputs in $dir/artifacts)" >&2
    return 1
  fi
}

# The same sources built for 32-bit ARM (armhf) and for big-endian s390x with
# Debian's cross compilers; their tests run under qemu user-mode emulation.
cross() {
  local arch
  for arch in armhf s390x; do
    stage "cross build and tests: $arch ($BUILD_ROOT/$arch)"
    bash scripts/cross.sh "$arch" --build-dir "$BUILD_ROOT/$arch" --jobs "$JOBS"
  done
}

main() {
  deps
  build
  unit_and_e2e
  sanitizers
  thread_sanitizer
  fuzz
  cross
  stage "all tests passed"
}

main "$@"
