#!/usr/bin/env bash
# The whole program end to end on a private desktop (see with-desktop.sh):
# sign in through the real page against the local cloud stand-in, dictate with
# the shortcut while German speech plays into the microphone, and check the
# recording indicator's level bars (low in silence, rising and moving with the
# speech, low again after it) and its processing pill, each showing nothing of
# an earlier state or mode (the translation under a compositing manager, the
# dictation before it without one), the text typed into another window, the
# history, the duration report and the translation shortcut (its text goes to
# the window of the recording's start, though the main window came up); a
# second start brings the hidden main window to the front and ends with 0; a
# start while another program holds the shortcut shows a dialog before 101;
# both windows carry the application's icon, the tray
# icon docks in an XEmbed tray where no StatusNotifier host runs, and nothing
# critical reaches standard error.
# Screenshots and logs go to the artifacts folder.
#
# Usage: run-e2e.sh <talvik> <whisper-cli stand-in> <focus entry> <tray watcher> <artifacts dir> <cloud port> <xembed tray>
# The program's page must have been built with
# VITE_CLOUD_PROJECT_URL=http://127.0.0.1:<cloud port>. Every wait is bounded;
# every process started here is ended by its id.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${KILN_TEST_MIC_FIFO:-}" ]]; then
  exec "$here/with-desktop.sh" "$here/run-e2e.sh" "$@"
fi
[[ $# -eq 7 ]] || { echo "usage: run-e2e.sh <talvik> <whisper-cli> <focus-entry> <watcher> <artifacts> <port> <xembed-tray>" >&2; exit 2; }
program=$1 standin=$2 entry_program=$3 watcher_program=$4 artifacts=$5 port=$6 xembed_program=$7
icon_png="$here/../../icons/32x32.png"  # the bundle's window icon

source "$here/../support/desktop_test.sh"
log_tag=e2e
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvik-e2e.XXXXXX")
mkdir -p "$artifacts"
appdir=""
finish() {
  local rc=$?
  end_started
  for f in talvik.err talvik.out second.err taken.err xembed-talvik.err cloud.log typed.txt; do
    [[ -f "$scratch/$f" ]] && cp "$scratch/$f" "$artifacts/e2e-$f" || true
  done
  [[ -f "$appdir/history.json" ]] && cp "$appdir/history.json" "$artifacts/e2e-history.json" || true
  if (( rc != 0 )); then
    echo "---- talvik stderr ----" >&2; cat "$scratch/talvik.err" >&2 || true
    echo "---- typed text ----" >&2; cat "$scratch/typed.txt" >&2 || true; echo >&2
  fi
  rm -rf "$scratch"
  exit $rc
}
trap finish EXIT INT TERM

# Tools that wait on the X server get a bound of their own.
xdo() { timeout 20 xdotool "$@"; }
shot() { timeout 20 import "$@"; }

# ---- the program's folders: binary with the stand-in beside it, data, temp ----
mkdir -p "$scratch/bin" "$scratch/data" "$scratch/tmp"
cp "$program" "$scratch/bin/talvik"
cp "$standin" "$scratch/bin/whisper-cli"
export XDG_DATA_HOME="$scratch/data" TMPDIR="$scratch/tmp"
appdir="$XDG_DATA_HOME/com.brekholt.talvik-app"
place_model "$appdir"

# ---- the cloud stand-in ----
email="e2e@talvik.test" password="Geheim-2026"
echo '{}' >"$scratch/translations.json"
start_cloud_standin "$port" "$scratch" "$email" "$password" --translations "$scratch/translations.json"

# ---- German speech as the microphone's format ----
make_speech "Guten Morgen, wie geht es dir?" "$scratch/first.raw"
make_speech "Wie spät ist es?" "$scratch/second.raw"

# ---- a separate window that holds the focus while we dictate ----
"$entry_program" "$scratch/typed.txt" 2>"$scratch/entry.err" &
pids+=($!)
wait_for 30 test -f "$scratch/typed.txt.ready" || die "the focus window did not appear"
# find_window <variable> <xdotool search arguments...>: a search fails with BadWindow when
# another client's window goes away while it walks the tree, so it counts only once it
# names a window.
find_window() {
  local var=$1 found; shift
  found=$(xdo search "$@" 2>/dev/null | head -n1) || return 1
  [[ -n "$found" ]] || return 1
  printf -v "$var" '%s' "$found"
}
wait_for 30 find_window entry_window --limit 1 --name '^kiln-focus-entry$' || die "cannot find the focus window"

# ---- a tray host stand-in, so the indicator can be read and its menu clicked ----
"$watcher_program" "$scratch/tray-items" 2>"$scratch/watcher.err" &
watcher_pid=$!
pids+=($watcher_pid)
wait_for 30 test -f "$scratch/tray-items.ready" || die "the tray watcher did not start"

# ---- the program ----
(cd "$scratch" && exec "$scratch/bin/talvik" >"$scratch/talvik.out" 2>"$scratch/talvik.err") &
talvik_pid=$!
pids+=($talvik_pid)
wait_for 60 find_window main_window --onlyvisible --name '^talvik$' || die "the main window did not appear"

not_blank() {  # not_blank <png>: more than one colour in the picture
  local spread
  spread=$(convert "$1" -format '%[fx:standard_deviation]' info: 2>/dev/null) || return 1
  awk -v s="$spread" 'BEGIN { exit !(s > 0.02) }'
}
shoot_window() {  # shoot_window <window id> <png>
  shot -window "$1" "$2" 2>/dev/null && not_blank "$2"
}
# The page may still be blank right after it loaded: wait for its content.
wait_for 60 shoot_window "$main_window" "$artifacts/e2e-main-window-signin.png" ||
  die "the main window stays blank"
# Content may still be the "Loading..." view, which takes no keys: wait for the
# form itself, seen by its button, the one violet area of the sign-in view
# (over a hundredth of the window).
signin_form_shown() {
  local png="$artifacts/e2e-main-window-signin.png" violet
  shot -window "$main_window" "$png" 2>/dev/null || return 1
  violet=$(convert "$png" -alpha off -fuzz 10% -fill black +opaque '#7c3aed' -fill white -opaque '#7c3aed' \
    -format '%[fx:mean*w*h > w*h/100]' info:) || return 1
  [[ "$violet" == 1 ]]
}
wait_for 60 signin_form_shown || die "the main window does not show the sign-in form"

# ---- sign in through the page's own form, with the keyboard ----
say "signing in"
xdo windowfocus --sync "$main_window"
xdo key --clearmodifiers Tab
xdo type --delay 40 "$email"
xdo key Tab
xdo type --delay 40 "$password"
xdo key Return
signed_in() { grep -q '"path": "/auth/v1/token"' "$scratch/cloud.log" && grep -q '"grant_type": \["password"\]' "$scratch/cloud.log"; }
wait_for 60 signed_in || die "the page did not send the sign-in"
# The page hands the token to the back end as it shows the signed-in view;
# a shortcut pressed before that only asks for a sign-in.
signed_in_view() {  # a tenth of the window differs from the sign-in form
  local png="$artifacts/e2e-main-window-signed-in.png" changed size
  shoot_window "$main_window" "$png" || return 1
  changed=$(compare -metric AE -fuzz 5% "$artifacts/e2e-main-window-signin.png" "$png" null: 2>&1 >/dev/null) || true
  size=$(identify -format '%[fx:w*h]' "$png") || return 1
  awk -v n="${changed%% *}" -v size="$size" 'BEGIN { exit !(n + 0 > size / 10) }'
}
wait_for 60 signed_in_view || die "the page does not show the signed-in view"

wait_for 30 test -s "$scratch/tray-items" || die "the tray icon did not register"
read -r tray_name tray_path <"$scratch/tray-items"
tray_property() {  # tray_property <name>: the indicator's property as gdbus prints it
  gdbus call --session --dest "$tray_name" --object-path "$tray_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
tray_label_is() { tray_property XAyatanaLabel | grep -qF "<'$1'>"; }
tray_click() {  # tray_click <menu label>
  local menu layout id
  menu=$(tray_property Menu | sed -n "s/.*objectpath '\([^']*\)'.*/\1/p")
  layout=$(gdbus call --session --dest "$tray_name" --object-path "$menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
  id=$(python3 -c 'import re,sys; print(re.search(r"<\((\d+), \{[^}]*.label.: <.%s.>" % re.escape(sys.argv[2]), sys.argv[1]).group(1))' "$layout" "$1")
  gdbus call --session --dest "$tray_name" --object-path "$menu" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
}

# window_icon_is <window id> <png>: the window's _NET_WM_ICON is the picture,
# at its size, pixel for pixel (colour where it is not fully transparent).
window_icon_is() {
  local values
  values=$(timeout 20 xprop -id "$1" -notype -f _NET_WM_ICON 32c '=$0+' _NET_WM_ICON 2>/dev/null) || return 1
  python3 - "$2" "$values" <<'PY'
import subprocess, sys
png, text = sys.argv[1], sys.argv[2]
if "=" not in text:
    sys.exit(1)
values = [int(v) for v in text.split("=", 1)[1].split(",")]
w, h = map(int, subprocess.run(["identify", "-format", "%w %h", png], capture_output=True, text=True, check=True).stdout.split())
rgba = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
if values[:2] != [w, h] or len(values) < 2 + w * h:
    sys.exit(1)
for i in range(w * h):
    r, g, b, a = rgba[4 * i:4 * i + 4]
    argb = values[2 + i]
    if argb >> 24 != a or (a > 0 and argb & 0xFFFFFF != r << 16 | g << 8 | b):
        sys.exit(1)
PY
}

visible_talvik_windows() { xdo search --onlyvisible --pid "$talvik_pid" 2>/dev/null | wc -l; }
indicator_shown() { (( $(visible_talvik_windows) >= 2 )); }
indicator_hidden() { (( $(visible_talvik_windows) <= 1 )); }
find_indicator() {  # the program's visible window other than the main one
  local w
  for w in $(xdo search --onlyvisible --pid "$talvik_pid" 2>/dev/null); do
    [[ "$w" != "$main_window" ]] && { indicator_window=$w; return 0; }
  done
  return 1
}
# dictate <shortcut> <speech file> <tag>: one dictation into the focus window
dictate() {
  local shortcut=$1 speech=$2 tag=$3
  xdo windowfocus --sync "$entry_window"
  xdo key --clearmodifiers "$shortcut"
  wait_for 10 indicator_shown || die "$tag: the recording did not start (tray: $(tray_property XAyatanaLabel))"
  say "$tag: recording"
  wait_for 10 tray_label_is " REC" || die "$tag: the tray title does not say REC"
  wait_for 10 find_indicator || die "cannot find the indicator window"
  if [[ "$tag" == dictation ]]; then
    window_icon_is "$main_window" "$icon_png" || die "the main window does not carry the application's icon"
    window_icon_is "$indicator_window" "$icon_png" || die "the indicator window does not carry the application's icon"
    say "both windows carry the application's icon"
  fi
  # The speech at its own pace between silences, while the bars are read off the screen.
  local colour=red
  [[ "$tag" == translation ]] && colour=blue
  mkdir -p "$artifacts/e2e-levels"
  timeout 60 python3 "$here/indicator_levels.py" levels "$colour" "$KILN_TEST_MIC_FIFO" "$speech" "$indicator_window" \
    "$artifacts/e2e-levels" >"$artifacts/e2e-levels-$tag.txt" 2>"$scratch/levels.err" ||
    die "$tag: the indicator's level bars do not follow the microphone: $(cat "$scratch/levels.err")"
  say "$tag: the level bars follow the microphone: $(tr '\n' ' ' <"$artifacts/e2e-levels-$tag.txt")"
  # The indicator's page paints a moment after its first show: wait for it, bounded.
  indicator_painted() {
    shot -window root "$artifacts/e2e-$tag-screen.png" 2>/dev/null &&
      convert "$artifacts/e2e-$tag-screen.png" -crop 120x56+20+20 +repage "$artifacts/e2e-$tag-indicator.png" &&
      not_blank "$artifacts/e2e-$tag-indicator.png"
  }
  wait_for 20 indicator_painted || say "$tag: the indicator still looks blank on the screenshot"
  shot -window "$main_window" "$artifacts/e2e-$tag-main-window.png" 2>/dev/null || true
  if [[ "$tag" == translation ]]; then
    # The user looks at the main window meanwhile: the text still goes where the recording started.
    tray_click "Show Settings"
    wait_for 10 focus_is "$main_window" || die "$tag: the main window did not take the focus from the tray (focus on $(xdo getwindowfocus 2>&1), main $main_window, entry $entry_window)"
  else
    xdo windowfocus --sync "$entry_window"
  fi
  # The recogniser waits until the processing pill has been read.
  echo "$scratch/recognise-$tag" >"$model.standin-wait"
  xdo key --clearmodifiers "$shortcut"
  wait_for 10 tray_label_is " WORKING ..." || die "$tag: the tray title does not say WORKING"
  sleep 1  # the page paints its processing state
  timeout 60 python3 "$here/indicator_levels.py" processing "$colour" "$indicator_window" "$artifacts/e2e-levels" \
    2>"$scratch/levels.err" || die "$tag: the processing pill shows more than its label: $(cat "$scratch/levels.err")"
  say "$tag: the processing pill shows its label only"
  touch "$scratch/recognise-$tag"
  wait_for 60 indicator_hidden || die "$tag: the indicator stays after the recording"
  rm -f "$model.standin-wait"
}
focus_is() { [[ "$(xdo getwindowfocus 2>/dev/null)" == "$1" ]]; }

typed_contains() { grep -qF -- "$1" "$scratch/typed.txt"; }
history_has() { history_holds "$appdir/history.json" "$1"; }
cloud_call() {  # cloud_call <path> <python condition on entry e>
  python3 - "$scratch/cloud.log" "$1" "$2" <<'PY'
import json, sys
entries = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8") if l.strip()]
sys.exit(0 if any(e["path"] == sys.argv[2] and eval(sys.argv[3]) for e in entries) else 1)
PY
}

# ---- dictation ----
first="Guten Morgen, wie geht es dir?"
echo "$first" >"$model.standin-text"
dictate alt+q "$scratch/first.raw" dictation
wait_for 60 typed_contains "$first" || die "the dictated text did not arrive in the focused window"
say "dictation typed"
wait_for 30 history_has "$first" || die "history.json does not hold the dictation"
cloud_call /functions/v1/polish-text \
  "e['body']['text'] == '$first' and e['x_app_version'] == '1.1.4' and (e['authorization'] or '').startswith('Bearer ')" ||
  die "no polishing request with the transcript, version and token"
wait_for 30 cloud_call /functions/v1/record-session "e['body']['duration_seconds'] >= 1" ||
  die "the duration was not reported"

# ---- translation ----
second="Wie spät ist es?"
translated="What time is it?"
echo "$second" >"$model.standin-text"
python3 -c 'import json,sys; json.dump({sys.argv[1]: sys.argv[2]}, open(sys.argv[3], "w"))' \
  "$second" "$translated" "$scratch/translations.json"
# The translation under a compositing manager, the dictation before it without.
xcompmgr 2>"$scratch/xcompmgr.err" &
pids+=($!)
sleep 1  # it redirects the windows as it starts
dictate alt+w "$scratch/second.raw" translation
wait_for 60 typed_contains "$translated" || die "the translated text did not arrive in the window of the recording's start"
focus_is "$entry_window" || die "the window of the recording's start did not get the focus back"
say "translation typed where the recording started, after the main window had come up"
cloud_call /functions/v1/translate-text "e['body']['text'] == '$second' and e['body']['target_lang'] == 'en'" ||
  die "no translation request"
wait_for 30 history_has "$translated" || die "history.json does not hold the translation"
kill -0 "$talvik_pid" || die "the program ended"
wait_for 30 tray_label_is "" || die "the tray title was not reset"

# ---- a second start brings the running copy's main window to the front and ends ----
# close_window <window id>: the close request a window manager sends (WM_DELETE_WINDOW).
close_window() {
  timeout 20 python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("message", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit(1)
event = Event()
m = event.message
m.type, m.window, m.format = 33, int(sys.argv[1]), 32  # ClientMessage
m.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
m.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(display, m.window, 0, 0, ctypes.byref(event))
x.XFlush(display)
x.XCloseDisplay(display)
PY
}
viewable() { timeout 20 xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
hidden() { ! viewable "$1"; }
close_window "$main_window" || die "cannot send the main window a close request"
wait_for 10 hidden "$main_window" || die "a close request did not hide the main window"
xdo windowfocus --sync "$entry_window"
set +e
(cd "$scratch" && timeout 60 "$scratch/bin/talvik" >/dev/null 2>"$scratch/second.err")
code=$?
set -e
(( code == 0 )) || die "a second start ended with $code, not 0: $(cat "$scratch/second.err")"
wait_for 10 viewable "$main_window" || die "a second start did not show the running copy's main window"
wait_for 10 focus_is "$main_window" || die "a second start did not give the main window the focus"
kill -0 "$talvik_pid" || die "the running copy ended at a second start"
say "a second start brought the main window to the front"

# ---- "Quit" in the tray menu ends the program with 0 ----
tray_click Quit
deadline=$((SECONDS + 30))
while kill -0 "$talvik_pid" 2>/dev/null && (( SECONDS < deadline )); do sleep 0.2; done
kill -0 "$talvik_pid" 2>/dev/null && die "Quit did not end the program"
set +e; wait "$talvik_pid"; code=$?; set -e
(( code == 0 )) || die "the program ended with $code after Quit"
if grep -n "CRITICAL" "$scratch/talvik.err" >&2; then die "the program wrote CRITICAL lines on standard error"; fi

# ---- another program holds the shortcut: a dialog says why, and after it the end with 101 ----
timeout 120 python3 - "$scratch/held" <<'PY' 2>"$scratch/hold.err" &
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
display = x.XOpenDisplay(None)
if not display:
    sys.exit(1)
# Alt+Q with and without Caps Lock and Num Lock, as a shortcut program grabs it.
for locks in (0, 2, 16, 18):
    x.XGrabKey(display, x.XKeysymToKeycode(display, ord("q")), 8 | locks, x.XDefaultRootWindow(display), 1, 1, 1)
x.XSync(display, 0)
open(sys.argv[1], "w").write("held\n")
time.sleep(100)
PY
hold_pid=$!
pids+=($hold_pid)
wait_for 30 test -f "$scratch/held" || die "cannot hold the shortcut: $(cat "$scratch/hold.err")"
(cd "$scratch" && exec "$scratch/bin/talvik" >/dev/null 2>"$scratch/taken.err") &
taken_pid=$!
pids+=($taken_pid)
find_dialog() {  # the program's window of the dialog type
  local w
  for w in $(xdo search --onlyvisible --pid "$taken_pid" 2>/dev/null); do
    timeout 20 xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_DIALOG &&
      { dialog_window=$w; return 0; }
  done
  return 1
}
wait_for 60 find_dialog || die "no dialog when the shortcut is taken: $(cat "$scratch/taken.err")"
shot -window "$dialog_window" "$artifacts/e2e-taken-dialog.png" 2>/dev/null || true
grep -q "already taken by another program" "$scratch/taken.err" ||
  die "the program did not say the shortcut is taken: $(cat "$scratch/taken.err")"
sleep 1
kill -0 "$taken_pid" 2>/dev/null || die "the program ended without waiting for the dialog"
xdo windowfocus --sync "$dialog_window"
xdo key Return
deadline=$((SECONDS + 30))
while kill -0 "$taken_pid" 2>/dev/null && (( SECONDS < deadline )); do sleep 0.2; done
set +e; wait "$taken_pid"; code=$?; set -e
(( code == 101 )) || die "with the shortcut taken the program ended with $code, not 101"
kill "$hold_pid"
wait "$hold_pid" 2>/dev/null || true
say "shortcut taken: a dialog said why, then 101"

# ---- a desktop whose tray speaks only XEmbed: the icon docks there, quietly ----
kill "$watcher_pid"
wait "$watcher_pid" 2>/dev/null || true
"$xembed_program" "$scratch/xembed-docked" 2>"$scratch/xembed.err" &
pids+=($!)
wait_for 30 test -f "$scratch/xembed-docked.ready" || die "the XEmbed tray did not start: $(cat "$scratch/xembed.err")"
(cd "$scratch" && exec "$scratch/bin/talvik" >/dev/null 2>"$scratch/xembed-talvik.err") &
talvik_pid=$!
pids+=($talvik_pid)
wait_for 60 find_window main_window --all --onlyvisible --pid "$talvik_pid" --name '^talvik$' ||
  die "the main window did not appear beside the XEmbed tray"
wait_for 30 test -s "$scratch/xembed-docked" || die "the tray icon did not dock in the XEmbed tray"
# The tray sizes the icon as it docks; GTK's complaint came with that.
sleep 2
kill "$talvik_pid"
if grep -n "CRITICAL" "$scratch/xembed-talvik.err" >&2; then
  die "beside an XEmbed tray the program wrote CRITICAL lines on standard error"
fi
say "passed"
