# SPDX-License-Identifier: MIT
"""Puts the built libquendle_csv into the wheel, next to the package.

The library to carry is named by $QUENDLE_CSV_LIBRARY, an absolute path
such as that of build/libquendle_csv.so (the build runs in another folder).
The wheel holds no Python extension, only that shared library, so it is
tagged for any Python 3 on this platform.
"""

import os

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel


class build_py_with_library(build_py):
    def run(self):
        super().run()
        library = os.environ.get("QUENDLE_CSV_LIBRARY")
        if not library or not os.path.isfile(library):
            raise SystemExit("set QUENDLE_CSV_LIBRARY to the absolute path of the built library")
        self.copy_file(library, os.path.join(self.build_lib, "quendle_csv", "libquendle_csv.so.0"))


class DistributionWithLibrary(Distribution):
    """Installs into the platform's library folder, as a wheel with native
    code must."""

    def has_ext_modules(self):
        return True


class bdist_wheel_for_platform(bdist_wheel):
    def get_tag(self):
        return ("py3", "none", super().get_tag()[2])


setup(
    distclass=DistributionWithLibrary,
    cmdclass={"build_py": build_py_with_library, "bdist_wheel": bdist_wheel_for_platform},
)
