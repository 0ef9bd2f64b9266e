"""Master settings, the two parties of the handshake and protected data."""
from __future__ import annotations

import ctypes
import enum
import time
import weakref
from typing import Optional, TypeVar, Union

from . import _library as L
from ._library import Buffer
from .errors import PaddingError, check

Text = Union[str, bytes, bytearray, memoryview]

BLOCK = 16


class ChallengeMode(enum.IntEnum):
    """How the handshake draws its challenges, process-wide."""

    OS = 0
    """The generator's draw XOR operating-system bytes: unpredictable. The default."""
    TIMESTAMP = 1
    """The generator's draw alone, a function of the step's timestamp: reproducible messages
    for test vectors and test rigs only, never for a peer that matters."""


def set_master(key: Buffer, iv: Buffer) -> None:
    """Sets the 16-byte master key and master IV that every party of a handshake shares, for
    the whole process (auth_set_master)."""
    key_view = L.sized(key, (16,), "the master key")
    iv_view = L.sized(iv, (16,), "the master IV")
    key_buffer, iv_buffer = L.copy_in(key_view), L.copy_in(iv_view)
    with L.wiping(key_buffer, iv_buffer), L.LOCK:
        check("auth_set_master", L.lib.auth_set_master(key_buffer, iv_buffer))


def set_challenge_mode(mode: ChallengeMode) -> None:
    """Chooses how every later challenge of this process is drawn (auth_set_challenge_mode)."""
    value = L.member(mode, ChallengeMode, "the challenge mode")
    with L.LOCK:
        check("auth_set_challenge_mode", L.lib.auth_set_challenge_mode(value))


def current_timestamp() -> bytes:
    """The current UTC time as kzr writes a timestamp: 7 bytes of BCD, YYYYMMDDhhmmss."""
    return bytes.fromhex(time.strftime("%Y%m%d%H%M%S", time.gmtime()))


def _text(value: Text) -> bytes:
    """A received text as the library reads it; str must be ASCII (else UnicodeEncodeError, a
    ValueError)."""
    if isinstance(value, str):
        return value.encode("ascii")
    return bytes(memoryview(value).cast("B"))


def _encoded_length(n: int) -> int:
    return 4 * ((n + 2) // 3)


def _protect(function: str, call, data: Buffer, pad: bool) -> str:
    """Encrypts data (padded with PKCS #7 unless pad is False) with call(src, n, dst, n_dst),
    which runs under the lock."""
    view = memoryview(data).cast("B")
    fill = BLOCK - view.nbytes % BLOCK if pad else 0
    if not pad and view.nbytes % BLOCK:
        raise ValueError("without padding the data must be whole 16-byte blocks, not %d bytes"
                         % view.nbytes)
    n = view.nbytes + fill
    L.check_int_length(_encoded_length(n) + 1, "the text of the data")
    src = L.copy_in(view, n)
    ctypes.memset(ctypes.byref(src, view.nbytes), fill, fill)
    dst = L.out_buffer(_encoded_length(n) + 1)
    length = ctypes.c_int(0)
    with L.wiping(src), L.LOCK:
        check(function, call(src, n, dst, ctypes.byref(length)))
    return bytes(dst[:length.value]).decode("ascii")


def _unprotect(function: str, call, text: Text, pad: bool) -> bytes:
    """Decrypts text with call(src, n, dst, n_dst), which runs under the lock, then strips
    PKCS #7 unless pad is False."""
    src = _text(text)
    L.check_int_length(len(src), "the text")
    # Decoding never gives more bytes than there are characters.
    dst = L.out_buffer(len(src))
    length = ctypes.c_int(0)
    with L.wiping(dst):
        with L.LOCK:
            check(function, call(L.copy_in(src), len(src), dst, ctypes.byref(length)))
        n = length.value
        if pad:
            n -= _pkcs7_fill(memoryview(dst).cast("B")[:n], function)
        return bytes(memoryview(dst).cast("B")[:n])


def _pkcs7_fill(data: memoryview, function: str) -> int:
    """The length of the PKCS #7 padding that ends data; PaddingError when there is none. The
    whole last block is looked at whatever the fill, though Python promises no timing."""
    if not data.nbytes or data.nbytes % BLOCK:
        raise PaddingError(function)
    fill = data[-1]
    bad = (fill - 1) >> 8 | (BLOCK - fill) >> 8
    for i in range(1, BLOCK + 1):
        bad |= -((i - fill - 1) >> 8 & 1) & (data[-i] ^ fill)
    if bad:
        raise PaddingError(function)
    return fill


def protect_user_info(data: Buffer, pad: bool = True) -> str:
    """User information as text under the master settings (encryptUserInfo), padded with
    PKCS #7 as kzr does. With pad=False, data must be whole 16-byte blocks (else ValueError)."""
    return _protect("encryptUserInfo", L.lib.encryptUserInfo, data, pad)


def unprotect_user_info(text: Text, pad: bool = True) -> bytes:
    """The data of a text of protect_user_info (decryptUserInfo); pad=False keeps the padding
    (any whole blocks)."""
    return _unprotect("decryptUserInfo", L.lib.decryptUserInfo, text, pad)


# One live party per RID: the process has one session per RID, which two objects would share.
_parties: dict[bytes, weakref.finalize] = {}


def _release_session(rid: bytes) -> None:
    buffer = L.copy_in(rid)
    with L.LOCK:
        L.lib.releaseKey(buffer)


Self = TypeVar("Self", bound="_Party")


class _Party:
    _role = ""

    def __init__(self, rid: Buffer) -> None:
        self._rid = bytes(L.sized(rid, (3,), "the RID"))
        self._rid_buffer = L.copy_in(self._rid)
        with L.LOCK:
            other = _parties.get(self._rid)
            if other is not None and other.alive:
                raise ValueError("RID %s already has a party in this process; release() it "
                                 "first (one role per RID and process)" % self._rid.hex())
            # Forgets the session, wiping it, also when the object is dropped unreleased.
            self._release = weakref.finalize(self, _release_session, self._rid)
            _parties[self._rid] = self._release

    @property
    def rid(self) -> bytes:
        """The peer's RID, 3 bytes."""
        return self._rid

    def _live_rid(self) -> ctypes.Array:
        """The RID for a C call; only under L.LOCK, in the section that makes the call, so that a
        release() on another thread cannot come between the check and the call."""
        if not self._release.alive:
            raise ValueError("this %s has been released" % self._role)
        return self._rid_buffer

    def derive(self, timestamp: Buffer) -> None:
        """Derives the per-peer key from the RID and the 7-byte derivation timestamp that both
        parties use (auth_makekey)."""
        stamp = L.copy_in(L.sized(timestamp, (7,), "the derivation timestamp"))
        with L.LOCK:
            check("auth_makekey", L.lib.auth_makekey(self._live_rid(), stamp))

    def _message(self, function: str, room: int, *arguments) -> str:
        """Runs a step that writes a message of at most room - 1 characters."""
        out = L.out_buffer(room)
        length = ctypes.c_int(0)
        with L.LOCK:
            check(function, getattr(L.lib, function)(self._live_rid(), *arguments, out,
                                                     ctypes.byref(length)))
        return bytes(out[:length.value]).decode("ascii")

    def _check(self, function: str, message: Text) -> None:
        text = _text(message)
        L.check_int_length(len(text), "the message")
        with L.LOCK:
            check(function, getattr(L.lib, function)(self._live_rid(), L.copy_in(text),
                                                     len(text)))

    def protect(self, data: Buffer, pad: bool = True) -> str:
        """Certificate data as text under the session key (encryptCertData), padded with
        PKCS #7 as kzr does. With pad=False, data must be whole 16-byte blocks (else
        ValueError)."""
        return _protect("encryptCertData",
                        lambda *a: L.lib.encryptCertData(self._live_rid(), *a), data, pad)

    def unprotect(self, text: Text, pad: bool = True) -> bytes:
        """The data of a text of the peer's protect (decryptCertData); pad=False keeps the
        padding (any whole blocks)."""
        return _unprotect("decryptCertData",
                          lambda *a: L.lib.decryptCertData(self._live_rid(), *a), text, pad)

    def release(self) -> None:
        """Forgets the RID's session, wiping its keys (releaseKey); the object is then done."""
        self._release()

    def __enter__(self: Self) -> Self:
        return self

    def __exit__(self, *_exc) -> None:
        self.release()

    def __repr__(self) -> str:
        return "kzr.%s(%r)%s" % (self._role, self._rid, "" if self._release.alive
                                 else " (released)")


def _step_timestamp(timestamp: Optional[Buffer]) -> ctypes.Array:
    if timestamp is None:
        return L.copy_in(current_timestamp())
    return L.copy_in(L.sized(timestamp, (7,), "the step timestamp"))


class Initiator(_Party):
    """The initiator of a handshake with the peer rid: derive, message1, check (message 2),
    message3."""

    _role = "Initiator"

    def message1(self, timestamp: Optional[Buffer] = None) -> str:
        """Draws the challenge from the 7-byte step timestamp (None: now, as kzr makes it) and
        returns message 1, 24 characters (auth_step1)."""
        return self._message("auth_step1", 25, _step_timestamp(timestamp))

    def check(self, message2: Text) -> None:
        """Checks the responder's message 2 (auth_step2_validcheck); MismatchError when it
        does not prove the same per-peer key."""
        self._check("auth_step2_validcheck", message2)

    def message3(self) -> str:
        """Returns message 3, 24 characters, and keeps the session key (auth_step3)."""
        return self._message("auth_step3", 25)


class Responder(_Party):
    """The responder of a handshake with the peer rid: derive, answer (message 1), check
    (message 3)."""

    _role = "Responder"

    def answer(self, message1: Text, timestamp: Optional[Buffer] = None) -> str:
        """Reads message 1, draws the challenge from the 7-byte step timestamp (None: now, as
        kzr makes it) and returns message 2, 44 characters (auth_step2)."""
        text = _text(message1)
        L.check_int_length(len(text), "message 1")
        return self._message("auth_step2", 45, _step_timestamp(timestamp), L.copy_in(text),
                             len(text))

    def check(self, message3: Text) -> None:
        """Checks the initiator's message 3 and keeps the session key (auth_step3_validcheck);
        MismatchError when it does not prove the same per-peer key."""
        self._check("auth_step3_validcheck", message3)
