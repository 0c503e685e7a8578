#!/usr/bin/env bash
# Runs a command on a private desktop: Xvfb, a D-Bus session and a PulseAudio
# daemon of its own with a null sink and a pipe source as the default
# microphone. Every process started here is ended by its id on the way out.
#
# Usage: with-desktop.sh <command> [args...]
# The command sees DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER and
# KILN_TEST_MIC_FIFO (the pipe source's FIFO: signed 16-bit, 16 kHz, mono;
# the source is described as "kiln-test-microphone").
set -euo pipefail

if [[ -z "${KILN_DESKTOP_INNER:-}" ]]; then
  # Re-enter inside a D-Bus session of our own.
  export KILN_DESKTOP_INNER=1
  exec dbus-run-session -- bash "$0" "$@"
fi

source "$(dirname "$0")/../support/desktop_test.sh"
log_tag=with-desktop
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiln-desktop.XXXXXX")
cleanup() {
  local rc=$?
  end_started
  rm -rf "$scratch"
  exit $rc
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display number and writes it to the file on fd 3.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
wait_for 30 test -s "$scratch/display" || { cat "$scratch/xvfb.log" >&2; exit 1; }
display=$(head -n1 "$scratch/display")
export DISPLAY=":$display"
wait_for 30 xdpyinfo -display "$DISPLAY" || die "the X server on $DISPLAY does not answer"

mkdir -p "$scratch/pulse"
cat >"$scratch/default.pa" <<PA
load-module module-native-protocol-unix socket=$scratch/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=kiln_null sink_properties=device.description=kiln-null-output
load-module module-pipe-source source_name=kiln_mic file=$scratch/mic.fifo format=s16le rate=16000 channels=1 source_properties=device.description=kiln-test-microphone
set-default-sink kiln_null
set-default-source kiln_mic
PA
cat >"$scratch/client.conf" <<PA
autospawn = no
default-server = unix:$scratch/pulse/native
PA
export PULSE_RUNTIME_PATH="$scratch/pulse" PULSE_STATE_PATH="$scratch/pulse" PULSE_CLIENTCONFIG="$scratch/client.conf"
export PULSE_SERVER="unix:$scratch/pulse/native"
pulseaudio -n -F "$scratch/default.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --disallow-exit --log-target=file:"$scratch/pulse.log" >/dev/null 2>&1 &
pids+=($!)
wait_for 30 pactl info || { cat "$scratch/pulse.log" >&2; exit 1; }
export KILN_TEST_MIC_FIFO="$scratch/mic.fifo"
export NO_AT_BRIDGE=1  # no accessibility bus: fewer processes, less noise

"$@" &
child=$!
pids+=($child)
set +e
wait "$child"
rc=$?
set -e
exit $rc
