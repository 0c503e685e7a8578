#!/usr/bin/env bash
# Builds everything and runs every test: unit, integration, web interface,
# browser and end-to-end; then the Windows half (scripts/test-windows.sh):
# talvik.exe cross-built and its tests run under Wine.
# Usage: scripts/test.sh [build-dir [windows-build-dir]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
build_win=$(realpath -m "${2:-$root/build-win}")

bash "$root/scripts/deps.sh" --tests
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIK_BUILD_TESTS=ON -DTALVIK_BUILD_BENCHMARKS=ON ${CI:+-DTALVIK_WARNINGS_AS_ERRORS=ON}
cmake --build "$build" -j"$(nproc)"
cd "$build"
# The desktop tests drive a real X server, sound server and web engine: they run alone.
# A test that hangs is stopped after 5 minutes; the slowest takes seconds.
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 300 -LE e2e || status=$?
ctest --output-on-failure --timeout 300 -L e2e || status=$?
# A Linux failure does not stop the Windows half: both are reported.
bash "$root/scripts/test-windows.sh" "$build" "$build_win" || status=$?
exit $status
