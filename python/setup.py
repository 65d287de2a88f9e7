"""Builds korvax._korvax with the project's CMake build (KORVAX_BUILD_PYTHON)
for the interpreter running this script, and puts it into the package."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

# The codec's sources are the project around this folder.
PROJECT = pathlib.Path(__file__).resolve().parent.parent
# Parallel compile jobs unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
DEFAULT_JOBS = min(6, os.cpu_count() or 1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve()
        # A CMake build tree of the module to reuse (KORVAX_PYTHON_BUILD_DIR),
        # so that CI, which builds the module with CMake first, does not
        # compile the codec a second time for pip.
        reuse = os.environ.get("KORVAX_PYTHON_BUILD_DIR")
        build_dir = pathlib.Path(reuse).resolve() if reuse else pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(PROJECT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", "-DKORVAX_BUILD_PYTHON=ON",
                     "-DKORVAX_BUILD_TESTS=OFF", "-DKORVAX_BUILD_TOOLS=OFF", "-DKORVAX_BUILD_BENCH=OFF",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(DEFAULT_JOBS))
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "korvax_python", "-j", jobs])
        built = build_dir / "python" / "korvax" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(ext_modules=[Extension("korvax._korvax", sources=[])], cmdclass={"build_ext": CMakeBuild})
