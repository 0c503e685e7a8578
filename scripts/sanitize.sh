#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers, runs
# the framework's and the program's test suites (without the desktop tests)
# and then a bounded, seeded fuzz run of each input the outside reaches: the
# bridge envelope, store files, the history, the update manifest and minisign
# files. Any sanitizer report fails the run.
#   scripts/sanitize.sh [build-dir] [seconds per fuzz target, at most 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-sanitize}")
seconds=${2:-60}
(( seconds > 60 )) && seconds=60
jobs=${JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

# The desktop tests do not run here, so their second build of the program is left out.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIK_WARNINGS_AS_ERRORS=ON \
  -DTALVIK_FUZZ=ON -DTALVIK_BUILD_BENCHMARKS=OFF -DTALVIK_BUILD_E2E=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build "$build" -j"$jobs"

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The desktop libraries keep some allocations for the process's life.
export LSAN_OPTIONS=suppressions=$root/scripts/sanitize.supp:print_suppressions=0

cd "$build"
ctest --output-on-failure -j"$jobs" --timeout 900 -LE e2e

for target in bridge store history manifest minisign; do
  "$build/tests/fuzz/talvik_fuzz" "$target" --seconds "$seconds" --seed "${SEED:-1}"
done
