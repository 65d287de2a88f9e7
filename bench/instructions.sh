#!/usr/bin/env bash
# Whole-process instruction counts of the korvax tool under callgrind, for
# each 1024 x 768 photo of ../shared/bench: encode at rate 75, decode of that
# file to PPM, and decode of a lossless file (encoded at rate 2700 first, not
# counted), and the library encoder with the 9/7 wavelet at one bit per pixel
# (--irreversible --bpp 1, as a plain codestream); then decodes of 9/7
# codestreams of the photos at 0.1, 0.5, 1 and 2 bits per pixel (see make_97
# below). Callgrind counts are repeatable on a shared machine, so these are
# the figures to compare from commit to commit.
#
# Usage: bench/instructions.sh [path of the korvax tool] [shared folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/tools/korvax/korvax}
shared=${2:-${KORVAX_SHARED_DIR:-$top/../shared}}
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

printf '%-12s %14s %14s %20s %18s\n' photo "encode r75" "decode r75" "decode lossless" "encode 9/7 1bpp"
for photo in kodim23 hubble motorcycle; do
  input="$shared/bench/${photo}_1024x768.ppm"
  [ -f "$input" ] || continue
  encode=$(count encode -q "$input" "$work/$photo.kvx" --rate 75)
  decode=$(count decode "$work/$photo.kvx" "$work/$photo.ppm")
  "$tool" encode -q "$input" "$work/${photo}-lossless.kvx" --rate 2700
  lossless=$(count decode "$work/${photo}-lossless.kvx" "$work/${photo}-lossless.ppm")
  irreversible=$(count encode -q "$input" "$work/$photo.j2k" --irreversible --bpp 1)
  printf '%-12s %14s %14s %20s %18s\n' "$photo" "$(millions "$encode")" "$(millions "$decode")" \
    "$(millions "$lossless")" "$(millions "$irreversible")"
done

# The 9/7 files: from the tool's --irreversible, else from korvax_make97 of
# the tool's build, or from the folder KORVAX_BENCH97 (bench/make97.sh), so
# that two builds decode the same files.
# The tool is <build>/tools/korvax/korvax (build/X/korvax in older trees);
# the benchmarks are <build>/bench.
make97=${KORVAX_MAKE97:-$(dirname "$tool")/../../bench/korvax_make97}
[ -x "$make97" ] || make97=$(dirname "$tool")/bench/korvax_make97
make_97() {  # photo rate output
  if [ -n "${KORVAX_BENCH97:-}" ]; then cp "$KORVAX_BENCH97/${1}_${2}bpp.j2k" "$3"
  elif "$tool" encode --help 2>&1 | grep -q -- --irreversible; then
    "$tool" encode -q "$shared/bench/${1}_1024x768.ppm" "$3" --irreversible --bpp "$2"
  else KORVAX_SHARED_DIR=$shared "$make97" "${1}_1024x768.ppm" "$2" "$3"; fi
}
echo
printf '%-12s %14s %14s %14s %14s\n' "9/7 decode" "0.1 bpp" "0.5 bpp" "1 bpp" "2 bpp"
for photo in kodim23 hubble motorcycle; do
  [ -f "$shared/bench/${photo}_1024x768.ppm" ] || continue
  row=$(printf '%-12s' "$photo")
  for rate in 0.1 0.5 1 2; do
    make_97 "$photo" "$rate" "$work/$photo-97.j2k"
    row+=$(printf ' %14s' "$(millions "$(count decode "$work/$photo-97.j2k" "$work/$photo-97.ppm")")")
  done
  echo "$row"
done
