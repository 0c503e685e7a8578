# Shell helpers of the desktop tests, sourced by their scripts: bounded waits,
# the processes a test starts and ends by their ids, Wine prefixes and paths,
# speech for the pipe microphone and the local cloud stand-in.
# Set log_tag before calling say or die.

support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

say() { echo "$log_tag: $*" >&2; }
die() { say "FAILED: $*"; exit 1; }

# wait_for <seconds> <command...>: polls until the command succeeds; fails
# once the seconds have passed.
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    (( SECONDS < deadline )) || return 1
    sleep 0.2
  done
}

# Every process a test starts goes into pids; end_started ends them, the last
# started first, and kills what is still there after five seconds.
pids=()
end_started() {
  local i pid
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}

# use_wine_prefix <wine loader> <prefix folder>: the test's own prefix, quiet
# logs, no Mono or Gecko installer dialogs, no menu entries on the host; sets
# wineserver to the server of that loader.
use_wine_prefix() {
  export WINEPREFIX=$2 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  wineserver=$(dirname "$(readlink -f "$1")")/wineserver
  [[ -x "$wineserver" ]] || wineserver=$(command -v wineserver || true)
}

# winpath <path>: the path as Windows programs under Wine name it.
winpath() { local p; p=$(readlink -f "$1"); echo "Z:${p//\//\\}"; }

# make_speech <text> <raw file>: German speech in the pipe microphone's
# format (s16le, 16 kHz, mono) with a little silence around it.
make_speech() {
  espeak-ng -v de -s 150 -w "$2.wav" "$1"
  sox "$2.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$2" pad 0.2 0.4
  rm -f "$2.wav"
}

# place_model <app data folder>: a model file where the program looks for
# one, for the recogniser stand-in; its path in model. A recogniser that
# crashes prints no debugger backtrace.
place_model() {
  model="$1/models/ggml-base.bin"
  mkdir -p "$1/models"
  echo "stand-in model" >"$model"
  export GGML_NO_BACKTRACE=1
}

# start_cloud_standin <port> <folder> <email> <password> [more arguments]:
# the local cloud stand-in, its log in <folder>/cloud.log; SUPABASE_URL
# points the program at it.
start_cloud_standin() {
  local port=$1 dir=$2 email=$3 password=$4; shift 4
  python3 "$support_dir/../e2e/cloud_standin.py" --port "$port" --log "$dir/cloud.log" --email "$email" \
    --password "$password" --ready "$dir/cloud.ready" "$@" 2>"$dir/cloud.err" &
  pids+=($!)
  wait_for 30 test -s "$dir/cloud.ready" || die "the cloud stand-in did not start: $(cat "$dir/cloud.err")"
  touch "$dir/cloud.log"
  export SUPABASE_URL="http://127.0.0.1:$port"
}

# history_holds <history.json> <text>: a dictation of that text, longer than
# half a second, is in the history.
history_holds() {
  python3 - "$1" "$2" <<'PY'
import json, sys
items = json.load(open(sys.argv[1], encoding="utf-8"))["history"]
sys.exit(0 if any(i["text"] == sys.argv[2] and i["duration_ms"] > 500 for i in items) else 1)
PY
}
