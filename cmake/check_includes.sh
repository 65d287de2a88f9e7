#!/usr/bin/env bash
# Derives the module include graph of src/ from its #include lines and fails
# on an include against the layering or on a cycle between modules. The
# floors, from the top: api; codestream; tile with the transforms and rate
# control beside it (tile uses both, they use neither tile nor each other);
# tier1 and tier2; common. Below them all stand the C++ interface's own
# headers (include/korvax/), whose records and reasons every module may use:
# they include nothing of src/ (the check below holds them to it).
#
# Usage: cmake/check_includes.sh [source folder]   (prints the graph)
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}
[ -d "$src" ] || { echo "no source folder at $src"; exit 1; }

# The floor of each module: a module may include modules of a lower floor,
# itself, and the modules of its own floor that `beside` lists for it.
declare -A layer=([korvax]=-1 [common]=0 [tier1]=1 [tier2]=1 [transforms]=2 [rate]=2 [tile]=2 [codestream]=3 [api]=4)
declare -A beside=([tile]="transforms rate")

edges=$(
  cd "$src"
  for file in */*; do
    [ -f "$file" ] || continue
    from=${file%%/*}
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z0-9_]*\)\/.*".*/\1/p' "$file" |
      while read -r to; do if [ "$to" != "$from" ]; then echo "$from $to $file"; fi; done
  done | sort -u
)

status=0
graph=$(awk '{print $1, $2}' <<<"$edges" | sort -u)
echo "module include graph (from to):"
sed 's/^/  /' <<<"$graph"
while read -r from to file; do
  [ -n "$from" ] || continue
  if [ -z "${layer[$from]+x}" ] || [ -z "${layer[$to]+x}" ]; then
    echo "unknown module in $file: $from -> $to"; status=1; continue
  fi
  if (( layer[$to] == layer[$from] )) && [[ " ${beside[$from]:-} " == *" $to "* ]]; then continue; fi
  if (( layer[$to] >= layer[$from] )); then
    echo "against the layering: $file includes $to/ ($from -> $to)"; status=1
  fi
done <<<"$edges"
# The interface's headers include each other, the C header and the standard
# library: nothing of src/.
interface=$(cd "$src/../include" 2>/dev/null && pwd || true)
if [ -n "$interface" ]; then
  for header in "$interface"/korvax/*.h; do
    [ -f "$header" ] || continue
    while read -r name; do
      case "$name" in korvax/* | korvax.h) ;; *)
        echo "against the layering: include/${header#"$interface"/} includes $name (the interface includes only its own headers)"
        status=1 ;;
      esac
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$header")
  done
fi
# tsort reports a cycle on stderr (and fails on some systems).
if [ -n "$graph" ] && ! cycle=$(tsort <<<"$graph" 2>&1 >/dev/null) || [ -n "${cycle:-}" ]; then
  echo "cycle between modules:"; echo "$cycle"; status=1
fi
echo "floors (top first): api | codestream | tile > transforms, rate | tier1, tier2 | common | korvax (the interface's headers)"
if ((status == 0)); then echo "include graph: one-way, no cycle"; fi
exit $status
