#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole test
# suite under CTest; runs the X key tests (label xkeys) again with every processor busy
# (stress-ng beside them); builds the test programs whose tests the sanitizers skip or shrink
# (label plain) without sanitizers, RelWithDebInfo as users build the program, and runs them
# there; then gives each fuzz target a short run. Every step runs even when one before it
# failed; the script ends non-zero when any step failed, and names those that did.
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
