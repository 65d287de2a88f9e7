#!/usr/bin/env bash
# The command-line tool is a client of the library's interface: its sources
# include the public C header korvax.h, the C++ interface src/api/codec.h and
# its siblings describe.h, container.h, encode_options.h, jp2_boxes.h and jp2_picture.h, their own headers and system
# headers, and nothing else of src/ or include/ (no module internals), by
# any path. Prints every include that breaks the rule and fails when there
# is one.
#   usage: cmake/check_tool_includes.sh [TOOL_DIR]   (default tools/korvax)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)
tool=$(realpath "${1:-tools/korvax}")
allowed="include/korvax.h src/api/codec.h src/api/describe.h src/api/container.h src/api/encode_options.h src/api/jp2_boxes.h src/api/jp2_picture.h"
modules="api codestream common tier1 tier2 tile"
bad=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  # #include "x" and #include <x>, with any spacing after the hash.
  while IFS=: read -r line name; do
    # Where the name leads: beside the file or in the tool's folder (quoted
    # and relative paths), else in the library's include folders.
    target=""
    for base in "$(dirname "$file")" "$tool" "$root/src" "$root/include"; do
      if [ -f "$base/$name" ]; then
        target=$(realpath "$base/$name")
        break
      fi
    done
    case "$target" in "$tool"/*) continue ;; esac  # the tool's own header
    rel=${target#"$root"/}
    case " $allowed " in *" $rel "*) continue ;; esac
    internal=0
    case "$rel" in src/* | include/*) internal=1 ;; esac
    for m in $modules; do [ "${name%%/*}" = "$m" ] && internal=1; done
    if ((internal)); then
      echo "${file#"$root"/}:$line: includes $name; of the library only ${allowed// /, } may be"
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
  echo "$bad include(s) of library internals in ${tool#"$root"/}"
  exit 1
fi
echo "$checked files of ${tool#"$root"/} include only the library's interface"
