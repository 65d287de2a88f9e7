#!/usr/bin/env bash
# The command-line tool is a client of the library's interface: its sources
# include the public C header korvax.h, the C++ interface src/api/codec.h and
# its siblings describe.h and container.h, their own headers and system
# headers, and nothing else of src/ (no module internals). Prints every
# include that breaks the rule and fails when there is one.
#   usage: cmake/check_tool_includes.sh [TOOL_DIR]   (default tools/korvax)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-tools/korvax}
allowed="korvax.h api/codec.h api/describe.h api/container.h"
modules="api codestream common tier1 tier2 tile"
bad=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  # #include "x" and #include <x>, with any spacing after the hash.
  while IFS=: read -r line name; do
    case " $allowed " in *" $name "*) continue ;; esac
    [ -f "$tool/$name" ] && continue  # the tool's own header
    internal=0
    [ -e "src/$name" ] && internal=1
    for m in $modules; do [ "${name%%/*}" = "$m" ] && internal=1; done
    if ((internal)); then
      echo "$file:$line: includes $name; of src/ only ${allowed#korvax.h } may be"
      bad=$((bad + 1))
    elif [ -e "include/$name" ]; then
      echo "$file:$line: includes $name; of include/ only korvax.h may be"
      bad=$((bad + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include' "$file" |
           sed -nE 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">].*/\1:\2/p')
done < <(find "$tool" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.hpp' \) -print0)
if ((checked == 0)); then
  echo "no sources found in $tool"
  exit 1
fi
if ((bad)); then
  echo "$bad include(s) of library internals in $tool"
  exit 1
fi
echo "$checked files of $tool include only the library's interface"
