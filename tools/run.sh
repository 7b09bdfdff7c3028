#!/usr/bin/env bash
# Builds the program (release) and starts it; arguments are passed on to vno.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNO_BUILD_TESTS=OFF -DVNO_BUILD_BENCH=OFF
cmake --build build/release --target vno
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: the windows need one (on a machine without, QT_QPA_PLATFORM=offscreen tools/run.sh)." >&2
fi
exec build/release/src/vno "$@"
