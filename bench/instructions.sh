#!/usr/bin/env bash
# Whole-process instruction counts of the korvax tool under callgrind, for
# each 1024 x 768 photo of ../shared/bench: encode at rate 75, decode of that
# file to PPM, and decode of a lossless file (encoded at rate 2700 first, not
# counted). Callgrind counts are repeatable on a shared machine, so these are
# the figures to compare from commit to commit.
#
# Usage: bench/instructions.sh [path of the korvax tool] [shared folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/tools/korvax/korvax}
shared=${2:-${KORVAX_SHARED:-$top/../shared}}
[ -x "$tool" ] || { echo "no korvax tool at $tool (cmake --workflow --preset test builds it)"; exit 1; }
[ -d "$shared/bench" ] || { echo "no photos in $shared/bench"; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Total instructions of one run of the tool.
count() {
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$tool" "$@" >/dev/null 2>"$work/valgrind.log"
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/valgrind.log"
}

millions() { awk -v n="$1" 'BEGIN { printf "%8.1f M", n / 1e6 }'; }

printf '%-12s %14s %14s %20s\n' photo "encode r75" "decode r75" "decode lossless"
for photo in kodim23 hubble motorcycle; do
  input="$shared/bench/${photo}_1024x768.ppm"
  [ -f "$input" ] || continue
  encode=$(count encode -q "$input" "$work/$photo.kvx" --rate 75)
  decode=$(count decode "$work/$photo.kvx" "$work/$photo.ppm")
  "$tool" encode -q "$input" "$work/${photo}-lossless.kvx" --rate 2700
  lossless=$(count decode "$work/${photo}-lossless.kvx" "$work/${photo}-lossless.ppm")
  printf '%-12s %14s %14s %20s\n' "$photo" "$(millions "$encode")" "$(millions "$decode")" "$(millions "$lossless")"
done
