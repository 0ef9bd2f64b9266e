"""The package as installed: by cmake --install beside the library, its declarations checked
against the installed C headers; and by pip, offline, into a virtual environment."""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

BUILD = os.environ.get("KZR_BUILD_DIR", "")
SOURCE = Path(__file__).resolve().parents[2]
TIMEOUT = 120

# Exported functions the package leaves unbound, each for a reason; a new export must be bound
# or added here.
NOT_BOUND = {
    "aes_setkey_enc", "AesGenKeySched", "AesEncBlk", "AesDecBlk",  # AesContext covers them
    "AES_ctr128_inc",  # ctr128 advances ivec through it
    "AesEncryptCall", "AesDecrypeCall",  # one process-wide context: AesContext is the safe form
    "xorValue", "USB_Printf", "aes_main", "check_value",  # no effect worth a binding
    "KZR_auth_makekey", "KZR_auth_step2", "KZR_auth_step3_validcheck",
    "KZR_encryptCertData",  # the same calls as the unprefixed ones
}

C_TYPES = {
    "void": None, "char": ctypes.c_char, "unsigned char": ctypes.c_ubyte, "int": ctypes.c_int,
    "unsigned int": ctypes.c_uint, "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32, "int32_t": ctypes.c_int32, "uint64_t": ctypes.c_uint64,
    "int64_t": ctypes.c_int64, "size_t": ctypes.c_size_t, "double": ctypes.c_double,
}

# Run by an isolated interpreter (-I: neither PYTHONPATH nor the source tree) that sees only the
# installed package.
PROBE = """
import json, sys
sys.path.insert(0, sys.argv[1])
import kzr, kzr._library as L
name = lambda t: "void" if t is None else t.__name__
with kzr.AesContext(bytes(range(16))) as c:
    block = c.encrypt(bytes.fromhex("00112233445566778899aabbccddeeff")).hex()
print(json.dumps({
    "package": kzr.__file__, "library": kzr.LIBRARY_PATH, "block": block,
    "functions": {f: [name(r), [name(a) for a in args]] for f, (r, args) in L.SIGNATURES.items()},
    "AesCtx": [[f, name(t)] for f, t in L.AesCtx._fields_],
}))
"""


def type_name(declaration):
    """The ctypes type name of a C parameter or result type, its name already removed."""
    text = re.sub(r"\bconst\b", "", declaration)
    text = " ".join(text.replace("*", " * ").split())
    if text == "void *":
        return ctypes.c_void_p.__name__
    if text == "AesCtx *":
        return "LP_AesCtx"
    if text.endswith(" *"):
        return ctypes.POINTER(C_TYPES[text[:-2]]).__name__
    return "void" if C_TYPES[text] is None else C_TYPES[text].__name__


def header_prototypes(include):
    """name: [result, [parameters]] of every function the headers export."""
    found = {}
    for header in sorted(include.glob("*.h")):
        text = re.sub(r"/\*.*?\*/", "", header.read_text(), flags=re.S).replace("KZR_CALL ", "")
        for result, name, params in re.findall(r"KZR_API\s+([\w\s*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;",
                                                text):
            params = [p.strip() for p in params.split(",")]
            if params == ["void"]:
                params = []
            found[name] = [type_name(result), [
                "..." if p == "..." else type_name(re.sub(r"\w+(\[\d*\])?$", "", p))
                for p in params]]
    return found


def header_struct(include):
    text = (include / "aes_api.h").read_text()
    body = re.search(r"typedef struct AesCtx \{(.*?)\} AesCtx;", text, re.S).group(1)
    fields = []
    for ctype, field, count in re.findall(r"(\w+)\s+(\w+)(?:\[(\d+)\])?;", body):
        t = C_TYPES[ctype]
        fields.append([field, (t * int(count)).__name__ if count else t.__name__])
    return fields


def without_preload():
    """The environment for build tools, which must not run under a preloaded sanitizer."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(command, env=None, cwd=None):
    out = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd,
                         timeout=TIMEOUT)
    if out.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (" ".join(map(str, command)), out.stdout,
                                                   out.stderr))
    return out.stdout


@unittest.skipUnless(BUILD, "KZR_BUILD_DIR names no build tree")
class CMakeInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="kzr-python-installed-")
        cls.prefix = Path(cls.tmp.name) / "prefix"
        for extra in ([], ["--component", "python"]):
            run(["cmake", "--install", BUILD, "--prefix", str(cls.prefix)] + extra,
                env=without_preload())
        cls.packages = cls.prefix / "lib" / "python3" / "dist-packages"
        env = {k: v for k, v in os.environ.items() if k not in ("KZR_LIBRARY", "PYTHONPATH")}
        cls.probe = json.loads(run([sys.executable, "-I", "-c", PROBE, str(cls.packages)],
                                   env=env, cwd=cls.tmp.name))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_imported_from_the_prefix_with_its_library(self):
        prefix = os.path.realpath(self.prefix)
        self.assertTrue(os.path.realpath(self.probe["package"]).startswith(prefix + os.sep))
        self.assertTrue(os.path.realpath(self.probe["library"]).startswith(prefix + os.sep))
        self.assertTrue((self.packages / "kzr" / "py.typed").exists())
        self.assertEqual(self.probe["block"], "69c4e0d86a7b0430d8cdb78070b4c55a")  # FIPS-197

    def test_declarations_match_the_headers(self):
        headers = header_prototypes(self.prefix / "include" / "kzr")
        bound = self.probe["functions"]
        for name, signature in bound.items():
            with self.subTest(function=name):
                self.assertEqual(signature, headers.get(name))
        self.assertEqual(set(headers) - set(bound), NOT_BOUND)

    def test_context_record_matches_the_header(self):
        self.assertEqual(self.probe["AesCtx"], header_struct(self.prefix / "include" / "kzr"))


SYSTEM_PYTHON = "/usr/bin/python3"


def system_python_builds():
    return os.access(SYSTEM_PYTHON, os.X_OK) and subprocess.run(
        [SYSTEM_PYTHON, "-c", "import ensurepip, setuptools, wheel"], capture_output=True,
        env=without_preload()).returncode == 0


@unittest.skipUnless(system_python_builds(), "%s with venv, setuptools and wheel is needed "
                     "(scripts/deps installs them)" % SYSTEM_PYTHON)
class PipInstallTest(unittest.TestCase):
    def test_offline_install(self):
        with tempfile.TemporaryDirectory(prefix="kzr-python-pip-") as tmp:
            # A copy, so that the build leaves nothing in the source tree; the version comes from
            # the project's CMakeLists.txt beside it.
            shutil.copy(SOURCE / "CMakeLists.txt", tmp)
            shutil.copytree(SOURCE / "python", Path(tmp) / "python",
                            ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                          "__pycache__"))
            env = without_preload()
            run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", "v"], env=env, cwd=tmp)
            run(["v/bin/pip", "install", "--no-build-isolation", "--no-index", "./python"],
                env=env, cwd=tmp)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            out = run(["v/bin/python", "-c", "import importlib.metadata as m, kzr, pathlib; "
                       "print(m.version('kzr'), kzr.__file__, "
                       "(pathlib.Path(kzr.__file__).parent / 'py.typed').exists())"],
                      env=env, cwd=tmp).split()
        version = re.search(r"project\(kzr VERSION ([0-9.]+)",
                            (SOURCE / "CMakeLists.txt").read_text()).group(1)
        self.assertEqual(out[0], version)
        self.assertIn(os.sep + "v" + os.sep, out[1])
        self.assertEqual(out[2], "True")


if __name__ == "__main__":
    unittest.main()
