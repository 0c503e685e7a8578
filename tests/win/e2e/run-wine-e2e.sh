#!/usr/bin/env bash
# The Windows program end to end under Wine on a private desktop (see
# tests/e2e/with-desktop.sh), with the WebView2 stand-in beside it in place of
# the runtime: it starts with its tray icon, both windows (the indicator
# hidden) and both shortcuts; a session token handed over through a page
# message of the stand-in lets a dictation made with SendInput presses record
# from the pipe microphone, run the whisper-cli stand-in, reach the local cloud
# stand-in and type the text into an EDIT control, also when the main window
# came to the front during the recording, while the indicator never takes the
# foreground and its page gets the microphone's levels; history.json holds it; a
# second start brings the hidden main window to the front and ends with 0, and
# Quit from the tray menu ends with 0; a start while another program holds the
# shortcut says why in a dialog and ends with 101. Without any
# runtime the program says so in a dialog that offers the runtime's download
# page, opens it on "Yes" and ends with a non-zero code. A browser process
# that keeps ending is started again three times a minute, then the program
# ends with the same dialog.
#
# Usage: run-wine-e2e.sh <wine> <talvik.exe> <stand-in dll> <whisper-cli.exe> <desktop tool> <artifacts> <port>
# Every wait is bounded; every process started here is ended by its id, and
# the private Wine prefix's server last.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${KILN_TEST_MIC_FIFO:-}" ]]; then
  exec "$here/../../e2e/with-desktop.sh" "$here/run-wine-e2e.sh" "$@"
fi
[[ $# -eq 7 ]] || { echo "usage: run-wine-e2e.sh <wine> <talvik.exe> <dll> <whisper-cli.exe> <tool> <artifacts> <port>" >&2; exit 2; }
wine=$1 program=$2 standin_dll=$3 whisper=$4 tool_exe=$5 artifacts=$6 port=$7

source "$here/../../support/desktop_test.sh"
log_tag=wine-e2e
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvik-wine-e2e.XXXXXX")
mkdir -p "$artifacts"
use_wine_prefix "$(command -v "$wine")" "$scratch/prefix"
finish() {
  local rc=$?
  end_started
  # The prefix is ours alone: its server ends whatever Windows processes are left in it.
  [[ -n "$wineserver" && -d "$WINEPREFIX" ]] && timeout 20 "$wineserver" -k 2>/dev/null || true
  for f in talvik.err second.err taken.err taken-dialog.txt missing.err missing-dialog.txt opened.txt crashing.err crashing-dialog.txt \
    cloud.log typed.txt standin/log.jsonl; do
    [[ -f "$scratch/$f" ]] && cp "$scratch/$f" "$artifacts/wine-e2e-$(basename "$f")" || true
  done
  [[ -n "${appdir:-}" && -f "$appdir/history.json" ]] && cp "$appdir/history.json" "$artifacts/wine-e2e-history.json" || true
  if (( rc != 0 )); then
    echo "---- talvik stderr ----" >&2; cat "$scratch/talvik.err" >&2 || true
    echo "---- stand-in log (last lines) ----" >&2; tail -n 40 "$scratch/standin/log.jsonl" >&2 || true
  fi
  rm -rf "$scratch"
  exit $rc
}
trap finish EXIT INT TERM

# Windows programs get no standard input: the first one would keep ctest's pipe open.
run_wine() { timeout "$1" "$wine" "${@:2}" </dev/null; }

# ---- a private prefix, started once so later starts are quick ----
say "preparing the Wine prefix"
# A server that stays: one that ends a moment after the last program of a step
# takes a program started just then with it (its first window failed).
mkdir -p "$WINEPREFIX"
timeout 120 "$wineserver" -p
run_wine 120 "$tool_exe" >/dev/null 2>&1 || true  # prints its usage: the prefix now exists
[[ -d "$WINEPREFIX/drive_c" ]] || die "the Wine prefix was not created"
user=$(id -un)
roaming="$WINEPREFIX/drive_c/users/$user/AppData/Roaming"
appdir="$roaming/com.brekholt.talvik-app"

# ---- no runtime at all: a dialog names it, offers the download page and the program ends non-zero ----
# Wine hands an address to the host's opener: a stand-in records it.
mkdir -p "$scratch/bare" "$scratch/opener"
cp "$program" "$scratch/bare/talvik.exe"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s"\n' "$scratch/opened.txt" >"$scratch/opener/xdg-open"
chmod +x "$scratch/opener/xdg-open"
run_wine 60 "$tool_exe" dialog "WebView2 runtime missing" "$(winpath "$scratch")\\missing-dialog.txt" 45 yes \
  2>"$scratch/dialog.err" &
dialog_pid=$!
pids+=($dialog_pid)
set +e
(cd "$scratch/bare" && PATH="$scratch/opener:$PATH" run_wine 90 "$scratch/bare/talvik.exe" >/dev/null 2>"$scratch/missing.err")
code=$?
set -e
wait "$dialog_pid" || die "no dialog about the missing runtime: $(cat "$scratch/dialog.err")"
(( code != 0 && code != 124 )) || die "without a runtime the program ended with $code"
download=https://developer.microsoft.com/microsoft-edge/webview2/
grep -q "WebView2 runtime" "$scratch/missing-dialog.txt" || die "the dialog does not name the runtime: $(cat "$scratch/missing-dialog.txt")"
grep -qF "$download" "$scratch/missing-dialog.txt" || die "the dialog gives no download address: $(cat "$scratch/missing-dialog.txt")"
grep -q "WebView2 runtime" "$scratch/missing.err" || die "stderr does not name the runtime: $(cat "$scratch/missing.err")"
wait_for 30 grep -qxF "$download" "$scratch/opened.txt" || die "\"Yes\" did not open the download page: $(cat "$scratch/opened.txt" 2>&1)"
say "missing runtime: dialog shown, download page opened, exit code $code"

# ---- the program's folder: the program, the stand-in runtime, the recogniser ----
mkdir -p "$scratch/bin" "$scratch/standin"
cp "$program" "$scratch/bin/talvik.exe"
cp "$standin_dll" "$scratch/bin/WebView2Loader.dll"
cp "$whisper" "$scratch/bin/whisper-cli.exe"
export WEBVIEW2_STANDIN_DIR
WEBVIEW2_STANDIN_DIR=$(winpath "$scratch/standin")
standin_log="$scratch/standin/log.jsonl"
place_model "$appdir"

# ---- the cloud stand-in ----
email="wine-e2e@talvik.test" password="Geheim-2026"
start_cloud_standin "$port" "$scratch" "$email" "$password"

# ---- the window that holds the focus while we dictate ----
run_wine 600 "$tool_exe" entry "$(winpath "$scratch")\\typed.txt" 2>"$scratch/entry.err" &
pids+=($!)
wait_for 60 test -f "$scratch/typed.txt.ready" || die "the focus window did not appear: $(cat "$scratch/entry.err")"

# ---- the program ----
logged() {  # logged <python condition on entry e> [count]: the stand-in logged it (count times)
  python3 - "$standin_log" "$1" "${2:-1}" <<'PY'
import json, sys
try:
    entries = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
except FileNotFoundError:
    sys.exit(1)
sys.exit(0 if sum(1 for e in entries if eval(sys.argv[2])) >= int(sys.argv[3]) else 1)
PY
}
(cd "$scratch" && exec timeout 600 "$wine" "$scratch/bin/talvik.exe" </dev/null >"$scratch/talvik.out" 2>"$scratch/talvik.err") &
talvik_pid=$!
pids+=($talvik_pid)
wait_for 60 logged "e['event'] == 'NavigationCompleted'" 2 || die "the two pages did not load"
logged "e['event'] == 'Navigate' and e['uri'] == 'http://kiln.localhost/index.html' and e['view'] == 0" ||
  die "the main window's page is not the first web view"
logged "e['event'] == 'Navigate' and e['uri'] == 'http://kiln.localhost/recording-indicator' and e['view'] == 1" ||
  die "the indicator's page is not the second web view"
run_wine 30 "$tool_exe" indicator hidden 0 || die "the indicator is not hidden"
logged "e['event'] == 'put_IsVisible' and e['view'] == 0 and e['value'] == True" || die "the main window is not shown"
! logged "e['event'] == 'unexpected'" || die "the host called something the runtime does not have"
wait_for 30 run_wine 30 "$tool_exe" taken alt+q || die "the dictation shortcut is not registered"
wait_for 30 run_wine 30 "$tool_exe" taken alt+w || die "the translation shortcut is not registered"
say "started: both pages, both shortcuts"

command_no=0
standin_command() {  # standin_command <json>: one command file for the stand-in
  command_no=$((command_no + 1))
  local name
  name=$(printf '%04d' "$command_no")
  printf '%s' "$1" >"$scratch/standin/$name.tmp"
  mv "$scratch/standin/$name.tmp" "$scratch/standin/$name.cmd"
}
page_message() {  # page_message <view> <envelope json>
  standin_command "$(python3 -c 'import json,sys; print(json.dumps({"op": "message", "view": int(sys.argv[1]), "source": "http://kiln.localhost/index.html", "text": sys.argv[2]}))' "$1" "$2")"
}

# ---- the session, as the page hands it over after signing in ----
token=$(python3 - "$port" "$email" "$password" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/auth/v1/token?grant_type=password",
                             data=json.dumps({"email": sys.argv[2], "password": sys.argv[3]}).encode(),
                             headers={"Content-Type": "application/json"}, method="POST")
print(json.load(urllib.request.urlopen(req, timeout=20))["access_token"])
PY
) || die "no session from the cloud stand-in"
page_message 0 "{\"id\":1,\"cmd\":\"set_auth_token\",\"args\":{\"token\":\"$token\"}}"
wait_for 30 logged "e['event'] == 'ExecuteScript' and e['view'] == 0 and '__reply(1, true, null)' in e['script']" ||
  die "set_auth_token was not answered"
say "session handed over"
# The indicator's page listens to the microphone's level, as its script does.
page_message 1 '{"id":2,"cmd":"plugin:event|listen","args":{"event":"audio-level","target":{"kind":"Any"},"handler":7}}'
wait_for 30 logged "e['event'] == 'ExecuteScript' and e['view'] == 1 and '__reply(2, true' in e['script']" ||
  die "the indicator's page could not listen to audio-level"
levels_seen() {  # levels_seen: the audio-level payloads the indicator's web view got, in order
  python3 - "$standin_log" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line) if line.strip() else {}
    script = e.get("script", "")
    if e.get("event") == "ExecuteScript" and e.get("view") == 1 and script.startswith("window.__KILN__ && window.__KILN__.__call(7, "):
        print(json.loads(script[len("window.__KILN__ && window.__KILN__.__call(7, "):-2])["payload"])
PY
}

# ---- a dictation ----
text="Guten Morgen, wie geht es dir?"
echo "$text" >"$model.standin-text"
make_speech "$text" "$scratch/speech.raw"

run_wine 30 "$tool_exe" press kiln-focus-entry alt+q || die "cannot press the shortcut"
run_wine 30 "$tool_exe" indicator shown 20 || die "the recording did not start (the indicator stays hidden)"
sleep 0.5
run_wine 30 "$tool_exe" foreground kiln-focus-entry 0 || die "the indicator took the foreground"
say "recording; the focus window kept the foreground"
# The user looks at the main window meanwhile: the text still goes where the recording started.
run_wine 60 "$tool_exe" menu KilnTrayWindow 1 30 || die "cannot pick Show Settings in the tray menu"
run_wine 30 "$tool_exe" foreground talvik 20 || die "the main window did not come to the front"
# Wine's capture reads from a sound-server stream: the program must be on the
# pipe source itself, not on another endpoint that only carries silence.
recording_from_pipe() {
  local source
  source=$(pactl list short sources | awk '$2 == "kiln_mic" { print $1 }')
  pactl list short source-outputs | awk -v s="$source" '$2 == s { found = 1 } END { exit !found }'
}
wait_for 20 recording_from_pipe || die "no capture stream on the pipe source: $(pactl list short source-outputs)"
wait_for 10 test "$(levels_seen | wc -l)" -ge 3 || die "no audio-level events reach the indicator's page"
before_speech=$(levels_seen | wc -l)
# Written as a microphone delivers it, 20 ms at a time: the pipe source passes
# on whatever arrives at once, and a burst overruns Wine's capture buffer,
# which holds a tenth of a second.
timeout 60 python3 - "$scratch/speech.raw" "$KILN_TEST_MIC_FIFO" <<'PY' || die "could not write the speech into the pipe source"
import sys, time
data = open(sys.argv[1], "rb").read()
chunk = 640  # 20 ms of s16le at 16 kHz
with open(sys.argv[2], "wb", buffering=0) as fifo:
    start = time.monotonic()
    for n, at in enumerate(range(0, len(data), chunk)):
        delay = start + n * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        fifo.write(data[at:at + chunk])
PY
# Levels are RMS times 50000: silence stays near 0, espeak's speech reaches thousands.
levels_seen | awk -v n="$before_speech" 'NR <= n && $1 > 500 { loud = 1 } NR > n && $1 > 2000 { speech = 1 }
  END { exit !(speech && !loud) }' ||
  die "the indicator's page did not get low levels before the speech and high ones with it: $(levels_seen | tr '\n' ' ')"
say "the indicator's page got the microphone's levels: $(levels_seen | awk -v n="$before_speech" \
  'NR <= n && $1 > q { q = $1 } NR > n && $1 > p { p = $1 } END { printf "peak %d before the speech, %d with it", q, p }')"
run_wine 30 "$tool_exe" press - alt+q || die "cannot press the shortcut again"
typed() { grep -qF -- "$text" "$scratch/typed.txt"; }
wait_for 90 typed || die "the dictated text did not arrive in the EDIT control"
run_wine 30 "$tool_exe" foreground kiln-focus-entry 0 || die "the focus window did not get the foreground back"
say "typed"
run_wine 60 "$tool_exe" indicator hidden 30 || die "the indicator stays after the dictation"
wait_for 30 history_holds "$appdir/history.json" "$text" || die "history.json does not hold the dictation"
python3 - "$scratch/cloud.log" "$text" "$token" <<'PY' || die "no polishing request with the transcript and the session"
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
sys.exit(0 if any(e["path"] == "/functions/v1/polish-text" and e["body"]["text"] == sys.argv[2]
                  and e["authorization"] == "Bearer " + sys.argv[3] for e in entries) else 1)
PY
kill -0 "$talvik_pid" || die "the program ended"

# ---- a second start brings the running copy's main window to the front and ends with 0 ----
run_wine 30 "$tool_exe" close talvik 20 || die "a close request did not hide the main window"
run_wine 30 "$tool_exe" foreground kiln-focus-entry 20 || die "the focus window is not in front"
set +e
(cd "$scratch" && run_wine 120 "$scratch/bin/talvik.exe" >/dev/null 2>"$scratch/second.err")
code=$?
set -e
(( code == 0 )) || die "a second start ended with $code, not 0: $(cat "$scratch/second.err")"
run_wine 30 "$tool_exe" foreground talvik 20 || die "a second start did not bring the main window to the front"
kill -0 "$talvik_pid" || die "the running copy ended at a second start"
say "second start: the main window came to the front, exit code 0"

# ---- Quit from the tray menu ends the program with 0 ----
# The menu is "Show Settings", "Quit".
run_wine 60 "$tool_exe" menu KilnTrayWindow 2 30 || die "cannot pick Quit in the tray menu"
deadline=$((SECONDS + 30))
while kill -0 "$talvik_pid" 2>/dev/null && (( SECONDS < deadline )); do sleep 0.2; done
kill -0 "$talvik_pid" 2>/dev/null && die "Quit did not end the program"
set +e; wait "$talvik_pid"; code=$?; set -e
(( code == 0 )) || die "the program ended with $code after Quit"
say "Quit: 0"

# ---- another program holds the shortcut: a dialog says so, then 101 ----
run_wine 120 "$tool_exe" hold alt+q "$(winpath "$scratch")\\held.txt" 90 2>"$scratch/hold.err" &
hold_pid=$!
pids+=($hold_pid)
wait_for 30 test -f "$scratch/held.txt" || die "cannot hold the shortcut: $(cat "$scratch/hold.err")"
run_wine 60 "$tool_exe" dialog talvik "$(winpath "$scratch")\\taken-dialog.txt" 45 2>"$scratch/dialog.err" &
dialog_pid=$!
pids+=($dialog_pid)
set +e
(cd "$scratch" && run_wine 90 "$scratch/bin/talvik.exe" >/dev/null 2>"$scratch/taken.err")
code=$?
set -e
wait "$dialog_pid" || die "no dialog when the shortcut is taken: $(cat "$scratch/dialog.err")"
(( code == 101 )) || die "with the shortcut taken the program ended with $code, not 101"
grep -q "already taken by another program" "$scratch/taken-dialog.txt" ||
  die "the dialog does not say the shortcut is taken: $(cat "$scratch/taken-dialog.txt")"
kill "$hold_pid" 2>/dev/null || true
say "shortcut taken: the dialog said why, exit code 101"

# ---- a browser process that keeps ending: three restarts, then the dialog and the end ----
rm -f "$standin_log"
(cd "$scratch" && exec timeout 300 "$wine" "$scratch/bin/talvik.exe" </dev/null >/dev/null 2>"$scratch/crashing.err") &
talvik_pid=$!
pids+=($talvik_pid)
for round in 1 2 3; do
  wait_for 60 logged "e['event'] == 'NavigationCompleted'" $((2 * round)) || die "the pages did not load (round $round)"
  view=$(( 2 * (round - 1) ))
  standin_command "{\"op\": \"process_failed\", \"view\": $view, \"kind\": 0}"
done
wait_for 60 logged "e['event'] == 'NavigationCompleted'" 8 || die "the third restart did not load both pages"
run_wine 60 "$tool_exe" dialog "WebView2 runtime missing" "$(winpath "$scratch")\\crashing-dialog.txt" 45 no \
  2>"$scratch/dialog.err" &
dialog_pid=$!
pids+=($dialog_pid)
standin_command '{"op": "process_failed", "view": 6, "kind": 0}'
wait "$dialog_pid" || die "no dialog after the fourth end of the browser process: $(cat "$scratch/dialog.err")"
grep -q "4 times within a minute" "$scratch/crashing-dialog.txt" || die "the dialog does not say why: $(cat "$scratch/crashing-dialog.txt")"
deadline=$((SECONDS + 30))
while kill -0 "$talvik_pid" 2>/dev/null && (( SECONDS < deadline )); do sleep 0.2; done
kill -0 "$talvik_pid" 2>/dev/null && die "the program goes on after the dialog"
set +e; wait "$talvik_pid"; code=$?; set -e
(( code == 1 )) || die "a runtime that keeps crashing ended the program with $code, not 1"
logged "e['event'] == 'CreateCoreWebView2EnvironmentWithOptions'" 5 && die "a fourth restart was made"
say "passed"
