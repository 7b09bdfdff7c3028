#!/usr/bin/env bash
# Builds the program (release) and starts it; arguments are passed on to vno.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNO_BUILD_TESTS=OFF -DVNO_BUILD_BENCH=OFF
cmake --build build/release --target vno
exec build/release/src/vno "$@"
