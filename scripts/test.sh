#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration, web interface,
# browser and end-to-end. scripts/test-windows.sh does the same for the
# Windows program under Wine.
# Usage: scripts/test.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}

bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CI:+-DTALVIK_WARNINGS_AS_ERRORS=ON}
cmake --build "$build" -j"$(nproc)"
cd "$build"
# The desktop tests drive a real X server, sound server and web engine: they run alone.
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 900 -LE e2e || status=$?
ctest --output-on-failure --timeout 900 -L e2e || status=$?
exit $status
