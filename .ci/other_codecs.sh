#!/usr/bin/env bash
# No JPEG 2000 codec but KORVAX may be on a machine that builds or tests it,
# not even as a library that nothing calls: its tests would no longer show
# that KORVAX alone made and read their files, and a tool could pick the
# other codec up unnoticed. Such libraries arrive as dependencies of image,
# video, document and browser packages (and of their recommended packages).
#
#   .ci/other_codecs.sh          lists them (shared library, package) and
#                                fails when there is any
#   .ci/other_codecs.sh --purge  removes their packages first (apt-get purge,
#                                then autoremove --purge), then checks again
set -euo pipefail

# Shared libraries of JPEG 2000 codecs, by name: any name that says jp2, j2k
# or jpeg2000, and the libraries of the codecs known by other names,
# including video libraries with a JPEG 2000 decoder of their own.
PATTERN='jp2|j2k|j2c|jpeg-?2000|jpx|openjp|jasper|libkdu|grok|avcodec'

# "library<TAB>path" for every library in the loader's cache that matches;
# ours (korvax) never does, but is left out by name all the same.
found_libraries() {
  ldconfig -p | awk 'NR > 1 {print $1 "\t" $NF}' | grep -Ei "^[^[:space:]]*($PATTERN)" |
    grep -vi '^libkorvax' || true
}

# The package that installed the file, or a note that none did. The cache
# may name the file by another path (/lib for /usr/lib, a link for the file
# it points to) than the one dpkg recorded.
owner() {
  local file=$1 path package
  for path in "$file" "$(realpath -s "$(dirname "$file")")/$(basename "$file")" "$(readlink -f "$file")"; do
    package=$(dpkg -S "$path" 2>/dev/null | head -n 1 | sed 's/: .*//') || true
    [ -n "$package" ] && break
  done
  echo "${package:-(no package: installed by hand)}"
}

report() {
  local library file
  while IFS=$'\t' read -r library file; do
    echo "  $library ($file), from $(owner "$file")"
  done <<<"$1"
}

found=$(found_libraries)
if [ -n "$found" ] && [ "${1:-}" = --purge ]; then
  echo "another JPEG 2000 codec is installed; removing its packages:"
  report "$found"
  packages=()
  while IFS=$'\t' read -r _ file; do
    package=$(owner "$file")
    case "$package" in "(no package"*) ;; *) packages+=("$package") ;; esac
  done <<<"$found"
  if ((${#packages[@]})); then
    mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
    export DEBIAN_FRONTEND=noninteractive
    log=$(mktemp)
    # Waits for another apt-get to finish rather than failing on its lock.
    { apt-get purge -y -q -o DPkg::Lock::Timeout=600 "${packages[@]}" &&
        apt-get autoremove --purge -y -q -o DPkg::Lock::Timeout=600; } </dev/null >"$log" 2>&1 ||
      { tail -n 30 "$log"; echo "apt-get could not remove ${packages[*]}"; exit 1; }
    rm -f "$log"
  fi
  ldconfig
  found=$(found_libraries)
fi
if [ -n "$found" ]; then
  echo "another JPEG 2000 codec is installed (shared library, package):"
  report "$found"
  echo "remove those packages (apt-get purge), or find what pulled them in (apt-cache rdepends --installed)"
  exit 1
fi
echo "no other JPEG 2000 codec among the shared libraries ($(ldconfig -p | tail -n +2 | wc -l) listed)"
