#!/usr/bin/env bash
# Runs a Windows test program under Wine on a private desktop: Xvfb and a
# PulseAudio daemon with its pipe source, from ../e2e/with-desktop.sh. The
# program sees the pipe's FIFO (KILN_TEST_MIC_FIFO_WIN) and a German speech
# sample for it (KILN_TEST_SPEECH_WIN: s16le, 16 kHz, mono) as Windows paths.
#
# Usage: run-win-desktop.sh <wine prefix folder> <program.exe> [args...]
# The prefix is made on the first run and reused; its Wine server is ended on
# the way out, so the next run starts the desktop anew on its own display.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${KILN_WIN_DESKTOP_INNER:-}" ]]; then
  export KILN_WIN_DESKTOP_INNER=1
  exec "$here/../e2e/with-desktop.sh" bash "$0" "$@"
fi

prefix=$1; shift
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX=$prefix WINEDEBUG=-all
# No installer dialogs for Mono or Gecko, no menu entries on the host.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiln-win-desktop.XXXXXX")
cleanup() {
  local rc=$?
  timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
  exit $rc
}
trap cleanup EXIT INT TERM

to_windows() { local p=$1; echo "Z:${p//\//\\}"; }

espeak-ng -v de -s 150 -w "$scratch/speech.wav" "Guten Tag, dies ist eine Aufnahme für den Test."
sox "$scratch/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$scratch/speech.raw" pad 0.2 0.4
export KILN_TEST_SPEECH_WIN=$(to_windows "$scratch/speech.raw")
export KILN_TEST_MIC_FIFO_WIN=$(to_windows "$KILN_TEST_MIC_FIFO")

# Warm up: the server first, then one trivial program (which makes the prefix
# the first time). No standard input: Wine would hold the caller's pipe.
mkdir -p "$prefix"
timeout 120 "$wineserver" -p
timeout 300 "$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
set +e
"$wine" "$@" </dev/null
rc=$?
set -e
exit $rc
