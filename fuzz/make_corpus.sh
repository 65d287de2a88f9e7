#!/usr/bin/env bash
# Seed corpora of the fuzz targets: the generator's files (see corpus_gen.cpp)
# and the codestreams of ../shared/conformance and ../shared/interop.
#   fuzz/make_corpus.sh <corpus_gen binary> <output folder> [shared folder]
set -euo pipefail
gen=$1 out=$2
shared=${3:-$(cd "$(dirname "$0")/.." && pwd)/../shared}
rm -rf "$out"
"$gen" "$out"
for sub in conformance interop; do
  if [ -d "$shared/$sub" ]; then
    for f in "$shared/$sub"/*.j2k; do
      [ -e "$f" ] || continue
      cp "$f" "$out/codestream/"
      cp "$f" "$out/read_file/"
    done
  else
    echo "make_corpus: $shared/$sub is absent; seeds without it"
  fi
done
for d in codestream read_file round_trip; do
  echo "make_corpus: $d $(ls "$out/$d" | wc -l) files"
done
