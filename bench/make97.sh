#!/usr/bin/env bash
# Writes the 9/7 codestreams of the 1024 x 768 photos of ../shared/bench at
# 0.1, 0.5, 1 and 2 bits per pixel that bench/compare.sh decodes: with the
# build's tool (`korvax encode --irreversible --bpp`), or with its
# korvax_make97 where the tool has no --irreversible. Make them once and
# decode the same files with every build compared (the encoder's own 9/7
# may differ between builds).
#
# Usage: bench/make97.sh [build folder] [output folder]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
out=${2:-${KORVAX_BENCH97:-/tmp/korvax-bench97}}
shared=${KORVAX_SHARED_DIR:-$top/../shared}
tool=$build/tools/korvax/korvax
[ -x "$tool" ] || tool=$build/korvax  # older trees
mkdir -p "$out"
for photo in kodim23 hubble motorcycle; do
  for rate in 0.1 0.5 1 2; do
    file="$out/${photo}_${rate}bpp.j2k"
    if "$tool" encode --help 2>&1 | grep -q -- --irreversible; then
      "$tool" encode -q "$shared/bench/${photo}_1024x768.ppm" "$file" --irreversible --bpp "$rate"
    else
      [ -x "$build/bench/korvax_make97" ] || { echo "no korvax --irreversible nor korvax_make97 in $build"; exit 1; }
      KORVAX_SHARED_DIR=$shared "$build/bench/korvax_make97" "${photo}_1024x768.ppm" "$rate" "$file"
    fi
  done
done
ls "$out"
