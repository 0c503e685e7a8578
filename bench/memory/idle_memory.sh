#!/usr/bin/env bash
# Idle memory of the native process with its windows created, beside a
# minimal GTK/WebKitGTK host showing the same two pages (the anchor).
# Each runs alone on a private desktop until its private memory settles.
# Before that, the start-up time of both, from the start of the process to its
# first window mapped, taken in turns (program, host, program, ...) so that
# both see the same load of the machine.
#
# Usage: bench/memory/idle_memory.sh [build-dir]
# Prints both figures (start-up ms, private MiB, threads) with their ratio,
# then the mappings that hold the most private memory in each process.
# STARTUP_ROUNDS (default 7) sets the number of timed starts of each, after
# one start of each that warms the caches and is not counted.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [[ -z "${KILN_DESKTOP_INNER:-}" ]]; then
  exec bash "$root/tests/e2e/with-desktop.sh" bash "$0" "$build"
fi

program="$build/src/talvik"
host="$build/bench/memory/minimal_webkit_host"
first_map="$build/bench/memory/first_map"
pages="$build/ui-dist"
rounds=${STARTUP_ROUNDS:-7}
for f in "$program" "$host" "$first_map" "$pages/index.html"; do
  [[ -e "$f" ]] || { echo "idle_memory: missing $f (build the program and the benchmarks)" >&2; exit 1; }
done
# Pages of a file written a moment ago (a fresh build) are dirty until they
# reach the disk, and a process mapping them would be charged for them.
sync "$program" "$host"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvik-idle.XXXXXX")
pid=
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Private memory as a system charges it to one process: the pages it wrote
# (heap, stacks, data and relocations of the files it maps). Clean pages of a
# file are the file's: they can be shared and dropped at any time, even when
# only this process maps them (its own code, a library only it loads). They
# are shown apart.
private_kib() {  # written private memory of one process, in KiB
  awk '/^Private_(Dirty|Hugetlb):/ { sum += $2 } END { print sum + 0 }' "/proc/$1/smaps_rollup"
}
clean_kib() {  # clean pages mapped by this process alone, in KiB
  awk '/^Private_Clean:/ { sum += $2 } END { print sum + 0 }' "/proc/$1/smaps_rollup"
}
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

# Starts a command with a fresh home, waits until its private memory has
# changed by less than 1% over three seconds (at most 60 s), and leaves
# "private threads" in the named file with the top mappings beside it.
measure() {
  local name=$1; shift
  local home="$scratch/$name-home"
  mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" "$@" >"$scratch/$name.log" 2>&1 &
  pid=$!
  local last=0 stable=0
  for _ in $(seq 60); do
    sleep 1
    kill -0 "$pid" 2>/dev/null || { echo "idle_memory: $name ended early:" >&2; cat "$scratch/$name.log" >&2; exit 1; }
    local now
    now=$(private_kib "$pid")
    if (( last > 0 && (now - last) * 100 < last && (last - now) * 100 < last )); then
      stable=$((stable + 1))
      (( stable >= 3 )) && break
    else
      stable=0
    fi
    last=$now
  done
  echo "$(private_kib "$pid") $(threads "$pid") $(clean_kib "$pid")" >"$scratch/$name.figure"
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") }
    /^Private_Dirty:/ { held[name] += $2 }
    END { for (n in held) if (held[n] >= 256) printf "%8.1f MiB  %s\n", held[n] / 1024, n }
  ' "/proc/$pid/smaps" | sort -rn | head -12 >"$scratch/$name.top"
  cat /proc/"$pid"/task/*/comm | sort | uniq -c | sort -rn >"$scratch/$name.threads"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

# One start: "first_map" prints the milliseconds from the fork to the first
# top-level window mapped, then ends the process. Each program keeps one home
# over its starts, as a user's does.
startup_ms() {
  local name=$1; shift
  local home="$scratch/$name-start-home"
  mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" "$first_map" 30 "$@" 2>>"$scratch/$name-start.log" ||
    { echo "idle_memory: $name did not map a window:" >&2; cat "$scratch/$name-start.log" >&2; exit 1; }
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
startup_ms program "$program" >/dev/null
startup_ms host "$host" "$pages" >/dev/null
p_starts= h_starts=
for _ in $(seq "$rounds"); do
  p_starts+="$(startup_ms program "$program") "
  h_starts+="$(startup_ms host "$host" "$pages") "
done
p_start=$(median <<<"$p_starts")
h_start=$(median <<<"$h_starts")

measure program "$program"
measure host "$host" "$pages"
read -r p_kib p_threads p_clean <"$scratch/program.figure"
read -r h_kib h_threads h_clean <"$scratch/host.figure"
awk -v p="$p_kib" -v h="$h_kib" -v pt="$p_threads" -v ht="$h_threads" -v pc="$p_clean" -v hc="$h_clean" \
    -v ps="$p_start" -v hs="$h_start" -v n="$rounds" 'BEGIN {
  printf "%-34s %10s %10s %7s\n", "start-up, median of " n, "figure", "anchor", "ratio"
  printf "%-34s %10.1f %10.1f %7.2f\n", "to the first window mapped (ms)", ps, hs, ps / hs
  print ""
  printf "%-34s %10s %10s %7s\n", "idle, windows created", "figure", "anchor", "ratio"
  printf "%-34s %10.1f %10.1f %7.2f\n", "private memory (MiB)", p / 1024, h / 1024, p / h
  printf "%-34s %10d %10d %7.2f\n", "threads", pt, ht, pt / ht
  printf "%-34s %10.1f %10.1f %7.2f\n", "and clean file pages alone (MiB)", pc / 1024, hc / 1024, pc / hc
}'
echo
echo "start-up in turns (ms): native process: $p_starts| minimal host: $h_starts"
echo
echo "native process, largest private mappings (written pages):"
cat "$scratch/program.top"
echo
echo "minimal host, largest private mappings (written pages):"
cat "$scratch/host.top"
echo
echo "threads by name (native process | minimal host):"
paste "$scratch/program.threads" "$scratch/host.threads" | expand -t 32
