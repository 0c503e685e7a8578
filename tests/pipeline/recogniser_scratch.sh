# Sourced by the recogniser's script tests once they have read their
# arguments (scratch_name, model and runner set; runner empty on Linux).
# Gives fail and failures, hostpath (a path as the recogniser takes it), and
# a scratch folder, removed at the end, holding quiet.wav and model.bin.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvik-$scratch_name.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [[ -n $runner ]]; then
  hostpath() { local p; p=$(readlink -f "$1"); echo "Z:${p//\//\\}"; }
else
  hostpath() { readlink -f "$1"; }
fi

# One second of quiet noise: the whole path runs (a silent file is skipped).
python3 - "$scratch/quiet.wav" <<'PY'
import random, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(b"".join(struct.pack("<h", random.randint(-300, 300)) for _ in range(16000)))
PY
cp "$model" "$scratch/model.bin"
