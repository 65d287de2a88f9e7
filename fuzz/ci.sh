#!/usr/bin/env bash
# Builds the fuzz targets (preset 'fuzz': clang 14, libFuzzer, ASan, UBSan,
# LSan), writes the seed corpora and runs every target for a bounded time
# from them, all three at once. Any finding (crash, sanitizer report, leak,
# timeout, out-of-memory) fails the run; the inputs that caused it are kept
# in the log folder and printed in hex when small.
#   fuzz/ci.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
logs=${KORVAX_FUZZ_LOGS:-$(mktemp -d)}
mkdir -p "$logs"

cmake --preset fuzz >"$logs/configure.log" 2>&1 || { tail -n 30 "$logs/configure.log"; exit 1; }
cmake --build --preset fuzz >"$logs/build.log" 2>&1 || { tail -n 40 "$logs/build.log"; exit 1; }
bin=build/fuzz/fuzz
fuzz/make_corpus.sh "$bin/korvax_corpus_gen" "$logs/seeds"

declare -A seeds=([codestream]=codestream [read_file]=read_file [round_trip]=round_trip)
pids=()
for target in codestream read_file round_trip; do
  mkdir -p "$logs/corpus_$target" "$logs/findings_$target"
  # New inputs go to the first folder; the seeds stay untouched. One codec
  # worker each: three instrumented targets with a pool of workers each
  # overcrowd the machine (a round trip then takes ten times as long), and
  # a finding replays the same way.
  KORVAX_THREADS=1 \
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
      -dict=fuzz/korvax.dict -print_final_stats=1 \
      -artifact_prefix="$logs/findings_$target/" \
      "$logs/corpus_$target" "$logs/seeds/${seeds[$target]}" \
      </dev/null >"$logs/$target.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for target in codestream read_file round_trip; do
  if wait "${pids[$i]}"; then
    runs=$(grep -E '^stat::number_of_executed_units' "$logs/$target.log" | awk '{print $2}')
    echo "fuzz_$target: ${runs:-?} runs in ${seconds} s, no findings"
  else
    status=1
    echo "fuzz_$target FAILED; end of its log:"
    tail -n 60 "$logs/$target.log"
    for f in "$logs/findings_$target"/*; do
      [ -e "$f" ] || continue
      echo "finding $f ($(stat -c %s "$f") bytes):"
      [ "$(stat -c %s "$f")" -le 4096 ] && xxd "$f" | head -n 64
    done
  fi
  i=$((i + 1))
done
exit $status
