#!/usr/bin/env bash
# The recogniser beside the program picks its CPU kernels at its start: on a
# weight-less model it must load the best library this processor runs (one
# with AVX2 where the processor has AVX2, else the x86-64 fallback), from its
# own folder, also when that folder's name is not ASCII; without a library
# that loads it must end with its own error, not crash, and never take one
# from the working folder.
#
# Usage: cpu_backend_test.sh <folder with whisper-cli> <model> [<Windows runner, e.g. wine-run>]
set -euo pipefail
[[ $# -ge 2 ]] || { echo "usage: cpu_backend_test.sh <whisper folder> <model> [<runner>]" >&2; exit 2; }
bundle=$1 model=$2 runner=${3:-}
export LC_ALL=C.UTF-8 GGML_NO_BACKTRACE=1

scratch_name=cpu-backend
source "$(dirname "$0")/recogniser_scratch.sh"
if [[ -n $runner ]]; then
  exe=whisper-cli.exe cpu_glob='ggml-cpu-*.dll'
else
  exe=whisper-cli cpu_glob='libggml-cpu-*.so'
fi

# recognise <folder> <log> [<working folder>]: whisper-cli of folder on the
# quiet file; its exit code.
recognise() {
  local dir=$1 log=$2 cwd=${3:-$scratch}
  local code=0
  (cd "$cwd" && ${runner:+"$runner"} "$dir/$exe" -m "$(hostpath "$scratch/model.bin")" -f "$(hostpath "$scratch/quiet.wav")" \
     -t 4 -l de --no-timestamps </dev/null >"$log.out" 2>"$log") || code=$?
  return $code
}
loaded_variant() {  # the CPU library named in a log, as <variant>
  sed -nE 's/.*loaded CPU backend from .*ggml-cpu-([a-z0-9_]+)\.(so|dll).*/\1/p' "$1" | head -n1
}
copy_bundle() {  # copy_bundle <to> [with-cpu|without-cpu]
  mkdir -p "$1"
  local f
  for f in "$bundle"/*; do
    case $(basename "$f") in
      $cpu_glob) [[ $2 == with-cpu ]] && cp "$f" "$1/" ;;
      whisper-cli* | *.so* | *.dll) cp -L "$f" "$1/" ;;
    esac
  done
  return 0
}

# The levels below AVX2; ggml's names.
baseline_variants=" x64 sse42 sandybridge ivybridge piledriver "
if grep -qw avx2 /proc/cpuinfo; then
  has_avx2=1
  echo "this processor has AVX2: the loaded CPU library must use it"
else
  has_avx2=0
  echo "this processor has no AVX2: checking that the x86-64 fallback loads"
fi
check_variant() {  # check_variant <what> <log>
  local variant
  variant=$(loaded_variant "$2")
  if [[ -z $variant ]]; then
    fail "$1: no CPU library loaded"; cat "$2" >&2; return
  fi
  echo "$1: loaded ggml-cpu-$variant"
  if ((has_avx2)) && [[ $baseline_variants == *" $variant "* ]]; then
    fail "$1: ggml-cpu-$variant is below this processor's AVX2"
  elif ((!has_avx2)) && [[ $variant != x64 && $baseline_variants != *" $variant "* ]]; then
    fail "$1: ggml-cpu-$variant needs AVX2, which this processor lacks"
  fi
}

echo "== the bundled recogniser"
if recognise "$bundle" "$scratch/bundled.log"; then
  check_variant "the bundled recogniser" "$scratch/bundled.log"
  grep -q "loaded CPU backend from $(hostpath "$bundle" | sed 's/[\\.]/\\&/g')" "$scratch/bundled.log" ||
    fail "the library was not taken from the recogniser's own folder"
else
  fail "the bundled recogniser ended with $?"; cat "$scratch/bundled.log" >&2
fi

echo "== from a folder whose name is not ASCII"
unicode_dir="$scratch/Jürgen Ærø 日本"
copy_bundle "$unicode_dir" with-cpu
if recognise "$unicode_dir" "$scratch/unicode.log"; then
  check_variant "from $(basename "$unicode_dir")" "$scratch/unicode.log"
  grep -q "loaded CPU backend from .*Jürgen Ærø 日本" "$scratch/unicode.log" ||
    fail "the library was not taken from the folder $(basename "$unicode_dir")"
else
  fail "the recogniser in $(basename "$unicode_dir") ended with $?"; cat "$scratch/unicode.log" >&2
fi

# No CPU library that loads: none at all; only a damaged one; the real ones
# only in the working folder, which is never searched.
echo "== no CPU library that loads"
copy_bundle "$scratch/none" without-cpu
copy_bundle "$scratch/damaged" without-cpu
damaged_name=$(cd "$bundle" && ls $cpu_glob | head -n1)
head -c 65536 /dev/urandom >"$scratch/damaged/$damaged_name"
copy_bundle "$scratch/elsewhere" without-cpu
mkdir -p "$scratch/work"
cp "$bundle"/$cpu_glob "$scratch/work/"
for case in none damaged elsewhere; do
  cwd=$scratch
  [[ $case == elsewhere ]] && cwd=$scratch/work
  code=0
  recognise "$scratch/$case" "$scratch/$case.log" "$cwd" || code=$?
  if [[ $code -ne 4 ]]; then
    fail "$case: ended with $code, not 4"; cat "$scratch/$case.log" >&2
  elif ! grep -q "error: no CPU backend could be loaded" "$scratch/$case.log"; then
    fail "$case: no error message"; cat "$scratch/$case.log" >&2
  elif [[ -n $(loaded_variant "$scratch/$case.log") ]]; then
    fail "$case: a CPU library was loaded"
  else
    echo "ok: $case: it says so and ends with 4"
  fi
done

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all CPU backend checks passed"
