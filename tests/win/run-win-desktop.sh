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

source "$here/../support/desktop_test.sh"
prefix=$1; shift
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
use_wine_prefix "$wine" "$prefix"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiln-win-desktop.XXXXXX")
cleanup() {
  local rc=$?
  timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
  exit $rc
}
trap cleanup EXIT INT TERM

make_speech "Guten Tag, dies ist eine Aufnahme für den Test." "$scratch/speech.raw"
# Wine hands an address to the host's opener: a stand-in records it (KILN_TEST_OPENED_WIN).
mkdir -p "$scratch/opener"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$scratch/opened.txt" >"$scratch/opener/xdg-open"
chmod +x "$scratch/opener/xdg-open"
export PATH="$scratch/opener:$PATH"
export KILN_TEST_OPENED_WIN=$(winpath "$scratch/opened.txt")
export KILN_TEST_SPEECH_WIN=$(winpath "$scratch/speech.raw")
export KILN_TEST_MIC_FIFO_WIN=$(winpath "$KILN_TEST_MIC_FIFO")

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
