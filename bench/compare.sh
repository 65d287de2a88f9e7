#!/usr/bin/env bash
# Paired whole-process comparison of two builds of the korvax tool: runs
# `korvax decode` of each file with the old and the new build in turn
# (alternating which goes first), and reports per file the median time of
# each and the median of the per-pair ratios new / old. Pairing keeps the
# ratios meaningful on a machine shared with other work.
#
# Usage: bench/compare.sh OLD_BUILD NEW_BUILD [FILE ...]
#   OLD_BUILD, NEW_BUILD: build folders holding the korvax tool (or the tools)
#   FILE: codestreams to decode; by default the 9/7 files that
#         bench/make97.sh writes (KORVAX_BENCH97 or /tmp/korvax-bench97).
#         With MODE=encode: frames to encode (by default the 1024 x 768
#         photos of ../shared/bench), each to a .kvx with ARGS (e.g.
#         ARGS="--rate 75" or ARGS=--lossless), which both builds take.
# Environment: MODE=decode (default) or encode; ARGS, extra options of the
# command; RUNS (pairs per file, default 15); CLOCK=cpu times the CPU
# time of each run (perf stat's task-clock) instead of the wall clock, which
# holds up better when other jobs crowd the machine.
set -euo pipefail
# The tool of a build folder (tools/korvax/korvax, or korvax in older trees),
# or the path itself.
tool_of() {
  if [ -x "$1/tools/korvax/korvax" ]; then echo "$1/tools/korvax/korvax"
  elif [ -x "$1/korvax" ] && [ ! -d "$1/korvax" ]; then echo "$1/korvax"
  else echo "$1"; fi
}
old=$(tool_of "${1:?usage: compare.sh OLD_BUILD NEW_BUILD [FILE ...]}")
new=$(tool_of "${2:?usage: compare.sh OLD_BUILD NEW_BUILD [FILE ...]}")
shift 2
[ -x "$old" ] && [ -x "$new" ] || { echo "no korvax tool in both builds"; exit 1; }
files=("$@")
mode=${MODE:-decode}
read -r -a args <<<"${ARGS:-}"
case $mode in
  decode) out=out.ppm ;;
  encode) out=out.kvx ;;
  *) echo "MODE is decode or encode"; exit 1 ;;
esac
if [ ${#files[@]} -eq 0 ] && [ "$mode" = encode ]; then
  here=$(cd "$(dirname "$0")" && pwd)
  files=("$here"/../../shared/bench/*_1024x768.ppm)
  [ -f "${files[0]}" ] || { echo "no photos in ../shared/bench"; exit 1; }
elif [ ${#files[@]} -eq 0 ]; then
  dir=${KORVAX_BENCH97:-/tmp/korvax-bench97}
  files=("$dir"/*.j2k)
  [ -f "${files[0]}" ] || { echo "no files in $dir (bench/make97.sh writes them)"; exit 1; }
fi
runs=${RUNS:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seconds of one decode: wall clock, or CPU time with CLOCK=cpu.
seconds() {
  if [ "${CLOCK:-wall}" = cpu ]; then
    perf stat -x, -e task-clock -o "$work/time" "$1" "$mode" -q "$2" "$work/$out" "${args[@]}" >/dev/null
    awk -F, '/task-clock/ { print $1 / 1000 }' "$work/time"
    return
  fi
  local start end
  start=$(date +%s.%N)
  "$1" "$mode" -q "$2" "$work/$out" "${args[@]}" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-28s %10s %10s %8s\n' file "old ms" "new ms" ratio
for file in "${files[@]}"; do
  : >"$work/old" ; : >"$work/new" ; : >"$work/ratio"
  "$old" "$mode" -q "$file" "$work/$out" "${args[@]}" >/dev/null  # warm the caches
  "$new" "$mode" -q "$file" "$work/$out" "${args[@]}" >/dev/null
  for ((i = 0; i < runs; ++i)); do
    if ((i % 2 == 0)); then a=$(seconds "$old" "$file"); b=$(seconds "$new" "$file")
    else b=$(seconds "$new" "$file"); a=$(seconds "$old" "$file"); fi
    echo "$a" >>"$work/old"; echo "$b" >>"$work/new"; echo "$b / $a" | bc -l >>"$work/ratio"
  done
  printf '%-28s %10.2f %10.2f %8.3f\n' "$(basename "$file")" \
    "$(median <"$work/old" | awk '{ print $1 * 1000 }')" "$(median <"$work/new" | awk '{ print $1 * 1000 }')" \
    "$(median <"$work/ratio")"
done
