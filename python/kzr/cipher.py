"""AES on contexts of the caller's own (ECB or CBC, both directions) and counter mode.

These calls share no state with other threads or with the handshake, so they take no lock; one
AesContext must not be used by two threads at once, since CBC chains through it."""
from __future__ import annotations

import ctypes
import enum
import weakref
from typing import Optional

from . import _library as L
from ._library import Buffer


class AesMode(enum.IntEnum):
    ECB = 0
    CBC = 1


class AesContext:
    """An AES-128/192/256 key (16, 24 or 32 bytes) set up for ECB or CBC (AesCtxIni).

    In CBC mode every call continues the chain of the one before, in either direction, from iv
    (16 bytes; None: zero). close(), or the end of a with block, wipes the key schedules."""

    def __init__(self, key: Buffer, mode: AesMode = AesMode.ECB,
                 iv: Optional[Buffer] = None) -> None:
        value = L.member(mode, AesMode, "the mode")
        key_view = L.sized(key, (16, 24, 32), "an AES key")
        iv_view = L.sized(bytes(16) if iv is None else iv, (16,), "the IV")
        self._context = L.AesCtx()
        self._close = weakref.finalize(self, L.wipe, self._context)
        key_buffer, iv_buffer = L.copy_in(key_view), L.copy_in(iv_view)
        with L.wiping(key_buffer, iv_buffer):
            # Cannot fail after the checks above; a guard against a mismatched library.
            if L.lib.AesCtxIni(ctypes.byref(self._context), iv_buffer, key_buffer,
                               ctypes.sizeof(key_buffer), value) != 0:
                raise ValueError("AesCtxIni refused the key")

    def _run(self, function, data: Buffer) -> bytes:
        if not self._close.alive:
            raise ValueError("this AesContext has been closed")
        view = memoryview(data).cast("B")
        if view.nbytes % 16:
            raise ValueError("AES takes whole 16-byte blocks, not %d bytes" % view.nbytes)
        L.check_int_length(view.nbytes, "the data")
        source = L.copy_in(view)
        out = L.out_buffer(view.nbytes)
        with L.wiping(source, out):
            # Cannot fail after the checks above; a guard against a mismatched library.
            if function(ctypes.byref(self._context), source, out, view.nbytes) != view.nbytes:
                raise ValueError("the cipher refused the data")
            return bytes(out[:view.nbytes])

    def encrypt(self, data: Buffer) -> bytes:
        """Encrypts whole 16-byte blocks (AesEncrypt)."""
        return self._run(L.lib.AesEncrypt, data)

    def decrypt(self, data: Buffer) -> bytes:
        """Decrypts whole 16-byte blocks (AesDecrypt)."""
        return self._run(L.lib.AesDecrypt, data)

    def close(self) -> None:
        """Wipes the context; the object is then done."""
        self._close()

    def __enter__(self) -> "AesContext":
        return self

    def __exit__(self, *_exc) -> None:
        self.close()


def ctr128(key: Buffer, counter_block: Buffer, data: Buffer,
           ivec: Optional[bytearray] = None) -> bytes:
    """XORs data (at most 65535 bytes) with the AES-128 keystream of counter mode under the
    16-byte key (AES_ctr128_encrypt); the same call decrypts. Keystream block j encrypts
    counter_block with j added to its last byte modulo 256, so the stream repeats every 4096
    bytes. ivec, a bytearray of 16 bytes when given, is advanced as a 128-bit counter once per
    keystream block, as the C call does; it does not enter the keystream."""
    key_view = L.sized(key, (16,), "the key")
    counter_view = L.sized(counter_block, (16,), "the counter block")
    view = memoryview(data).cast("B")
    if view.nbytes > 0xFFFF:
        raise ValueError("counter mode takes at most 65535 bytes a call, not %d" % view.nbytes)
    if ivec is not None and not isinstance(ivec, bytearray):
        raise TypeError("ivec must be a bytearray, which the call advances")
    ivec_view = L.sized(bytes(16) if ivec is None else ivec, (16,), "ivec")
    key_buffer, counter, ivec_buffer = (L.copy_in(key_view), L.copy_in(counter_view),
                                        L.copy_in(ivec_view))
    source = L.copy_in(view)
    out = L.out_buffer(view.nbytes)
    position = ctypes.c_uint16(0)
    with L.wiping(key_buffer, source, out):
        L.lib.AES_ctr128_encrypt(source, out, view.nbytes, key_buffer, ivec_buffer, counter,
                                 ctypes.byref(position))
        if ivec is not None:
            ivec[:] = bytes(ivec_buffer)
        return bytes(out[:view.nbytes])
