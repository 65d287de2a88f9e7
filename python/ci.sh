#!/usr/bin/env bash
# The Python module in CI: installs it with Debian's pip into a virtual
# environment that sees Debian's packages (pip install --no-build-isolation,
# no index), installs it again with cmake --install into a folder of its own
# and imports it from there, then runs the pytest suite against the pip
# install. Usage: python/ci.sh WORK_DIR [KORVAX_TOOL]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mkdir -p "$1"
work=$(realpath "$1")
tool=${2:+$(realpath "$2")}
python=/usr/bin/python3

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-6}

# The module built once: cmake --install takes it into a folder of its own,
# and pip reuses the same build tree (KORVAX_PYTHON_BUILD_DIR, python/setup.py).
cmake -S . -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVAX_BUILD_PYTHON=ON \
  -DKORVAX_BUILD_TESTS=OFF -DKORVAX_BUILD_TOOLS=OFF -DKORVAX_BUILD_BENCH=OFF \
  -DPython_EXECUTABLE="$python" -DKORVAX_PYTHON_INSTALL_DIR="$work/site" >"$work/cmake.log" 2>&1 &&
  cmake --build "$work/cmake" -j "$jobs" --target korvax_python >>"$work/cmake.log" 2>&1 &&
  cmake --install "$work/cmake" --component python >>"$work/cmake.log" 2>&1 ||
  { echo "cmake build or install of the module failed:"; tail -n 40 "$work/cmake.log"; exit 1; }

"$python" -m venv --system-site-packages "$work/venv"
KORVAX_PYTHON_BUILD_DIR="$work/cmake" CMAKE_BUILD_PARALLEL_LEVEL=$jobs \
  "$work/venv/bin/pip" install --no-index --no-build-isolation ./python \
  </dev/null >"$work/pip.log" 2>&1 || { echo "pip install failed:"; tail -n 40 "$work/pip.log"; exit 1; }
(cd "$work" && PYTHONPATH="$work/site" "$python" -c \
  'import korvax, numpy; a = numpy.arange(12, dtype=numpy.uint8).reshape(3, 4)
assert (korvax.decode(korvax.encode(a, lossless=True)) == a).all(); print("cmake --install:", korvax.__file__)')

# pytest from the virtual environment: the installed module, not the source
# folder; exit 5 means it collected no test at all.
status=0
(cd "$work" && KORVAX_TOOL=$tool PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -rs -p no:cacheprovider \
  "$root/python/tests") || status=$?
if ((status == 5)); then
  echo "pytest found no tests in python/tests"
  exit 1
fi
exit "$status"
