#!/usr/bin/env bash
# Long runs of the randomized round-trip campaign (tests/campaign):
#   bench/campaign.sh [--cases N] [--jobs J] [--seed S] [--first I] [--build DIR] [--log FILE]
# runs N cases (default 10000) of seed S (default: a fresh one, printed) on
# J parallel case processes (default 4; the machine is shared, keep it at 6
# or fewer), builds the release preset's campaign and tool first, and leaves
# the whole output in the log (default campaign-SEED.log here). Failures
# are printed with their seed, option set, commands and shrunk case; the
# last lines give the counts. Exit status 0 when no case failed.
set -euo pipefail
cd "$(dirname "$0")/.."
cases=10000 jobs=4 seed="" first=0 build=build/release log=""
while (($#)); do
  case $1 in
    --cases) cases=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    *) echo "bench/campaign.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$seed" ] || seed=$(od -An -N8 -tx8 /dev/urandom | tr -d ' ') && seed=0x${seed#0x}
[ -n "$log" ] || log=campaign-$seed.log
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
if [ "$build" = build/release ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target korvax_campaign korvax_cli >/dev/null
fi
echo "campaign: $cases cases of seed $seed from case $first on $jobs jobs, log $log"
start=$(date +%s)
status=0
"$build/tests/campaign/korvax_campaign" --tool "$build/tools/korvax/korvax" --seeds "$seed" --first "$first" \
  --cases "$cases" --jobs "$jobs" >"$log" 2>&1 || status=$?
grep -E '^(FAIL|KNOWN)' "$log" | cut -c1-200 | head -n 40 || true
tail -n 3 "$log"
echo "campaign: $(( $(date +%s) - start )) s, exit $status"
exit $status
