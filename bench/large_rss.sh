#!/usr/bin/env bash
# Peak resident memory and time of `korvax decode` on large tiled RGB images
# (1024 x 1024 tiles, 1 bpp, from bench/make_large.cpp) of 4096², 8192² and
# 16384², to PPM and to PNG: the tool decodes and writes them a tile row at a
# time. Prints one line per decode (max RSS from /usr/bin/time -v) and the
# time's growth from the smallest size to the largest.
#
# Usage: bench/large_rss.sh [build folder] [work folder] [sizes...]
#   The images are made once in the work folder (default /tmp/korvax-large)
#   and kept; the decoded pictures are removed after each run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
work=${2:-/tmp/korvax-large}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(4096 8192 16384)
tool=$build/tools/korvax/korvax
make=$build/bench/korvax_make_large
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt-get install time)"; exit 1; }
mkdir -p "$work"
echo "cores: $(nproc); threads: ${KORVAX_THREADS:-default}"
printf "%-8s %-4s %10s %10s\n" size out "max RSS MB" "seconds"
declare -A seconds
for size in "${sizes[@]}"; do
  image=$work/big_$size.j2k
  [ -s "$image" ] || "$make" "$size" "$image"
  for ext in ppm png; do
    out=$work/out_$size.$ext
    log=$work/time.log
    /usr/bin/time -v "$tool" decode -q "$image" "$out" 2>"$log"
    rss=$(awk -F: '/Maximum resident set size/ {print $2}' "$log")
    wall=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$log" | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
    printf "%-8s %-4s %10.1f %10.2f\n" "$size" "$ext" "$(echo "$rss / 1024" | bc -l)" "$wall"
    seconds[$size.$ext]=$wall
    rm -f "$out"
  done
done
first=${sizes[0]}
last=${sizes[${#sizes[@]}-1]}
for ext in ppm png; do
  echo "$ext: ${last}² takes $(echo "${seconds[$last.$ext]} / ${seconds[$first.$ext]}" | bc -l | cut -c1-5) times as long as ${first}² ($(( (last / first) * (last / first) )) times the pixels)"
done
