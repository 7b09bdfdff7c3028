#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite under CTest; runs the X key tests (label xkeys) again with every processor busy
# (stress-ng beside them); builds the test programs whose tests the sanitizers skip or shrink
# (label plain) without sanitizers, RelWithDebInfo as users build the program, and runs them
# there; builds the store's and the pack's test programs (test_dbs, test_vndbs, test_packdb) with
# ThreadSanitizer and runs every test in them there; then gives each fuzz target a short run.
# Every step runs even when one before it failed; the script ends non-zero when any step failed,
# and names those that did.
#
# VNO_JOBS sets the build and test jobs (default: the number of processors); VNO_SKIP_FUZZ=1
# leaves the fuzz step out.
set -uo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh || exit

jobs=${VNO_JOBS:-$(nproc)}
# Every tool the tests use is installed now: a test that finds one missing fails instead of
# skipping (vnotest::requireTool).
export VNO_CI=1
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
# step NAME COMMAND...: runs the command, notes NAME when it fails.
step() {
  local name=$1
  shift
  echo
  echo "==== $name"
  if "$@"; then
    echo "==== $name: passed"
  else
    echo "==== $name: FAILED"
    failed+=("$name")
    return 1
  fi
}

load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null
    wait "$load_pid" 2>/dev/null
    load_pid=""
  fi
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT TERM

# The X key tests with a worker per processor beside them: keys must reach their windows on a
# busy machine too.
loaded_xkeys() {
  stress-ng --cpu "$(nproc)" --timeout 0 --quiet &
  load_pid=$!
  local status=0
  ctest --test-dir build/test --output-on-failure -j 2 --timeout 600 -L '^xkeys$' \
    --no-tests=error || status=$?
  stop_load
  return "$status"
}

# A build without sanitizers of the test programs labelled plain: their tests that need the
# address space or count page faults, which the sanitizers skip or shrink, run whole here.
plain_build() {
  cmake -S . -B build/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNO_BUILD_BENCH=OFF \
    && cmake --build build/plain -j "$jobs" --target test_dbs test_vndbs test_memsweep
}

# The suite's own build: AddressSanitizer and UBSan.
asan_build() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DVNO_SANITIZE=ON \
    && cmake --build build/test -j "$jobs"
}

if step "build (AddressSanitizer, UBSan)" asan_build; then
  step "tests (AddressSanitizer, UBSan)" \
    ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600
  step "X key tests beside stress-ng --cpu $(nproc)" loaded_xkeys
fi

if step "build without sanitizers (RelWithDebInfo)" plain_build; then
  step "tests without sanitizers (RelWithDebInfo)" \
    ctest --test-dir build/plain --output-on-failure -j "$jobs" --timeout 600 -L '^plain$' \
      --no-tests=error
fi

# A ThreadSanitizer build of the test programs of the store and the pack, whose workers (the
# checks of the records, the image's readers and writers, the pack's copy) share their bytes
# with the thread that asked: only those, the rest of the suite runs there by hand (README).
tsan_programs=(test_dbs test_vndbs test_packdb)
tsan_build() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_C_FLAGS=-fsanitize=thread \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DVNO_BUILD_BENCH=OFF \
    && cmake --build build/tsan -j "$jobs" --target "${tsan_programs[@]}"
}

# Each program split into as many parts as there are jobs (GoogleTest's shards), every part a
# process of its own, run side by side; a part that ThreadSanitizer reported anything in ends
# with exit code 66. The log of every part that failed is shown.
tsan_tests() {
  local logs=build/tsan/logs
  rm -rf "$logs" && mkdir -p "$logs" || return
  local p i
  for p in "${tsan_programs[@]}"; do
    for ((i = 0; i < jobs; i++)); do
      echo "$p $i"
    done
  done | TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp:halt_on_error=0" \
    LOGS="$PWD/$logs" SHARDS="$jobs" xargs -P "$jobs" -L 1 sh -c '
      exe=$(find build/tsan/tests -name "$0" -type f -perm -u+x | head -n 1)
      if [ -z "$exe" ] || ! cd "$(dirname "$exe")"; then
        echo "$0: not built" >"$LOGS/$0.$1.failed"
        exit 0
      fi
      GTEST_TOTAL_SHARDS=$SHARDS GTEST_SHARD_INDEX=$1 timeout 1800 "./$0" \
        >"$LOGS/$0.$1.log" 2>&1
      status=$?
      if [ $status -ne 0 ]; then
        echo "$0, part $1 of $SHARDS: exit code $status" >"$LOGS/$0.$1.failed"
      fi
      exit 0'
  local failed=0 f
  for f in "$logs"/*.failed; do
    [ -e "$f" ] || continue
    failed=1
    cat "$f"
    cat "${f%.failed}.log" 2>/dev/null
  done
  for p in "${tsan_programs[@]}"; do
    echo "$p: $(cat "$logs/$p".*.log 2>/dev/null | grep -c '^\[       OK \]') tests passed"
  done
  return "$failed"
}

if step "build with ThreadSanitizer (${tsan_programs[*]})" tsan_build; then
  step "tests with ThreadSanitizer (${tsan_programs[*]})" tsan_tests
fi

if [ "${VNO_SKIP_FUZZ:-0}" != 1 ]; then
  step "fuzz" tools/fuzz.sh
fi

echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED steps:"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "All steps passed."
