"""The package's version is the project's, from the project() call of the top CMakeLists.txt."""
import pathlib
import re

from setuptools import setup

cmake = pathlib.Path(__file__).resolve().parent.parent / "CMakeLists.txt"
found = re.search(r"^project\(kzr VERSION ([0-9.]+)", cmake.read_text(), re.M)
if not found:
    raise SystemExit("no project(kzr VERSION ...) in %s" % cmake)
setup(version=found.group(1))
