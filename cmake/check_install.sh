#!/usr/bin/env bash
# Installs a configured and built tree into a temporary prefix and checks
# what a host of the installed library meets: the files in place, the tool
# running, and the example host of examples/ built once through
# find_package(korvax) and once through pkg-config, each run end to end
# (and the same example in docs/library.md).
#   usage: cmake/check_install.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
passed=0
failed=0
check() {  # check NAME COMMAND...: runs the command, counts and prints the result
  local name=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1))
    echo "install check: $name: ok"
  else
    failed=$((failed + 1))
    echo "install check: $name: FAILED"
    sed 's/^/    /' "$work/out"
  fi
}

cmake --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name korvax.pc | head -n 1)")
libdir=$(dirname "$(find "$prefix" -name 'libkorvax.so' | head -n 1)")
check "installed files" test -f "$prefix/include/korvax.h" -a -f "$pcdir/korvax.pc" -a -x "$prefix/bin/korvax" \
  -a -f "$libdir/cmake/korvax/korvaxConfig.cmake"
check "installed tool" "$prefix/bin/korvax" --version

build_with_cmake() {
  cmake -S examples -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/cmake-host" && "$work/cmake-host/korvax_host" "$work/cmake-host.kvx"
}
check "host through find_package(korvax)" build_with_cmake

build_with_pkg_config() {
  local flags
  flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs korvax) &&
    cc -std=c99 -Wall -Wextra -Werror examples/host.c $flags -o "$work/pc-host" &&
    LD_LIBRARY_PATH="$libdir" "$work/pc-host" "$work/pc-host.kvx"
}
check "host through pkg-config" build_with_pkg_config

# docs/library.md shows the example host in full: it must be the file CI builds.
readme_matches_example() {
  awk '/^```c$/ {inside = 1; next} /^```$/ && inside {exit} inside' docs/library.md | diff - examples/host.c
}
check "the host example in docs/library.md is examples/host.c" readme_matches_example

echo "install check: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
