#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while over its corpus in
# tests/fuzz/corpus/<target>. FUZZ_SECONDS sets the time per target (default 25, which keeps the
# whole run near five minutes); target names as arguments run only those, e.g.
#   FUZZ_SECONDS=600 tools/fuzz.sh fuzz_chain
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-25}

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNO_FUZZ=ON
# Only the fuzz targets and what they link; the rest of the tree is built by the test build.
# (Qt's generated helper targets, *_autogen*, are no fuzz targets.)
all=$(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p' \
  | grep -v '_autogen' | sort -u || true)
if [ -z "$all" ]; then
  echo "no fuzz targets"
  exit 0
fi
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if ! grep -qx -- "$name" <<<"$all"; then
      echo "no fuzz target $name; there are:" $all >&2
      exit 2
    fi
  done
  targets="$*"
else
  targets=$all
fi
cmake --build build/fuzz -j "${VNO_JOBS:-$(nproc)}" --target $targets

# Every target runs; those that failed are named at the end.
failed=()
for name in $targets; do
  target=build/fuzz/tests/fuzz/$name
  corpus=tests/fuzz/corpus/$name
  work=$(mktemp -d)
  mkdir -p "$work.out"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== $name: ${seconds}s"
  status=0
  ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$work.out/" "$work" \
    >"$work.log" 2>&1 || status=$?
  tail -n 12 "$work.log"
  if [ "$status" -ne 0 ]; then
    # The input that failed is kept where it can be found.
    mkdir -p build/fuzz/crashes
    cp "$work.out"/* build/fuzz/crashes/ 2>/dev/null || true
    echo "$name failed (status $status); its input is in build/fuzz/crashes" >&2
    failed+=("$name")
  fi
  rm -rf "$work" "$work.out" "$work.log"
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
