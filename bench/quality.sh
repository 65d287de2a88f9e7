#!/usr/bin/env bash
# Rate and quality of the korvax tool's encoder on the 1024 x 768 photos of
# ../shared/bench: for each photo and each bits-per-pixel value, the file's
# bytes and the PSNR over all samples (peak 255) of its decode, with the 9/7
# wavelet (--irreversible --bpp B) and, for comparison, the C interface's
# path at the same budget (--rate 75 x B). Prints a table; with gnuplot
# installed (Debian: gnuplot-nox, a small plotting program with no Python
# stack behind it) also draws PSNR against bits per pixel into a PNG.
#
# Usage: bench/quality.sh [path of the korvax tool] [shared folder] [plot.png]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/tools/korvax/korvax}
shared=${2:-${KORVAX_SHARED_DIR:-$top/../shared}}
plot=${3:-$top/build/quality.png}
[ -x "$tool" ] || { echo "no korvax tool at $tool (cmake --workflow --preset test builds it)"; exit 1; }
[ -d "$shared/bench" ] || { echo "no photos in $shared/bench"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PSNR of two binary PPM files of 8-bit samples, over all samples.
psnr() {
  python3 - "$1" "$2" <<'PY'
import math, sys
def samples(path):
    data = open(path, 'rb').read()
    fields, i = [], 0
    while len(fields) < 4:
        while data[i:i + 1].isspace(): i += 1
        j = i
        while not data[j:j + 1].isspace(): j += 1
        fields.append(data[i:j]); i = j
    return data[i + 1:]
a, b = samples(sys.argv[1]), samples(sys.argv[2])
se = sum((x - y) ** 2 for x, y in zip(a, b))
print('inf' if se == 0 else '%.2f' % (10 * math.log10(255 * 255 * len(a) / se)))
PY
}

rates="0.125 0.25 0.5 0.75 1 1.5 2 3"
printf '%-11s %6s %9s %9s %9s %9s\n' photo bpp "9/7 B" "9/7 dB" "5/3 B" "5/3 dB" | tee "$work/table"
for photo in kodim23 hubble motorcycle; do
  input="$shared/bench/${photo}_1024x768.ppm"
  [ -f "$input" ] || continue
  for bpp in $rates; do
    "$tool" encode -q "$input" "$work/i.j2k" --irreversible --bpp "$bpp"
    "$tool" decode -q "$work/i.j2k" "$work/i.ppm"
    rate=$(awk -v b="$bpp" 'BEGIN { printf "%d", b * 75 }')
    "$tool" encode -q "$input" "$work/r.kvx" --rate "$rate"
    "$tool" decode -q "$work/r.kvx" "$work/r.ppm"
    printf '%-11s %6s %9d %9s %9d %9s\n' "$photo" "$bpp" "$(stat -c %s "$work/i.j2k")" \
      "$(psnr "$input" "$work/i.ppm")" "$(stat -c %s "$work/r.kvx")" "$(psnr "$input" "$work/r.ppm")"
  done | tee -a "$work/table"
done

command -v gnuplot >/dev/null || { echo "gnuplot not installed: no plot"; exit 0; }
mkdir -p "$(dirname "$plot")"
gnuplot <<GP
set terminal pngcairo size 900,600 noenhanced
set output "$plot"
set title "KORVAX: PSNR against bits per pixel, 1024 x 768 photos"
set xlabel "bits per pixel"
set ylabel "PSNR dB (all samples, peak 255)"
set key bottom right
set grid
plot for [p in "kodim23 hubble motorcycle"] "< grep '^".p." ' $work/table" using 2:4 with linespoints title p." 9/7", \
     for [p in "kodim23 hubble motorcycle"] "< grep '^".p." ' $work/table" using 2:6 with linespoints dashtype 2 title p." 5/3 (KORVAX_WRITE)"
GP
echo "plot: $plot"
