#!/usr/bin/env bash
# Builds talvik and starts it on this desktop. Usage: scripts/run.sh [build-dir]
# Run it as yourself: only the package step asks for root (through sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")

bash "$root/scripts/deps.sh"
# Started with sudo: the build and the program belong to the user who called
# it, with that user's data folder, not root's.
if [[ $(id -u) -eq 0 && -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  runtime_dir=/run/user/$(id -u "$SUDO_USER")
  exec sudo -u "$SUDO_USER" -H env ${DISPLAY:+DISPLAY="$DISPLAY"} \
    ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
    $([[ -d $runtime_dir ]] && echo XDG_RUNTIME_DIR="$runtime_dir") \
    bash "$root/scripts/run.sh" "$build"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIK_BUILD_TESTS=OFF -DTALVIK_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)" --target talvik
exec "$build/src/talvik"
