#!/usr/bin/env python3
"""Installs libkzr from a build tree into a temporary prefix, moves the prefix, and builds the
README's handshake example against it with find_package(kzr) and with pkg-config; runs both
programs and the installed kzr.

usage: consumer_test.py BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR MAKE_PROGRAM CC [FLAGS]
FLAGS (e.g. sanitizer options) go to every compile and link of the consumer.
"""
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

TIMEOUT = 240
# The programs built here run behind the emulator of a cross build (ctest's KZR_EMULATOR).
EMULATOR = shlex.split(os.environ.get("KZR_EMULATOR", ""))


def fail(what):
    print("FAILED: " + what, file=sys.stderr)
    sys.exit(1)


def run(cmd, env=None, cwd=None):
    out = subprocess.run(cmd, capture_output=True, env=env, cwd=cwd, timeout=TIMEOUT)
    if out.returncode != 0:
        fail("%s\n%s%s" % (" ".join(cmd), out.stdout.decode(), out.stderr.decode()))
    return out.stdout.decode()


def needed_libraries(path):
    dynamic = run(["readelf", "-d", path])
    return [line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
            if "(NEEDED)" in line]


def check_handshake_program(path, linked_shared):
    # No LD_LIBRARY_PATH: the program must find libkzr from what its build recorded.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    output = run(EMULATOR + [path], env=env)
    if "handshake complete on both sides" not in output:
        fail("%s printed %r" % (path, output))
    uses_shared = any(lib.startswith("libkzr.so") for lib in needed_libraries(path))
    if uses_shared != linked_shared:
        fail("%s: libkzr.so %s" % (path, "missing" if linked_shared else "linked though static"))


def main():
    if len(sys.argv) not in (7, 8):
        sys.exit(__doc__)
    build, source, work, generator, make_program, cc = sys.argv[1:7]
    flags = sys.argv[7] if len(sys.argv) == 8 else ""
    example = os.path.join(source, "examples", "handshake.c")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    staging = os.path.join(work, "staging")
    run(["cmake", "--install", build, "--prefix", staging])
    prefix = os.path.join(work, "prefix")
    os.rename(staging, prefix)  # the installed tree must not depend on where it was put

    for pattern in ["include/kzr/kzr.h", "include/kzr/kzr_export.h", "include/kzr/kzr_version.h",
                    "include/kzr/aes_api.h",
                    "include/kzr/prng.h", "include/kzr/kzr_api.h", "include/kzr/kzrdll.h",
                    "lib*/libkzr.so", "lib*/libkzr.so.1", "lib*/cmake/kzr/kzrConfig.cmake",
                    "lib*/cmake/kzr/kzrConfigVersion.cmake", "lib*/pkgconfig/kzr.pc", "bin/kzr",
                    "share/doc/kzr/README.md", "share/doc/kzr/docs/README.md"]:
        if not glob.glob(os.path.join(prefix, pattern)):
            fail("not installed: " + pattern)
    # Every relative link of the installed documents reaches an installed file.
    docdir = os.path.join(prefix, "share", "doc", "kzr")
    for page in glob.glob(os.path.join(docdir, "**", "*.md"), recursive=True):
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", open(page).read()):
            if not os.path.exists(os.path.join(os.path.dirname(page), target)):
                fail("%s links to %s, which is not installed" % (page, target))
    static = glob.glob(os.path.join(prefix, "lib*", "libkzr.a"))

    version = re.search(r"project\(kzr VERSION ([0-9.]+)",
                        open(os.path.join(source, "CMakeLists.txt")).read()).group(1)
    if run(EMULATOR + [os.path.join(prefix, "bin", "kzr"), "--version"]).strip() != "kzr " + version:
        fail("installed kzr --version")
    selftest = run(EMULATOR + [os.path.join(prefix, "bin", "kzr"), "selftest"])
    if not selftest.rstrip().endswith("checks passed"):
        fail("installed kzr selftest: " + selftest)

    # find_package(kzr) -> kzr::kzr (and kzr::kzr_static when the archive is installed)
    cmake_build = os.path.join(work, "cmake-consumer")
    run(["cmake", "-S", os.path.join(source, "tests", "tools", "consumer"), "-B", cmake_build,
         "-G", generator, "-DCMAKE_MAKE_PROGRAM=" + make_program, "-DCMAKE_C_COMPILER=" + cc,
         "-DCMAKE_PREFIX_PATH=" + prefix, "-DKZR_EXAMPLE=" + example,
         "-DCMAKE_C_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags])
    run(["cmake", "--build", cmake_build])
    check_handshake_program(os.path.join(cmake_build, "handshake_shared"), True)
    if static:
        check_handshake_program(os.path.join(cmake_build, "handshake_static"), False)

    # pkg-config
    pc_env = dict(os.environ)
    pc_env["PKG_CONFIG_PATH"] = glob.glob(os.path.join(prefix, "lib*", "pkgconfig"))[0]
    if run(["pkg-config", "--modversion", "kzr"], env=pc_env).strip() != version:
        fail("pkg-config --modversion kzr")
    cflags = shlex.split(run(["pkg-config", "--cflags", "kzr"], env=pc_env))
    libs = shlex.split(run(["pkg-config", "--libs", "kzr"], env=pc_env))
    libdir = run(["pkg-config", "--variable=libdir", "kzr"], env=pc_env).strip()
    if os.path.realpath(libdir) != os.path.realpath(os.path.dirname(glob.glob(
            os.path.join(prefix, "lib*", "libkzr.so"))[0])):
        fail("kzr.pc names libdir %s, outside the moved prefix" % libdir)
    program = os.path.join(work, "handshake_pkgconfig")
    run([cc] + shlex.split(flags) + cflags + [example, "-o", program] + libs +
        ["-Wl,-rpath," + libdir])
    check_handshake_program(program, True)
    if static:
        static_libs = shlex.split(run(["pkg-config", "--static", "--libs-only-l", "kzr"],
                                      env=pc_env))
        program = os.path.join(work, "handshake_pkgconfig_static")
        run([cc] + shlex.split(flags) + cflags + [example, "-o", program, static[0]] +
            [l for l in static_libs if l != "-lkzr"])
        check_handshake_program(program, False)

    shutil.rmtree(work, ignore_errors=True)
    print("ok: installed package works with find_package and pkg-config%s"
          % (", shared and static" if static else ""))


if __name__ == "__main__":
    main()
