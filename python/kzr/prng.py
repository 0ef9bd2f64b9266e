"""The library's byte generator and its numeric draws (RC4 in process-wide state).

Unseeded, the generator's output is a function of the stored timestamp alone, and every bulk
draw (get_bytes) leaves it unseeded: seed it with seed_bytes from os.urandom before using its
output for anything of your own. The handshake draws from the same generator."""
from __future__ import annotations

from . import _library as L
from ._library import Buffer


def set_timestamp(timestamp: Buffer) -> None:
    """Stores the 7-byte timestamp that the next seeding from the timestamp uses; does not
    seed (prng_set_timestamp)."""
    stamp = L.copy_in(L.sized(timestamp, (7,), "the timestamp"))
    with L.LOCK:
        L.lib.prng_set_timestamp(stamp)


def seed_time() -> None:
    """Seeds from the stored timestamp (prng_seed_time)."""
    with L.LOCK:
        L.lib.prng_seed_time()


def seed_bytes(key: Buffer) -> None:
    """Seeds from key, at least 1 byte; only the first 256 count (prng_seed_bytes)."""
    view = memoryview(key).cast("B")
    if not view.nbytes:
        raise ValueError("the seed must not be empty")
    buffer = L.copy_in(view)
    with L.wiping(buffer), L.LOCK:
        L.lib.prng_seed_bytes(buffer, view.nbytes)


def get_bytes(n: int) -> bytes:
    """n keystream bytes, 0 to 65535; leaves the generator unseeded (prng_get_bytes)."""
    if not 0 <= n <= 0xFFFF:
        raise ValueError("get_bytes draws 0 to 65535 bytes, not %d" % n)
    out = L.out_buffer(n)
    with L.wiping(out):
        with L.LOCK:
            L.lib.prng_get_bytes(out, n)
        return bytes(out[:n])


def get_octet() -> int:
    """The next keystream byte, seeding from the stored timestamp first when unseeded
    (prng_get_octet)."""
    with L.LOCK:
        return L.lib.prng_get_octet()


def get_byte() -> int:
    """One get_octet draw (prng_get_byte)."""
    with L.LOCK:
        return L.lib.prng_get_byte()


def get_ulong() -> int:
    """8 octets as a big-endian number, 0 to 2**64 - 1 (prng_get_ulong)."""
    with L.LOCK:
        return L.lib.prng_get_ulong()


def get_long() -> int:
    """get_ulong with the top bit cleared, 0 to 2**63 - 1 (prng_get_long)."""
    with L.LOCK:
        return L.lib.prng_get_long()


def get_uint() -> int:
    """4 octets as a big-endian number, 0 to 2**32 - 1 (prng_get_uint)."""
    with L.LOCK:
        return L.lib.prng_get_uint()


def get_int() -> int:
    """get_uint with the top bit cleared, 0 to 2**31 - 1 (prng_get_int)."""
    with L.LOCK:
        return L.lib.prng_get_int()


def get_double() -> float:
    """A uniform float in [0, 1) (prng_get_double)."""
    with L.LOCK:
        return L.lib.prng_get_double()


def get_double_normal() -> float:
    """A standard normal deviate; every second call returns the partner
    cached by the call before (prng_get_double_normal)."""
    with L.LOCK:
        return L.lib.prng_get_double_normal()
