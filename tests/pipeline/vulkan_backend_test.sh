#!/usr/bin/env bash
# The recogniser beside the program runs the model on a Vulkan GPU where there
# is one, and on its CPU libraries where there is none, or where it is told
# to keep off the GPU. The device here is Mesa's lavapipe, a Vulkan device
# that runs on the CPU; ggml hides devices of that type unless
# GGML_VK_VISIBLE_DEVICES names them, so only the runs meant for it set it.
# Then the bundled Vulkan backend must compute what the CPU backend computes
# (ggml_backends_test). Under Wine, Vulkan needs Wine's X11 driver: run it
# on a desktop (with-desktop.sh).
#
# Usage: vulkan_backend_test.sh <folder with whisper-cli> <model> <ggml_backends_test> [<Wine loader>]
set -euo pipefail
[[ $# -ge 3 ]] || { echo "usage: vulkan_backend_test.sh <whisper folder> <model> <ggml_backends_test> [<wine>]" >&2; exit 2; }
bundle=$(readlink -f "$1") model=$2 compare=$(readlink -f "$3") runner=${4:-}
export LC_ALL=C.UTF-8 GGML_NO_BACKTRACE=1
unset GGML_VK_VISIBLE_DEVICES GGML_DISABLE_VULKAN

scratch_name=vulkan-backend
source "$(dirname "$0")/recogniser_scratch.sh"
if [[ -n $runner ]]; then
  exe=whisper-cli.exe vulkan_library=ggml-vulkan.dll
  # Wine takes its display driver, and with it Vulkan, from the first program
  # of a prefix's session: the build's shared prefix may have begun without a
  # display. This test's own prefix begins on this desktop.
  source "$(dirname "$0")/../support/desktop_test.sh"
  use_wine_prefix "$runner" "$scratch/prefix"
  trap 'timeout 30 "$wineserver" -k >/dev/null 2>&1; rm -rf "$scratch"' EXIT
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  timeout 300 "$runner" wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1 ||
    { echo "FAIL: wineboot -i ended with $?" >&2; tail -n 30 "$scratch/wineboot.log" >&2; exit 1; }
else
  exe=whisper-cli vulkan_library=libggml-vulkan.so
fi
[[ -f $bundle/$vulkan_library ]] || { echo "FAIL: $bundle has no $vulkan_library" >&2; exit 1; }

# recognise <log> [VAR=value...]: the bundled whisper-cli on the quiet file,
# with the program's own thread count; its exit code. An emulated device
# compiles every shader it meets and runs them slowly: a short audio window,
# one greedy pass.
recognise() {
  local log=$1
  shift
  local code=0
  (cd "$scratch" && env "$@" ${runner:+"$runner"} "$bundle/$exe" -m "$(hostpath "$scratch/model.bin")" \
     -f "$(hostpath "$scratch/quiet.wav")" -t 4 -l de --no-timestamps -ac 64 -bs 1 -bo 1 -nf </dev/null >"$log.out" 2>"$log") || code=$?
  return $code
}
cpu_loaded() { grep -q "loaded CPU backend from" "$1"; }
vulkan_loaded() { grep -q "loaded Vulkan backend from" "$1"; }

echo "== on the Vulkan device"
code=0
recognise "$scratch/gpu.log" GGML_VK_VISIBLE_DEVICES=0 || code=$?
if ! vulkan_loaded "$scratch/gpu.log"; then
  fail "the Vulkan backend was not loaded from the recogniser's folder"; cat "$scratch/gpu.log" >&2
elif ! grep -q "whisper_backend_init_gpu: using Vulkan0 backend" "$scratch/gpu.log"; then
  fail "the model did not run on Vulkan0"; cat "$scratch/gpu.log" >&2
elif [[ $code -eq 0 ]]; then
  echo "ok: the model runs on Vulkan0: $(grep -m1 "ggml_vulkan: 0 = " "$scratch/gpu.log" || true)"
elif [[ -n $runner && $code -eq 139 ]]; then
  # Wine 8 with Debian 12's lavapipe (Mesa 22.3): the process dies of a
  # segmentation fault in the host's driver during the first encode, while
  # the operations alone compute right (below). That is a crashing GPU
  # driver, as the program meets it: the run forced onto the CPU must work.
  echo "known: under Wine the run on lavapipe crashes in the host's driver (exit 139)"
  if recognise "$scratch/fallback.log" GGML_VK_VISIBLE_DEVICES=0 GGML_DISABLE_VULKAN=1 &&
     grep -q "whisper_backend_init_gpu: no GPU found" "$scratch/fallback.log"; then
    echo "ok: the same run forced onto the CPU works"
  else
    fail "the run forced onto the CPU after the crash did not work"; cat "$scratch/fallback.log" >&2
  fi
else
  fail "whisper-cli on Vulkan0 ended with $code"; cat "$scratch/gpu.log" >&2
fi

echo "== no Vulkan device"
# No driver at all: the loader finds no device, the CPU library runs.
if recognise "$scratch/nodevice.log" VK_ICD_FILENAMES=/nonexistent VK_DRIVER_FILES=/nonexistent GGML_VK_VISIBLE_DEVICES=0; then
  grep -q "whisper_backend_init_gpu: no GPU found" "$scratch/nodevice.log" &&
    cpu_loaded "$scratch/nodevice.log" && echo "ok: no device: the CPU library runs" ||
    { fail "without a device the CPU did not run alone"; cat "$scratch/nodevice.log" >&2; }
else
  fail "whisper-cli without a Vulkan device ended with $?"; cat "$scratch/nodevice.log" >&2
fi

echo "== forced onto the CPU"
if recognise "$scratch/cpuonly.log" GGML_DISABLE_VULKAN=1 GGML_VK_VISIBLE_DEVICES=0; then
  if vulkan_loaded "$scratch/cpuonly.log" || ! grep -q "whisper_backend_init_gpu: no GPU found" "$scratch/cpuonly.log"; then
    fail "GGML_DISABLE_VULKAN=1 still loaded the Vulkan backend"; cat "$scratch/cpuonly.log" >&2
  else
    echo "ok: GGML_DISABLE_VULKAN=1 leaves the Vulkan backend unloaded"
  fi
else
  fail "whisper-cli forced onto the CPU ended with $?"; cat "$scratch/cpuonly.log" >&2
fi

if [[ -n $runner ]]; then
  echo "== without the system's Vulkan loader"
  # A Windows machine without any GPU driver may lack vulkan-1.dll: the
  # backend's library then does not load, and the CPU runs.
  if recognise "$scratch/noloader.log" WINEDLLOVERRIDES="mscoree,mshtml,vulkan-1=" GGML_VK_VISIBLE_DEVICES=0; then
    if vulkan_loaded "$scratch/noloader.log" || ! cpu_loaded "$scratch/noloader.log"; then
      fail "without vulkan-1.dll the CPU did not run alone"; cat "$scratch/noloader.log" >&2
    else
      echo "ok: without vulkan-1.dll the backend is skipped and the CPU runs"
    fi
  else
    fail "whisper-cli without vulkan-1.dll ended with $?"; cat "$scratch/noloader.log" >&2
  fi
fi

echo "== the Vulkan backend computes what the CPU backend computes"
mkdir -p "$scratch/bundle"
for f in "$bundle"/*.so* "$bundle"/*.dll; do
  if [[ -e $f ]]; then cp -L "$f" "$scratch/bundle/"; fi
done
cp "$compare" "$scratch/bundle/"
code=0
(cd "$scratch" && env GGML_VK_VISIBLE_DEVICES=0 ${runner:+"$runner"} "$scratch/bundle/$(basename "$compare")" \
   "$(hostpath "$scratch/bundle")") || code=$?
case $code in
  0) ;;
  77) fail "ggml_backends_test found no Vulkan device" ;;
  *) fail "the backends' results differ (exit $code)" ;;
esac

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all Vulkan backend checks passed"
