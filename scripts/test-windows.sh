#!/usr/bin/env bash
# Cross-builds talvik.exe for Windows and runs the Windows tests under Wine
# (the second half of scripts/test.sh).
# The cross build runs a native build's generators and embeds its pages:
# scripts/test.sh (or a native build) comes first.
# Usage: scripts/test-windows.sh [native-build-dir [windows-build-dir]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
build_win=$(realpath -m "${2:-$root/build-win}")
[[ -f "$build/CMakeCache.txt" ]] ||
  { echo "test-windows: build the native tree first (bash scripts/test.sh)" >&2; exit 1; }

bash "$root/scripts/deps.sh" --tests
status=0
# Windows: the cross build runs the native build's generators and embeds its pages.
bash "$root/scripts/win-deps.sh"
cmake -S "$root" -B "$build_win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_HOST_BUILD="$build" ${CI:+-DTALVIK_WARNINGS_AS_ERRORS=ON}
# The Wine server runs before anything starts under Wine (the test discovery
# at build time already does).
"$build_win/wine-run" --warm-up
cmake --build "$build_win" -j"$(nproc)"
cd "$build_win"
ctest --output-on-failure -j"$(nproc)" --timeout 300 -LE "e2e|installer" || status=$?
# On their own desktops, one at a time.
ctest --output-on-failure --timeout 300 -L "e2e|installer" || status=$?
"$build_win/wine-run" --stop || true
exit $status
