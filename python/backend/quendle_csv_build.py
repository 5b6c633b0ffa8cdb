# SPDX-License-Identifier: MIT
"""The package's build backend: builds the wheel with the standard library
alone, so that `pip install` works with any Python 3 that has pip, offline,
with or without build isolation (the build needs no package from an index).

The wheel carries libquendle_csv, and every companion library beside it
(libquendle_csv_parts), found in this order:

1. the file that $QUENDLE_CSV_LIBRARY names;
2. an installed quendle_csv that pkg-config knows;
3. an installed CMake package (quendle_csvConfig.cmake);
4. the library path: $LD_LIBRARY_PATH, the dynamic linker's cache and the
   usual folders.

Steps 2 to 4 look under ~/.local and the running Python's prefix (a
virtual environment's) too. When none has the library, the sources that
this package sits in are built with CMake.

The package's extension module (ext/strings.c, the object columns of its
data frames) is compiled for the running CPython when a C compiler, the
interpreter's headers and NumPy's are at hand, and the wheel is then tagged
for that interpreter (cp311-cp311-linux_x86_64, say). Without them the
package makes those columns in Python, and the wheel is tagged for any
Python 3 on this platform (py3-none-linux_x86_64).
"""

from __future__ import annotations

import base64
import glob
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from typing import Iterator, List, Optional, Tuple

NAME = "quendle_csv"
PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(PACKAGE_DIR)
SONAME = "libquendle_csv.so.0"
LIBRARY_ENV = "QUENDLE_CSV_LIBRARY"
# The libraries of the project by their SONAMEs: the core and its companions.
PROJECT_LIBRARY = re.compile(r"libquendle_csv(_\w+)?\.so\.\d+$")
EXTENSION_SOURCE = os.path.join(PACKAGE_DIR, "ext", "strings.c")


class LibraryNotFound(Exception):
    pass


def version() -> str:
    with open(os.path.join(PACKAGE_DIR, NAME, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M)
    assert found, "no __version__ in the package"
    return found.group(1)


def metadata() -> str:
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {version()}\n"
        "Summary: Load CSV files into in-memory tables and query them, through libquendle_csv\n"
        "License: MIT\n"
        "Requires-Python: >=3.9\n"
        "Classifier: Programming Language :: Python :: 3\n"
        "Classifier: Operating System :: POSIX :: Linux\n"
        "Classifier: Typing :: Typed\n"
    )


def platform_tag(extension: bool = False) -> str:
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    if not extension:
        return "py3-none-" + platform
    python = f"cp{sys.version_info.major}{sys.version_info.minor}"
    return f"{python}-{python}-{platform}"


def _numpy_include(python_include: str) -> Optional[str]:
    """The folder that holds numpy/arrayobject.h: NumPy's own, or the
    interpreter's include folder where the system links it in (Debian's)."""
    try:
        import numpy
        return numpy.get_include()
    except ImportError:
        pass
    if os.path.isfile(os.path.join(python_include, "numpy", "arrayobject.h")):
        return python_include
    return None


def build_extension(build_dir: str) -> Optional[str]:
    """Compiles the extension module for the running CPython; its file, or
    None when something it needs is missing or the compile fails."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    python_include = sysconfig.get_paths()["include"]
    if (sys.implementation.name != "cpython" or compiler is None
            or not os.path.isfile(EXTENSION_SOURCE)
            or not os.path.isfile(os.path.join(python_include, "Python.h"))):
        return None
    numpy_include = _numpy_include(python_include)
    if numpy_include is None:
        return None
    target = os.path.join(build_dir, "_strings" + sysconfig.get_config_var("EXT_SUFFIX"))
    done = subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
                           "-I", python_include, "-I", numpy_include, EXTENSION_SOURCE,
                           "-o", target], capture_output=True, text=True)
    return target if done.returncode == 0 else None


def _user_and_environment_prefixes() -> List[str]:
    prefixes = [os.path.expanduser("~/.local"), sys.prefix]
    return [p for i, p in enumerate(prefixes) if p not in prefixes[:i]]


def _library_folders(prefix: str) -> List[str]:
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    names = ["lib", "lib64"] + ([os.path.join("lib", multiarch)] if multiarch else [])
    return [os.path.join(prefix, name) for name in names]


def _from_pkg_config(tried: List[str]) -> Iterator[str]:
    paths = [os.path.join(folder, "pkgconfig")
             for prefix in _user_and_environment_prefixes() for folder in _library_folders(prefix)]
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.pathsep.join(
        [p for p in [env.get("PKG_CONFIG_PATH", "")] if p] + paths)
    try:
        done = subprocess.run(["pkg-config", "--variable=libdir", NAME], env=env,
                              capture_output=True, text=True)
    except OSError:
        tried.append("pkg-config: not installed")
        return
    if done.returncode != 0:
        tried.append(f"pkg-config: no {NAME}.pc")
        return
    yield os.path.join(done.stdout.strip(), SONAME)


def _from_cmake_package(tried: List[str]) -> Iterator[str]:
    prefixes = [p for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep) if p]
    prefixes += _user_and_environment_prefixes() + ["/usr/local", "/usr"]
    for prefix in prefixes:
        for folder in _library_folders(prefix):
            if os.path.isfile(os.path.join(folder, "cmake", NAME, f"{NAME}Config.cmake")):
                yield os.path.join(folder, SONAME)
    tried.append(f"the CMake package: no {NAME}Config.cmake under " + ", ".join(prefixes))


def _from_library_path(tried: List[str]) -> Iterator[str]:
    folders = [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p]
    folders += [f for prefix in _user_and_environment_prefixes() for f in _library_folders(prefix)]
    for folder in folders:
        yield os.path.join(folder, SONAME)
    try:
        cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    except OSError:
        cache = ""
    for line in cache.splitlines():
        if line.strip().startswith(SONAME + " ") and "=>" in line:
            yield line.split("=>", 1)[1].strip()
    for prefix in ("/usr/local", "/usr"):
        for folder in _library_folders(prefix):
            yield os.path.join(folder, SONAME)
    tried.append("the library path: " + ", ".join(folders)
                 + ", the dynamic linker's cache, /usr/local and /usr")


def find_installed(tried: List[str]) -> Optional[str]:
    """The path of an installed libquendle_csv, or None with what was tried
    appended to tried."""
    chosen = os.environ.get(LIBRARY_ENV)
    if chosen:
        if os.path.isfile(chosen):
            return chosen
        tried.append(f"${LIBRARY_ENV}: {chosen} is not a file")
        return None
    tried.append(f"${LIBRARY_ENV}: not set")
    for search in (_from_pkg_config, _from_cmake_package, _from_library_path):
        for path in search(tried):
            if os.path.isfile(path):
                return path
    return None


def build_bundled(build_dir: str, tried: List[str]) -> Optional[str]:
    """Builds the libraries from the sources around this package with
    CMake; the folder they are in, or None with the reason in tried."""
    top = os.path.join(SOURCE_DIR, "CMakeLists.txt")
    if not os.path.isfile(top) or "project(quendle_csv" not in open(top, encoding="utf-8").read():
        tried.append(f"the bundled sources: no {NAME} CMake project at {SOURCE_DIR}")
        return None
    if shutil.which("cmake") is None:
        tried.append("the bundled sources: cmake is not installed")
        return None

    def run(*step: str) -> Optional[str]:
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode == 0:
            return done.stdout
        tried.append(f"the bundled sources: {' '.join(step)} failed:\n{done.stdout}{done.stderr}")
        return None

    # Built with their installed run-time path, the companions find the core
    # beside them in the wheel as they do when installed.
    if run("cmake", "-S", SOURCE_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
           "-DQUENDLE_TESTS=OFF", "-DCMAKE_BUILD_WITH_INSTALL_RPATH=ON") is None:
        return None
    # The library targets: the core and whichever companions the project has.
    targets = run("cmake", "--build", build_dir, "--target", "help")
    if targets is None:
        return None
    wanted = [t for t in re.findall(r"^\.\.\. (quendle_csv\w*)$", targets, re.M)
              if t == NAME or t.startswith(NAME + "_")]
    jobs = str(min(os.cpu_count() or 1, 8))
    if run("cmake", "--build", build_dir, "-j", jobs, "--target", *wanted) is None:
        return None
    return build_dir


def project_libraries(folder: str) -> List[Tuple[str, str]]:
    """(file, name in the wheel) of each project library in folder: the
    file its SONAME link leads to, under the SONAME."""
    found = []
    for path in sorted(glob.glob(os.path.join(folder, "libquendle_csv*.so.*"))):
        name = os.path.basename(path)
        if PROJECT_LIBRARY.fullmatch(name):
            found.append((os.path.realpath(path), name))
    return found


def libraries_to_carry(build_dir: str) -> List[Tuple[str, str]]:
    tried: List[str] = []
    path = find_installed(tried)
    if path is not None:
        carried = [(os.path.realpath(path), SONAME)]
        carried += [c for c in project_libraries(os.path.dirname(path)) if c[1] != SONAME]
        return carried
    folder = build_bundled(build_dir, tried)
    if folder is not None:
        return project_libraries(folder)
    raise LibraryNotFound(
        f"cannot find or build {SONAME}; tried:\n- " + "\n- ".join(tried)
        + f"\nInstall quendle_csv (cmake --install BUILD --prefix ~/.local, for example), "
        f"or set {LIBRARY_ENV} to the library's path.")


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _package_files() -> List[Tuple[str, str]]:
    """(file, name in the wheel) of the Python package."""
    files = []
    folder = os.path.join(PACKAGE_DIR, NAME)
    for name in sorted(os.listdir(folder)):
        if name.endswith(".py") or name == "py.typed":
            files.append((os.path.join(folder, name), f"{NAME}/{name}"))
    return files


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings=None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> List[str]:
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    info = f"{NAME}-{version()}.dist-info"
    with tempfile.TemporaryDirectory(prefix="quendle_csv-build-") as build_dir:
        libraries = libraries_to_carry(build_dir)
        extension = build_extension(build_dir)
        if extension is not None:
            libraries.append((extension, os.path.basename(extension)))
        entries = [(name, open(path, "rb").read()) for path, name in _package_files()]
        entries += [(f"{NAME}/{name}", open(path, "rb").read()) for path, name in libraries]
    tag = platform_tag(extension is not None)
    wheel_name = f"{NAME}-{version()}-{tag}.whl"
    entries.append((f"{info}/METADATA", metadata().encode()))
    entries.append((f"{info}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: quendle_csv_build\nRoot-Is-Purelib: false\n"
        f"Tag: {tag}\n").encode()))
    record = "\n".join(_record_line(name, data) for name, data in entries)
    entries.append((f"{info}/RECORD", (record + f"\n{info}/RECORD,,\n").encode()))
    target = os.path.join(wheel_directory, wheel_name)
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in entries:
            member = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            member.compress_type = zipfile.ZIP_DEFLATED
            member.external_attr = (0o755 if ".so" in name else 0o644) << 16
            wheel.writestr(member, data)
    return wheel_name


def build_sdist(sdist_directory, config_settings=None) -> str:
    """The Python package's folder as a source archive; built from it, the
    wheel finds an installed library, having no C sources to build."""
    base = f"{NAME}-{version()}"
    target = os.path.join(sdist_directory, base + ".tar.gz")
    with tarfile.open(target, "w:gz") as archive:
        for root, dirs, files in os.walk(PACKAGE_DIR):
            dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", "tests"))
            for name in sorted(files):
                path = os.path.join(root, name)
                archive.add(path, os.path.join(base, os.path.relpath(path, PACKAGE_DIR)))
        info = tarfile.TarInfo(os.path.join(base, "PKG-INFO"))
        data = metadata().encode()
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return base + ".tar.gz"
