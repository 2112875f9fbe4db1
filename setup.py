"""Builds the package orvik for pip and wheels: the extension orvik._orvik is
the CMake target orvik_python, configured with the core linked into it
(ORVIK_PYTHON_WHEEL) for the Python that runs this, and put beside the
package's Python files."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(orvik VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DORVIK_TESTS=OFF", "-DORVIK_PYTHON_WHEEL=ON",
                        "-DCMAKE_POSITION_INDEPENDENT_CODE=ON",
                        f"-DORVIK_PYTHON_EXECUTABLE={sys.executable}"], check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "orvik_python", "-j", jobs],
                       check=True)
        built = next((build / "python" / "orvik").glob("_orvik*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=version(),
    packages=["orvik"],
    package_dir={"orvik": "python/orvik"},
    package_data={"orvik": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("orvik._orvik", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    # Out of the way of the CMake build directories the README names.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
