#!/usr/bin/env bash
# The Windows installers under Wine, in a prefix of their own: silent NSIS
# install, the installed program's start (its tray icon, its shortcuts, Quit
# from the tray menu), a newer version over a running older one, /UPDATE
# bringing the program back, silent uninstall, and the MSI package's install
# and removal. The user's data folders are never touched. Wine has no WebView2
# runtime: the test stand-in is registered as the installed runtime, so the
# installed folder holds only what the installer put there. The shipped
# programs and libraries are the staged ones, stripped; the newer version
# lacks one CPU library of the older, and upgrading removes it (NSIS and MSI).
#
# Each installer marks the copy it put in place as its own, and the updater
# of an MSI installation takes the newer package (through the framework's
# updater, with a key of the test's). A copy that does not quit is ended by
# the NSIS installer, and only the one in the install folder. The MSI package
# asks a running copy to quit.
#
# Usage: installer_test.sh <wine loader> <setup.exe> <newer setup.exe> <newer version> <package.msi>
#                          <WebView2 stand-in dll> <desktop tool.exe> <newer package.msi>
#                          <staged files> <newer staged files> <library the newer lacks> <objdump>
#                          <updater probe.exe> <minisign> <version>
set -euo pipefail
[[ $# -eq 15 ]] || { echo "usage: installer_test.sh <wine> <setup> <newer setup> <newer version> <msi> <dll> <tool> <newer msi> <stage> <newer stage> <dropped> <objdump> <probe> <minisign> <version>" >&2; exit 2; }
wine=$1 setup=$2 newer=$3 newer_version=$4 msi=$5 standin_dll=$6 tool_exe=$7
newer_msi=$8 stage=$9 newer_stage=${10} dropped=${11} objdump=${12}
probe_exe=${13} minisign=${14} version=${15}

source "$(cd "$(dirname "$0")" && pwd)/../support/desktop_test.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvik-installer.XXXXXX")
# No menu entries on the host for our Start-menu entry either.
use_wine_prefix "$wine" "$scratch/prefix"
cleanup() {
  local rc=$?
  end_started
  timeout 30 "$wineserver" -k 2>/dev/null || true
  rm -rf "$scratch"
  exit $rc
}
trap cleanup EXIT INT TERM

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
run() { timeout 300 "$wine" "$@" </dev/null; }  # no standard input: see the Wine notes

echo "preparing the Wine prefix"
mkdir -p "$WINEPREFIX"
# prepare <what> <command...>: a step that fails says which, and how.
prepare() {
  local what=$1 rc=0; shift
  "$@" >"$scratch/prepare.log" 2>&1 || rc=$?
  ((rc == 0)) && return 0
  echo "FAIL: preparing the prefix: $what ended with $rc" >&2
  tail -n 30 "$scratch/prepare.log" >&2
  exit 1
}
prepare "wineserver -p" "$wineserver" -p
prepare "wineboot -i" run wineboot -i
prepare "cmd /c exit 0" run cmd /c exit 0

local_appdata=$(find "$WINEPREFIX/drive_c/users" -mindepth 3 -maxdepth 3 -type d -path '*/AppData/Local' \
                -not -path '*/Public/*' | head -n1)
[[ -n $local_appdata ]] || { echo "no user folder in the Wine prefix" >&2; exit 1; }
appdata=$(dirname "$local_appdata")/Roaming
instdir=$local_appdata/Programs/talvik
startmenu=$appdata/Microsoft/Windows/Start\ Menu/Programs/talvik.lnk
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\talvik'

# The user's data: the program's files in the roaming folder, the web views'
# data in the local one. Install and uninstall leave both as they are; the
# running program may change its own files, never the ones planted here.
data_roaming=$appdata/com.brekholt.talvik-app
data_local=$local_appdata/com.brekholt.talvik-app
mkdir -p "$data_roaming/models" "$data_local/EBWebView"
head -c 4096 /dev/urandom >"$data_roaming/models/ggml-base.bin"
echo 'kept across updates' >"$data_roaming/notes.txt"
echo 'stored sign-in' >"$data_local/EBWebView/Local Storage"
planted=("$data_roaming/models/ggml-base.bin" "$data_roaming/notes.txt" "$data_local/EBWebView/Local Storage")
planted_before=$(sha256sum "${planted[@]}")
data_untouched() { [[ $(sha256sum "${planted[@]}" 2>/dev/null) == "$planted_before" ]]; }
# Around the steps where the program does not run: the whole of both folders.
folders_sum() {
  local d
  for d in "$data_roaming" "$data_local"; do
    (cd "$d" && find . | sort && find . -type f -print0 | sort -z | xargs -0 sha256sum)
  done
}
folders_mark() { folders_before=$(folders_sum); }
folders_same() { [[ $(folders_sum) == "$folders_before" ]]; }

# The stand-in runtime, where the runtime's updater records the installed one:
# its folder, and its version where installers look for it.
runtime_dir=$WINEPREFIX/drive_c/webview2-standin/120.0.2210.91
mkdir -p "$runtime_dir/EBWebView/x64"
cp "$standin_dll" "$runtime_dir/EBWebView/x64/EmbeddedBrowserWebView.dll"
run reg add 'HKCU\SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v EBWebView /t REG_SZ /d 'C:\webview2-standin\120.0.2210.91' /f >/dev/null
run reg add 'HKCU\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /t REG_SZ /d '120.0.2210.91' /f >/dev/null

reg_value() {  # reg_value <name> [key]: the value of the uninstall entry (or of key), or nothing
  run reg query "${2:-$key}" /v "$1" 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}
# The folder an installer kind (nsis, msi) marked as its own, in lower case and
# without a last backslash; nothing when it marked none.
kind_location() { reg_value InstallLocation "HKCU\\Software\\talvik\\$1" | tr 'A-Z' 'a-z' | sed 's/\\$//'; }
# The install folder as Windows names it.
instdir_c='C:\users\'"$(basename "$(dirname "$(dirname "$local_appdata")")")"'\AppData\Local\Programs\talvik'
instdir_win() { echo "$instdir_c" | tr 'A-Z' 'a-z'; }
installed_files() {
  [[ -f $instdir/talvik.exe && -f $instdir/whisper-cli.exe && -f $instdir/uninstall.exe && -f $instdir/icons/icon.ico &&
     -f $instdir/icons/32x32.png && -f $instdir/icons/128x128.png && -f $instdir/icons/128x128@2x.png &&
     -f $instdir/icons/icon.icns ]]
}
# The programs and libraries in the install folder are exactly the staged ones.
binaries_of() { (cd "$1" && find . -maxdepth 1 -type f \( -name '*.exe' -o -name '*.dll' \) ! -name uninstall.exe | sort); }
same_binaries() {  # same_binaries <stage>
  [[ $(binaries_of "$instdir") == "$(binaries_of "$1")" ]] || return 1
  local f
  for f in $(binaries_of "$1"); do cmp -s "$1/$f" "$instdir/$f" || return 1; done
}
stripped() {  # no debug sections nor symbols, and a link to the debug file
  local f
  for f in $(binaries_of "$instdir"); do
    local sections
    sections=$("$objdump" -h "$instdir/$f") || return 1
    if grep -q '\.debug_' <<<"$sections" || ! grep -q '\.gnu_debuglink' <<<"$sections" ||
       "$objdump" -t "$instdir/$f" | grep -q '^\[ *[0-9]'; then
      echo "not stripped: $f" >&2; return 1
    fi
  done
}
no_debug_files() { [[ -z $(find "$instdir" -name '*.debug') ]]; }
# Wine runs each Windows program as a process of ours with its path as the
# command line; only those of this prefix count.
program_running() {
  local pid
  for pid in $(pgrep -f 'talvik\.exe' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}
program_stopped() { ! program_running; }

echo "== silent install"
folders_mark
run "$setup" /S
check "the program, the recogniser, the icons and the uninstaller are in place" installed_files
check "the programs and libraries are the staged ones" same_binaries "$stage"
check "with the CPU library that the newer version lacks" test -f "$instdir/$dropped"
check "they are stripped" stripped
check "no debug file is shipped" no_debug_files
check "a Start-menu entry" test -f "$startmenu"
check "the uninstall entry names the product" test "$(reg_value DisplayName)" = talvik
check "the uninstall entry has the version" test "$(reg_value DisplayVersion)" = "$(basename "$setup" | sed -E 's/^talvik-(.*)-setup\.exe$/\1/')"
check "the uninstall entry has the publisher" test "$(reg_value Publisher)" = brekholt
check "the uninstall entry has the uninstaller" test -n "$(reg_value UninstallString | grep -i 'uninstall.exe')"
check "it marks the copy as its own ($(kind_location nsis))" test "$(kind_location nsis)" = "$(instdir_win)"
check "the user's data is untouched" folders_same

# Each start of the program gets a fresh log folder of the stand-in runtime;
# whatever Windows program starts it (we or the installer) hands it on.
starts=0
next_start() {
  starts=$((starts + 1))
  standin_dir=$scratch/standin-$starts
  mkdir -p "$standin_dir"
  export WEBVIEW2_STANDIN_DIR
  WEBVIEW2_STANDIN_DIR=$(winpath "$standin_dir")
}
# The program registers its shortcuts before its windows' pages start to load,
# so both pages loaded means the registration is over. Only then ask whether
# the shortcuts are taken: asking takes them for a moment, and a program
# registering at that moment would find them taken and end.
pages_loaded() { (($(grep -c '"event":"NavigationCompleted"' "$standin_dir/log.jsonl" 2>/dev/null) >= 2)); }
program_up() {  # its shortcuts are registered (a second copy cannot take them)
  wait_for 60 pages_loaded && run "$tool_exe" taken alt+q && run "$tool_exe" taken alt+w
}
start_installed() {  # start_installed <log>: the installed program as a child of ours
  next_start
  (cd "$instdir" && exec timeout 600 "$wine" "$instdir/talvik.exe" </dev/null >"$1" 2>&1) &
  program=$!
  pids+=($program)
}

echo "== the installed program starts, and Quit in its tray menu ends it"
start_installed "$scratch/program.log"
check "it is running" wait_for 60 program_running
check "its shortcuts are registered" program_up
# The menu is "Show Settings", "Quit".
check "Quit is picked in its tray menu" run "$tool_exe" menu KilnTrayWindow 2 30
check "it ends" wait_for 30 bash -c "! kill -0 $program 2>/dev/null"
set +e; wait "$program"; code=$?; set -e
check "with exit code 0 (it ended with $code)" test "$code" -eq 0
check "the user's data is untouched" data_untouched

echo "== the installed program runs again"
start_installed "$scratch/program-2.log"
check "it is running" wait_for 60 program_running
check "its shortcuts are registered" program_up

echo "== a newer version over the running one"
run "$newer" /S
check "the running copy was closed" wait_for 30 program_stopped
# Asked to quit as the tray menu's Quit does, not ended by force.
set +e; wait "$program"; code=$?; set -e
check "it quit on its own, as from the tray menu (exit code $code)" test "$code" -eq 0
check "the newer version is registered" test "$(reg_value DisplayVersion)" = "$newer_version"
check "its files are in place" installed_files
check "its programs and libraries are the newer ones, the dropped CPU library gone" same_binaries "$newer_stage"
check "the user's data is untouched" data_untouched

echo "== /UPDATE brings the program back"
# The installer starts the program, which would keep our output open.
next_start
run "$newer" /S /UPDATE >"$scratch/update.log" 2>&1
check "the program runs again" wait_for 60 program_running
check "its shortcuts are registered" program_up
check "the user's data is untouched" data_untouched

echo "== a copy that does not quit is ended, and only the one in the install folder"
run "$tool_exe" menu KilnTrayWindow 2 30 || true
check "the program quit from its tray menu" wait_for 30 program_stopped
# Stand-ins that take the request to quit and go on: one as the installed
# program, one as a program of the same name elsewhere.
mkdir -p "$scratch/elsewhere"
cp "$tool_exe" "$scratch/elsewhere/talvik.exe"
cp "$tool_exe" "$instdir/talvik.exe"
(exec timeout 600 "$wine" "$instdir_c\\talvik.exe" stuck talvik </dev/null >/dev/null 2>&1) &
stuck_here=$!
(exec timeout 600 "$wine" "$scratch/elsewhere/talvik.exe" stuck talvik </dev/null >/dev/null 2>&1) &
stuck_elsewhere=$!
pids+=($stuck_here $stuck_elsewhere)
sleep 3
run "$newer" /S
check "the copy in the install folder was ended" wait_for 30 bash -c "! kill -0 $stuck_here 2>/dev/null"
check "the one elsewhere runs on" kill -0 "$stuck_elsewhere"
check "the newer files are in place" same_binaries "$newer_stage"
kill "$stuck_elsewhere" 2>/dev/null || true
wait "$stuck_elsewhere" 2>/dev/null || true
check "no copy is left running" wait_for 30 program_stopped

echo "== silent uninstall"
run "$instdir/uninstall.exe" /S
# The uninstaller copies itself away and returns at once.
check "the install folder is gone" wait_for 120 test ! -e "$instdir"
check "the Start-menu entry is gone" test ! -e "$startmenu"
check "the uninstall entry is gone" bash -c "! '$wine' reg query '$key' </dev/null >/dev/null 2>&1"
check "no copy is left running" wait_for 30 program_stopped
check "its mark is gone" test -z "$(kind_location nsis)"
check "the user's data is untouched" data_untouched

echo "== MSI package"
folders_mark
run msiexec /i "$msi" /qn /l*v 'C:\msi-install.log'
msi_log=$WINEPREFIX/drive_c/msi-install.log
check "with the runtime registered, no word about it" bash -c "! grep -aq 'needs the Microsoft WebView2 Runtime' '$msi_log'"
check "msiexec /i puts the files in place" bash -c "[[ -f '$instdir/talvik.exe' && -f '$instdir/whisper-cli.exe' && -f '$instdir/icons/icon.ico' ]]"
check "the programs and libraries are the staged ones" same_binaries "$stage"
check "they are stripped" stripped
check "and a Start-menu entry" test -f "$startmenu"
check "the user's data is untouched" folders_same
check "it marks the copy as its own ($(kind_location msi))" test "$(kind_location msi)" = "$(instdir_win)"

# The names of the packages Windows Installer holds for this user, one a line.
msi_products() {
  run reg query 'HKCU\Software\Microsoft\Installer\Products' /s 2>/dev/null | tr -d '\r' |
    awk '$1 == "ProductName" { $1 = ""; $2 = ""; sub(/^  */, ""); print }'
}
arp_versions() {  # the versions of the uninstall entries named talvik (Wine keeps a package's per machine)
  local k root
  for root in HKCU HKLM; do
    for k in $(run reg query "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall" 2>/dev/null | tr -d '\r' |
               grep -i 'uninstall\\'); do
      [[ $(reg_value DisplayName "$k") == talvik ]] && reg_value DisplayVersion "$k"
    done
  done
  return 0
}
one_package() { [[ $(msi_products) == talvik && $(arp_versions) == "$1" ]]; }
check "one installation, the package's ($(msi_products | tr '\n' ' ')/$(arp_versions | tr '\n' ' '))" one_package "$version"

echo "== the updater of the package's copy takes the newer package"
www=$scratch/www
mkdir -p "$www"
msi_name=talvik-$newer_version-x64.msi
setup_name=talvik-$newer_version-setup.exe
cp "$newer_msi" "$www/$msi_name"
cp "$newer" "$www/$setup_name"
"$minisign" -G -W -p "$scratch/update.pub" -s "$scratch/update.key" >/dev/null
for f in "$msi_name" "$setup_name"; do
  "$minisign" -S -W -s "$scratch/update.key" -m "$www/$f" -t "file:$f version:$newer_version" -x "$www/$f.minisig" >/dev/null
done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$www" "$port" "$newer_version" "$msi_name" "$setup_name" <<'PY'
import json, sys
www, port, version, msi, setup = sys.argv[1:]
entry = lambda f: {"url": f"http://127.0.0.1:{port}/{f}", "signature": open(f"{www}/{f}.minisig").read()}
json.dump({"version": version, "platforms": {"windows-x86_64": entry(setup), "windows-x86_64-msi": entry(msi)}},
          open(f"{www}/latest.json", "w"))
PY
(exec python3 -m http.server --bind 127.0.0.1 --directory "$www" "$port" >"$scratch/www.log" 2>&1) &
pids+=($!)
wait_for 30 python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/latest.json', timeout=5)" ||
  fail "the update server did not start"
start_installed "$scratch/program-msi-2.log"
check "the package's copy is running" wait_for 60 program_running
check "its shortcuts are registered" program_up
next_start
check "the updater starts an installer" run "$probe_exe" "http://127.0.0.1:$port/latest.json" \
  "$(base64 -w0 "$scratch/update.pub")" "$(winpath "$instdir")" "$version"
set +e; wait "$program"; code=$?; set -e
check "the package asked the running copy to quit, and it did on its own (exit code $code)" test "$code" -eq 0
check "the newer package is installed, the only installation" wait_for 120 one_package "$newer_version"
echo "installed: $(msi_products | tr '\n' ' ')/$(arp_versions | tr '\n' ' ')"
check "its files are the newer ones, the dropped CPU library gone" same_binaries "$newer_stage"
check "the NSIS installer was not run" bash -c "! grep -q '$setup_name' '$scratch/www.log'"
check "no uninstall entry of the NSIS installer" bash -c "! '$wine' reg query '$key' </dev/null >/dev/null 2>&1"
check "the program runs again" wait_for 60 program_running
check "its shortcuts are registered" program_up
check "the user's data is untouched" data_untouched
run msiexec /x "$newer_msi" /qn
check "msiexec /x asks the running copy to quit" wait_for 30 program_stopped
check "and removes the files" test ! -e "$instdir"
check "and the Start-menu entry" test ! -e "$startmenu"
check "and its mark" test -z "$(kind_location msi)"
check "the user's data is untouched" data_untouched

echo "== MSI package on a machine without the runtime"
run reg delete 'HKCU\SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' /f >/dev/null
run msiexec /i "$msi" /qn /l*v 'C:\msi-no-runtime.log'
msi_log=$WINEPREFIX/drive_c/msi-no-runtime.log
check "it installs" test -f "$instdir/talvik.exe"
check "and tells the user where the runtime comes from" \
  grep -aq 'needs the Microsoft WebView2 Runtime.*https://developer.microsoft.com/microsoft-edge/webview2/' "$msi_log"
run msiexec /x "$msi" /qn
check "msiexec /x removes it again" test ! -e "$instdir"

if ((failures > 0)); then
  echo "$failures check(s) failed; the program's output:" >&2
  cat "$scratch/program.log" "$scratch/program-2.log" "$scratch/update.log" \
      "$scratch/program-msi-2.log" >&2 || true
  grep -ah 'FindRelatedProducts\|RemoveExistingProducts\|CloseRunningProgram\|StartProgramAgain\|Return value 3' \
    "$WINEPREFIX"/drive_c/msi-*.log >&2 || true
  exit 1
fi
echo "all installer checks passed"
