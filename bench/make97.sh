#!/usr/bin/env bash
# Writes the 9/7 codestreams of the 1024 x 768 photos of ../shared/bench at
# 0.1, 0.5, 1 and 2 bits per pixel that bench/compare.sh decodes, with one
# build's korvax_make97. Make them once and decode the same files with every
# build compared (the encoder's own 9/7 may differ between builds).
#
# Usage: bench/make97.sh [build folder] [output folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
make97=${1:-$top/build/release}/bench/korvax_make97
out=${2:-${KORVAX_BENCH97:-/tmp/korvax-bench97}}
[ -x "$make97" ] || { echo "no korvax_make97 at $make97"; exit 1; }
mkdir -p "$out"
for photo in kodim23 hubble motorcycle; do
  for rate in 0.1 0.5 1 2; do
    "$make97" "${photo}_1024x768.ppm" "$rate" "$out/${photo}_${rate}bpp.j2k"
  done
done
ls "$out"
