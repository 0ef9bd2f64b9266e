"""Finds and loads libkzr, declares the C functions the package calls, and holds the lock.

The declarations are checked against the installed C headers by the package's tests.
"""
from __future__ import annotations

import contextlib
import ctypes
import ctypes.util
import enum
import os
import sys
import threading
import warnings
from ctypes import (POINTER, c_double, c_int, c_int32, c_int64, c_size_t, c_ubyte, c_uint,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from pathlib import Path
from typing import Iterator, Optional, Type, TypeVar, Union

INT_MAX = 2**31 - 1

Buffer = Union[bytes, bytearray, memoryview]

# ctypes releases the GIL for every call, and the library guards none of its process-wide state
# (sessions, generator, master settings, challenge mode), so every call that touches it holds
# this. Re-entrant: a finaliser that releases a session may run inside a locked section.
LOCK = threading.RLock()


class AesCtx(ctypes.Structure):
    """The cipher context record of aes_api.h (500 bytes)."""

    _fields_ = [("Ek", c_uint32 * 60), ("Dk", c_uint32 * 60), ("Iv", c_uint32 * 4),
                ("Nr", c_uint8), ("Mode", c_uint8)]


_bytes = POINTER(c_ubyte)
_ctx = POINTER(AesCtx)
_int_out = POINTER(c_int)

# name: (restype, argtypes), exactly as the headers declare them.
SIGNATURES = {
    "AesCtxIni": (c_int, [_ctx, _bytes, _bytes, c_uint, c_uint8]),
    "AesEncrypt": (c_int, [_ctx, _bytes, _bytes, c_uint]),
    "AesDecrypt": (c_int, [_ctx, _bytes, _bytes, c_uint]),
    "AES_ctr128_encrypt": (None, [_bytes, _bytes, c_uint16, _bytes, _bytes, _bytes,
                                  POINTER(c_uint16)]),
    "prng_set_timestamp": (None, [_bytes]),
    "prng_seed_time": (None, []),
    "prng_seed_bytes": (None, [c_void_p, c_size_t]),
    "prng_get_octet": (c_ubyte, []),
    "prng_get_byte": (c_ubyte, []),
    "prng_get_bytes": (None, [c_void_p, c_uint16]),
    "prng_get_ulong": (c_uint64, []),
    "prng_get_long": (c_int64, []),
    "prng_get_uint": (c_uint32, []),
    "prng_get_int": (c_int32, []),
    "prng_get_double": (c_double, []),
    "prng_get_double_normal": (c_double, []),
    "auth_set_master": (c_ubyte, [_bytes, _bytes]),
    "auth_set_challenge_mode": (c_ubyte, [c_ubyte]),
    "releaseKey": (None, [_bytes]),
    "auth_makekey": (c_ubyte, [_bytes, _bytes]),
    "auth_step1": (c_ubyte, [_bytes, _bytes, _bytes, _int_out]),
    "auth_step2": (c_ubyte, [_bytes, _bytes, _bytes, c_int, _bytes, _int_out]),
    "auth_step2_validcheck": (c_ubyte, [_bytes, _bytes, c_int]),
    "auth_step3": (c_ubyte, [_bytes, _bytes, _int_out]),
    "auth_step3_validcheck": (c_ubyte, [_bytes, _bytes, c_int]),
    "encryptCertData": (c_ubyte, [_bytes, _bytes, c_int, _bytes, _int_out]),
    "decryptCertData": (c_ubyte, [_bytes, _bytes, c_int, _bytes, _int_out]),
    "encryptUserInfo": (c_ubyte, [_bytes, c_int, _bytes, _int_out]),
    "decryptUserInfo": (c_ubyte, [_bytes, c_int, _bytes, _int_out]),
}

# The ABI this package is written for (SONAME libkzr.so.1).
LIBRARY_NAME = {"darwin": "libkzr.1.dylib", "win32": "kzr.dll"}.get(sys.platform, "libkzr.so.1")


def _candidates() -> Iterator[tuple[str, Optional[str]]]:
    """(where, path or None when that place has nothing to try), in search order."""
    yield "KZR_LIBRARY", os.environ.get("KZR_LIBRARY") or None
    package = Path(__file__).resolve().parent
    try:
        from . import _installed  # written by cmake --install beside the library
        yield "next to the package", os.path.normpath(package / _installed.LIBRARY)
    except ImportError:
        yield "next to the package", None
    # Only python/ beside the project's top CMakeLists.txt is a checkout; an installed package
    # must not pick up whatever build/ lies two levels above it.
    checkout = package.parents[1]
    in_checkout = package.parent.name == "python" and (checkout / "CMakeLists.txt").is_file()
    for preset in ("release", "dev"):
        path = checkout / "build" / preset / LIBRARY_NAME
        if in_checkout:
            yield str(path), str(path) if path.exists() else None
        else:
            yield "build/%s of a checkout (not run from one)" % preset, None
    yield "ctypes.util.find_library('kzr')", ctypes.util.find_library("kzr")


def _bind(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in SIGNATURES.items():
        try:
            function = getattr(lib, name)
        except AttributeError:
            raise OSError("%s has no %s: libkzr 1.1 or later is needed" % (path, name)) from None
        function.restype = restype
        function.argtypes = argtypes
    return lib


def _load() -> tuple[ctypes.CDLL, str]:
    tried = []
    for where, path in _candidates():
        if path is None:
            tried.append("%s: nothing there" % where)
            continue
        try:
            lib = _bind(path)
        except OSError as e:
            tried.append("%s: %s" % (where, e))
            continue
        if os.environ.get("KZR_LIBRARY") and where != "KZR_LIBRARY":
            # An explicit choice that failed must not go unnoticed.
            warnings.warn("%s; loaded %s instead" % (tried[0], path), RuntimeWarning,
                          stacklevel=2)
        return lib, path
    raise ImportError("libkzr could not be loaded; tried, in order:\n  " + "\n  ".join(tried))


lib, LIBRARY_PATH = _load()


def copy_in(data, size: int = 0) -> ctypes.Array:
    """A ctypes copy of bytes-like data in a buffer of max(size, len(data), 1) bytes."""
    view = memoryview(data).cast("B")
    buffer = (c_ubyte * max(size, view.nbytes, 1))()
    memoryview(buffer).cast("B")[:view.nbytes] = view
    return buffer


def out_buffer(size: int) -> ctypes.Array:
    """An output buffer of size bytes (at least 1, so that it is never a null pointer)."""
    return (c_ubyte * max(size, 1))()


def wipe(buffer: Union[ctypes.Array, ctypes.Structure]) -> None:
    # A foreign call the optimiser cannot see through.
    ctypes.memset(ctypes.byref(buffer), 0, ctypes.sizeof(buffer))


@contextlib.contextmanager
def wiping(*buffers: ctypes.Array) -> Iterator[None]:
    """Wipes the buffers when the block ends, however it ends."""
    try:
        yield
    finally:
        for buffer in buffers:
            wipe(buffer)


def check_int_length(n: int, what: str) -> None:
    """The library counts in int."""
    if n > INT_MAX:
        raise ValueError("%s is too long for the library (%d bytes)" % (what, n))


E = TypeVar("E", bound=enum.IntEnum)


def member(value: object, kind: Type[E], what: str) -> E:
    """value as a member of kind; TypeError for anything but an int (bool and float compare equal
    to members, but are not one), ValueError for an int that is none of its values."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be a kzr.%s, not %r" % (what, kind.__name__, value))
    try:
        return kind(value)
    except ValueError:
        raise ValueError("%s must be a kzr.%s, not %r" % (what, kind.__name__, value)) from None


def sized(value, sizes: tuple[int, ...], what: str) -> memoryview:
    """A byte view of bytes-like value, whose length must be one of sizes; nothing is copied,
    so a key checked here leaves no copy behind."""
    view = memoryview(value).cast("B")
    if view.nbytes not in sizes:
        raise ValueError("%s must be %s bytes, not %d"
                         % (what, " or ".join(map(str, sizes)), view.nbytes))
    return view
