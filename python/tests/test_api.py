"""The package against the library: results, errors, argument checks and a handshake between two
Python processes."""
import base64
import contextlib
import ctypes.util
import gc
import math
import mmap
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

import kzr
import kzr._library as L

MASTER_KEY = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
MASTER_IV = bytes.fromhex("f0e1d2c3b4a5968778695a4b3c2d1e0f")
STAMP = bytes.fromhex("20261224180000")
FORK = multiprocessing.get_context("fork")


def setUpModule():
    kzr.set_master(MASTER_KEY, MASTER_IV)


def responder_process(conn, other_end, rid, master):
    """The responder's side of a handshake, then one text each way."""
    other_end.close()  # so that the initiator's close is seen as the end
    try:
        if master is not None:
            kzr.set_master(*master)
        with kzr.Responder(rid) as r:
            r.derive(STAMP)
            conn.send(r.answer(conn.recv()))
            r.check(conn.recv())
            conn.send(r.unprotect(conn.recv()))
            conn.send(r.protect(b"from the responder"))
    except (kzr.KzrError, EOFError):  # the initiator has failed, or stopped on purpose
        pass


def handshake(rid, after, responder_master=None):
    """Runs an initiator here against a forked responder; then returns after(initiator, pipe)."""
    here, there = FORK.Pipe()
    child = FORK.Process(target=responder_process, args=(there, here, rid, responder_master))
    child.start()
    there.close()
    try:
        with kzr.Initiator(rid) as i:
            i.derive(STAMP)
            here.send(i.message1())
            i.check(here.recv())
            here.send(i.message3())
            return after(i, here)
    finally:
        here.close()
        child.join(30)


def exchange(i, conn):
    """What each side reads of the other's text."""
    conn.send(i.protect(b"from the initiator"))
    responder_read = conn.recv()
    return responder_read, i.unprotect(conn.recv())


class HandshakeTest(unittest.TestCase):
    def test_two_processes(self):
        self.assertEqual(handshake(b"\x00\x00\x01", exchange),
                         (b"from the initiator", b"from the responder"))

    def test_other_master_settings(self):
        with self.assertRaises(kzr.MismatchError):
            handshake(b"\x00\x00\x02", exchange, (bytes(16), MASTER_IV))

    def test_challenge_modes(self):
        """Equal step timestamps give equal messages only in the timestamp mode."""
        for mode, equal in ((kzr.ChallengeMode.TIMESTAMP, True), (kzr.ChallengeMode.OS, False)):
            kzr.set_challenge_mode(mode)
            try:
                with kzr.Initiator(b"\x00\x00\x03") as i:
                    i.derive(STAMP)
                    messages = {i.message1(STAMP), i.message1(STAMP)}
            finally:
                kzr.set_challenge_mode(kzr.ChallengeMode.OS)
            self.assertEqual(len(messages) == 1, equal, mode)
            self.assertEqual({len(m) for m in messages}, {24})


class ErrorsTest(unittest.TestCase):
    """Every exception class from a real failing call."""

    def test_result_codes(self):
        def no_derivation(i):
            i.message1()

        def one_block_message2(i):
            i.derive(STAMP)
            i.message1()
            i.check("A" * 22 + "==")

        def message3_first(i):
            i.derive(STAMP)
            i.message3()

        def no_session_key(i):
            i.unprotect("A" * 22 + "==")

        cases = [
            (kzr.EncryptError, "auth_step1", lambda rid: no_derivation(kzr.Initiator(rid))),
            (kzr.DecryptError, "decryptCertData",
             lambda rid: no_session_key(kzr.Initiator(rid))),
            (kzr.DecryptError, "auth_step2", lambda rid: kzr.Responder(rid).answer("A" * 24)),
            (kzr.EncodeError, "encryptUserInfo",
             lambda rid: kzr.protect_user_info(b"", pad=False)),
            (kzr.EncodeError, "encryptCertData",
             lambda rid: handshake(rid, lambda i, _: i.protect(b"", pad=False))),
            (kzr.DecodeError, "auth_step2", lambda rid: kzr.Responder(rid).answer("@" * 24)),
            (kzr.DecodeError, "decryptUserInfo", lambda rid: kzr.unprotect_user_info("")),
            (kzr.MismatchError, "auth_step2_validcheck",
             lambda rid: one_block_message2(kzr.Initiator(rid))),
            (kzr.MismatchError, "auth_step3", lambda rid: message3_first(kzr.Initiator(rid))),
            (kzr.PaddingError, "decryptUserInfo",
             lambda rid: kzr.unprotect_user_info(kzr.protect_user_info(bytes(16), pad=False))),
        ]
        codes = {kzr.EncryptError: 1, kzr.DecryptError: 2, kzr.EncodeError: 3,
                 kzr.DecodeError: 4, kzr.MismatchError: 5, kzr.PaddingError: 2}
        for n, (cls, function, call) in enumerate(cases):
            with self.subTest(cls=cls.__name__, function=function):
                with self.assertRaises(cls) as caught:
                    call(bytes([0, 0x10, n]))
                self.assertEqual((caught.exception.code, caught.exception.function),
                                 (codes[cls], function))
                self.assertIn(function, str(caught.exception))


class CountedLibrary:
    """The loaded library, with a record of the C functions called through it."""

    def __init__(self, lib):
        self._lib = lib
        self.called = []

    def __getattr__(self, name):
        function = getattr(self._lib, name)

        def counted(*arguments):
            self.called.append(name)
            return function(*arguments)
        return counted


class ArgumentsTest(unittest.TestCase):
    """Bad arguments raise before any C call."""

    def test_bad_arguments(self):
        party = kzr.Initiator(b"\x00\x00\x20")
        released = kzr.Initiator(b"\x00\x00\x21")
        released.release()
        closed = kzr.AesContext(bytes(16))
        closed.close()
        context = kzr.AesContext(bytes(16))
        gc.collect()  # no finaliser of an earlier test's party may run among the cases
        cases = [
            (TypeError, lambda: kzr.Initiator("abc")),
            (ValueError, lambda: kzr.Initiator(b"ab")),
            (ValueError, lambda: kzr.Responder(b"\x00\x00\x20")),  # one party per RID
            (ValueError, lambda: kzr.Initiator(b"\x00\x00\x20")),
            (ValueError, lambda: party.derive(STAMP[:6])),
            (ValueError, lambda: party.message1(STAMP + b"\x00")),
            (ValueError, lambda: party.check("é" * 44)),
            (ValueError, lambda: party.protect(b"x" * 17, pad=False)),
            (ValueError, lambda: released.derive(STAMP)),
            (ValueError, lambda: kzr.set_master(bytes(15), MASTER_IV)),
            (ValueError, lambda: kzr.set_master(MASTER_KEY, bytes(17))),
            (TypeError, lambda: kzr.set_master("0" * 16, MASTER_IV)),
            (ValueError, lambda: kzr.set_challenge_mode(2)),
            (TypeError, lambda: kzr.set_challenge_mode(True)),
            (TypeError, lambda: kzr.set_challenge_mode(1.0)),
            (TypeError, lambda: kzr.set_challenge_mode("1")),
            (ValueError, lambda: kzr.protect_user_info(bytes(15), pad=False)),
            (ValueError, lambda: kzr.AesContext(bytes(20))),
            (ValueError, lambda: kzr.AesContext(bytes(16), kzr.AesMode.CBC, iv=bytes(8))),
            (ValueError, lambda: kzr.AesContext(bytes(16), mode=2)),
            (TypeError, lambda: kzr.AesContext(bytes(16), mode=True)),
            (ValueError, lambda: context.encrypt(bytes(15))),
            (ValueError, lambda: closed.encrypt(bytes(16))),
            (ValueError, lambda: kzr.ctr128(bytes(16), bytes(16), bytes(65536))),
            (ValueError, lambda: kzr.ctr128(bytes(24), bytes(16), b"x")),
            (ValueError, lambda: kzr.ctr128(bytes(16), bytes(15), b"x")),
            (ValueError, lambda: kzr.ctr128(bytes(16), bytes(16), b"x", bytearray(15))),
            (TypeError, lambda: kzr.ctr128(bytes(16), bytes(16), b"x", ivec=bytes(16))),
            (ValueError, lambda: kzr.prng.get_bytes(65536)),
            (ValueError, lambda: kzr.prng.get_bytes(-1)),
            (ValueError, lambda: kzr.prng.seed_bytes(b"")),
            (ValueError, lambda: kzr.prng.set_timestamp(bytes(8))),
        ]
        library = CountedLibrary(L.lib)
        with mock.patch.object(L, "lib", library):
            for i, (error, call) in enumerate(cases):
                with self.subTest(case=i):
                    library.called.clear()
                    self.assertRaises(error, call)
                    self.assertEqual(library.called, [])
            party.derive(STAMP)  # the record misses no call
            self.assertEqual(library.called, ["auth_makekey"])
        party.release()
        context.close()

    def test_no_secret_copy_outlives_a_refused_call(self):
        """A key (or IV) copied for the library is wiped however the call ends."""
        key = bytes(range(1, 17))
        iv = bytes(range(101, 117))
        cases = [
            (ValueError, lambda: kzr.set_master(key, bytes(3))),
            (ValueError, lambda: kzr.set_master(bytes(3), key)),
            (ValueError, lambda: kzr.AesContext(key, kzr.AesMode.CBC, bytes(3))),
            (ValueError, lambda: kzr.ctr128(key, bytes(3), b"x")),
            (ValueError, lambda: kzr.ctr128(key, bytes(16), bytes(65536))),
            (TypeError, lambda: kzr.ctr128(key, bytes(16), b"x", bytes(16))),
            (ValueError, lambda: kzr.ctr128(key, bytes(16), b"x", bytearray(3))),
            (None, lambda: kzr.AesContext(key, kzr.AesMode.CBC, iv).close()),
            (None, lambda: kzr.ctr128(key, bytes(16), b"x")),
        ]
        original = L.copy_in
        for i, (error, call) in enumerate(cases):
            copies = []

            def copy_in(*arguments):
                copies.append(original(*arguments))
                return copies[-1]

            with self.subTest(case=i), mock.patch.object(L, "copy_in", copy_in):
                if error is None:
                    call()
                else:
                    self.assertRaises(error, call)
                left = [bytes(c) for c in copies if bytes(c) in (key, iv)]
                self.assertEqual(left, [])
        kzr.set_master(MASTER_KEY, MASTER_IV)


class GuardedBuffers:
    """Every buffer the package hands the library ends where an inaccessible page begins, so that
    a read or write past one faults at once, with or without a sanitizer."""

    PAGE = mmap.PAGESIZE

    def __init__(self):
        self._maps = []
        self._copy_in = L.copy_in

    def buffer(self, size):
        size = max(size, 1)
        pages = -(-size // self.PAGE) + 1
        area = mmap.mmap(-1, pages * self.PAGE)
        self._maps.append(area)
        guard = ctypes.addressof(ctypes.c_char.from_buffer(area)) + (pages - 1) * self.PAGE
        if LIBC.mprotect(guard, self.PAGE, 0) != 0:  # PROT_NONE
            raise OSError(ctypes.get_errno(), "mprotect failed")
        return (ctypes.c_ubyte * size).from_address(guard - size)

    def copy_in(self, data, size=0):
        plain = self._copy_in(data, size)
        guarded = self.buffer(ctypes.sizeof(plain))
        ctypes.memmove(guarded, plain, ctypes.sizeof(plain))
        return guarded

    @contextlib.contextmanager
    def installed(self):
        with mock.patch.object(L, "out_buffer", self.buffer), \
                mock.patch.object(L, "copy_in", self.copy_in):
            yield


LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


def in_child(function):
    """Runs function in a forked child; its exit code (a negative signal number when it
    faulted)."""
    child = FORK.Process(target=function)
    child.start()
    child.join(120)
    return child.exitcode


@unittest.skipUnless(hasattr(LIBC, "mprotect"), "no mprotect to guard the buffers with")
class BufferBoundsTest(unittest.TestCase):
    """The library reads and writes only within the buffers the package sizes."""

    def test_the_guard_faults(self):
        self.assertNotEqual(in_child(lambda: ctypes.memset(GuardedBuffers().buffer(25), 0, 26)),
                            0)

    def test_received_texts_of_any_length(self):
        def drive():
            with GuardedBuffers().installed(), kzr.Responder(b"\x00\x00\x22") as r, \
                    kzr.Initiator(b"\x00\x00\x23") as i:
                r.derive(STAMP)
                i.derive(STAMP)
                i.message1()
                for n in range(0, 120):
                    for text in ("A" * n, "A" * n + "=", "A" * n + "==", "QUJD" * (n // 4) + "Q",
                                 "/+9z" * (n // 4)):
                        for call in (r.answer, r.check, i.check, i.unprotect, r.unprotect,
                                     kzr.unprotect_user_info):
                            try:
                                call(text)
                            except kzr.KzrError:
                                pass

        self.assertEqual(in_child(drive), 0)

    def test_sent_data_of_any_length(self):
        def drive():
            with GuardedBuffers().installed():
                handshake(b"\x00\x00\x24", lambda i, _: [
                    i.unprotect(i.protect(bytes(n))) for n in range(100)])
                for n in range(100):
                    kzr.unprotect_user_info(kzr.protect_user_info(bytes(n)))
                    kzr.prng.get_bytes(n)
                    kzr.prng.seed_bytes(bytes(n + 1))
                    kzr.ctr128(bytes(16), bytes(16), bytes(n))
                    with kzr.AesContext(bytes(32), kzr.AesMode.CBC, bytes(16)) as c:
                        c.decrypt(c.encrypt(bytes(n * 16)))

        self.assertEqual(in_child(drive), 0)


class PartiesTest(unittest.TestCase):
    def test_release_forgets_the_session(self):
        """However a party ends, the next one for its RID starts from a new session."""
        rid = b"\x00\x00\x30"

        def with_block():
            with kzr.Initiator(rid) as i:
                i.derive(STAMP)

        def dropped():
            kzr.Initiator(rid).derive(STAMP)
            gc.collect()

        for end in (with_block, dropped):
            with self.subTest(end=end.__name__):
                end()
                with kzr.Initiator(rid) as i, self.assertRaises(kzr.EncryptError):
                    i.message1()

    def test_release_from_another_thread_mid_call(self):
        """A release() that another thread makes while a call checks that its party is alive
        waits for the call; the call neither fails on a vanished session nor leaves one
        behind for the released RID."""
        rid = b"\x00\x00\x31"
        calls = [("derive", lambda p: None, lambda p: p.derive(STAMP)),
                 ("message1", lambda p: p.derive(STAMP), lambda p: p.message1(STAMP))]
        for name, before, call in calls:
            with self.subTest(call=name):
                party = kzr.Initiator(rid)
                before(party)
                race = ReleaseOnAliveCheck(party)
                with mock.patch.object(L, "LOCK", race.lock):
                    call(party)
                    race.thread.join()
                with kzr.Initiator(rid) as i, self.assertRaises(kzr.EncryptError):
                    i.message1()  # the session is gone: no key derived


class WatchedLock:
    """The package's lock, telling when a thread has to wait for it."""

    def __init__(self, lock):
        self._lock = lock
        self.contended = threading.Event()

    def __enter__(self):
        if not self._lock.acquire(blocking=False):
            self.contended.set()
            self._lock.acquire()
        return self

    def __exit__(self, *_exc):
        self._lock.release()


class ReleaseOnAliveCheck:
    """Stands in for a party's finaliser: the first time the party asks whether it is alive,
    another thread releases it, getting as far as the lock lets it before the answer is given."""

    def __init__(self, party):
        self._finalizer = party._release
        self.lock = WatchedLock(L.LOCK)
        self.thread = None
        party._release = self

    @property
    def alive(self):
        alive = self._finalizer.alive
        if self.thread is None:
            self.thread = threading.Thread(target=self._finalizer)
            self.thread.start()
            while self.thread.is_alive() and not self.lock.contended.wait(0.01):
                pass
        return alive

    def __call__(self):
        return self._finalizer()

PADDED = [0, 1, 15, 16, 17, 31, 32, 100]


class ProtectedDataTest(unittest.TestCase):
    def test_user_info_with_padding(self):
        """The user-information text is AES-CBC under the master IV with the master key as IV,
        of the data with PKCS #7 padding."""
        for n in PADDED:
            data = bytes(range(n))
            fill = 16 - n % 16
            with kzr.AesContext(MASTER_IV, kzr.AesMode.CBC, MASTER_KEY) as c:
                expected = base64.b64encode(c.encrypt(data + bytes([fill]) * fill)).decode()
            with self.subTest(n=n):
                text = kzr.protect_user_info(data)
                self.assertEqual(text, expected)
                self.assertEqual(kzr.unprotect_user_info(text), data)
                self.assertEqual(kzr.unprotect_user_info(text.encode()), data)

    def test_whole_blocks_without_padding(self):
        for n in (16, 48):
            data = bytearray(range(n))
            text = kzr.protect_user_info(data, pad=False)
            self.assertEqual(len(text), 4 * ((n + 2) // 3))
            self.assertEqual(kzr.unprotect_user_info(text, pad=False), data)

    def test_bad_padding(self):
        last_blocks = [bytes(16), bytes(15) + b"\x11", bytes(14) + b"\x01\x02",
                       bytes(13) + b"\x02\x03\x03", b"\x10" * 15 + b"\x0f"]
        for block in last_blocks:
            with self.subTest(block=block.hex()):
                text = kzr.protect_user_info(b"x" * 16 + block, pad=False)
                with self.assertRaises(kzr.PaddingError):
                    kzr.unprotect_user_info(text)
                self.assertEqual(kzr.unprotect_user_info(text, pad=False), b"x" * 16 + block)


class CipherTest(unittest.TestCase):
    PLAIN = bytes.fromhex("00112233445566778899aabbccddeeff")
    ECB = [  # FIPS-197 appendix C
        ("000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"),
        ("000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"),
        ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"),
    ]
    SP_KEY = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
    SP_PLAIN = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
    SP_CBC = bytes.fromhex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                           "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")

    def test_ecb(self):
        for key, cipher in self.ECB:
            with self.subTest(bits=len(key) * 4), kzr.AesContext(bytes.fromhex(key)) as c:
                self.assertEqual(c.encrypt(self.PLAIN).hex(), cipher)
                self.assertEqual(c.decrypt(bytes.fromhex(cipher)), self.PLAIN)

    def test_cbc_chains_across_calls(self):  # NIST SP 800-38A F.2.1 and F.2.2
        iv = bytes(range(16))
        with kzr.AesContext(self.SP_KEY, kzr.AesMode.CBC, iv) as c:
            self.assertEqual(c.encrypt(self.SP_PLAIN[:32]) + c.encrypt(self.SP_PLAIN[32:]),
                             self.SP_CBC)
        with kzr.AesContext(self.SP_KEY, kzr.AesMode.CBC, iv) as c:
            self.assertEqual(c.decrypt(self.SP_CBC), self.SP_PLAIN)

    def test_ctr128(self):  # NIST SP 800-38A F.5.1, first block; the counter's last byte wraps
        counter = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
        ivec = bytearray(16)
        out = kzr.ctr128(self.SP_KEY, counter, self.SP_PLAIN[:16] + bytes(584), ivec)
        self.assertEqual(out[:16].hex(), "874d6191b620e3261bef6864990db6ce")
        self.assertEqual(int.from_bytes(ivec, "big"), 38)  # one step per keystream block
        self.assertEqual(kzr.ctr128(self.SP_KEY, counter, out), self.SP_PLAIN[:16] + bytes(584))
        self.assertEqual(kzr.ctr128(self.SP_KEY, counter, b""), b"")


class PrngTest(unittest.TestCase):
    RC4_KEY = bytes.fromhex("0102030405")  # RFC 6229, the first 16 keystream bytes
    RC4_STREAM = bytes.fromhex("b2396305f03dc027ccc3524a0a1118a8")

    def test_draws_from_one_keystream(self):
        kzr.prng.seed_bytes(self.RC4_KEY)
        self.assertEqual(kzr.prng.get_octet(), self.RC4_STREAM[0])
        self.assertEqual(kzr.prng.get_byte(), self.RC4_STREAM[1])
        kzr.prng.seed_bytes(self.RC4_KEY)
        self.assertEqual(kzr.prng.get_ulong(), int.from_bytes(self.RC4_STREAM[:8], "big"))
        self.assertEqual(kzr.prng.get_uint(), int.from_bytes(self.RC4_STREAM[8:12], "big"))
        self.assertEqual(kzr.prng.get_int(),
                         int.from_bytes(self.RC4_STREAM[12:16], "big") & 0x7FFFFFFF)
        kzr.prng.seed_bytes(self.RC4_KEY)
        self.assertEqual(kzr.prng.get_bytes(16), self.RC4_STREAM)

    def test_bulk_draws_restart_from_the_timestamp(self):
        kzr.prng.set_timestamp(self.RC4_KEY + b"\x06\x07")
        first = kzr.prng.get_bytes(16)
        self.assertEqual(kzr.prng.get_bytes(16), first)
        kzr.prng.seed_time()
        self.assertEqual(kzr.prng.get_bytes(8), first[:8])

    def test_lock(self):
        """Threads drawing at once each get the whole keystream of the stored timestamp: a bulk
        draw restarts from it, and the lock keeps the draws apart (ctypes drops the GIL)."""
        kzr.prng.set_timestamp(STAMP)
        kzr.prng.seed_time()  # whatever an earlier draw left
        expected = kzr.prng.get_bytes(65535)
        results = []

        def draw():
            results.extend(kzr.prng.get_bytes(65535) == expected for _ in range(10))

        threads = [threading.Thread(target=draw) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [True] * 40)

    def test_numbers_in_range(self):
        kzr.prng.seed_bytes(b"any seed")
        for _ in range(200):
            self.assertGreaterEqual(kzr.prng.get_long(), 0)
            self.assertLess(kzr.prng.get_double(), 1.0)

    def test_floats_from_the_keystream(self):
        """get_double is a draw of 8 octets over 2**64; get_double_normal the polar method over
        two such draws, its second value kept for the next call."""
        kzr.prng.seed_bytes(self.RC4_KEY)
        stream = kzr.prng.get_bytes(16)
        v1, v2 = (2.0 * (int.from_bytes(stream[k:k + 8], "big") / 2**64) - 1.0 for k in (0, 8))
        s = v1 * v1 + v2 * v2
        self.assertLess(s, 1.0)  # this key's first pair is accepted
        factor = math.sqrt(math.log(s) * -2.0 / s)
        kzr.prng.seed_bytes(self.RC4_KEY)
        self.assertEqual(kzr.prng.get_double(), int.from_bytes(stream[:8], "big") / 2**64)
        kzr.prng.seed_bytes(self.RC4_KEY)
        # A partner cached by an earlier call may come first.
        normals = [kzr.prng.get_double_normal() for _ in range(3)]
        pair = normals[:2] if math.isclose(normals[0], v1 * factor) else normals[1:]
        for got, expected in zip(pair, (v1 * factor, v2 * factor)):
            self.assertAlmostEqual(got, expected, places=12)


SYSTEM_LIBRARY = ctypes.util.find_library("kzr")


class LoaderTest(unittest.TestCase):
    """Where the package looks for the library: a fresh interpreter imports a copy of the package
    in a tree of the test's making, python/kzr, with libraries placed in it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kzr-python-loader-")
        self.root = Path(self.tmp.name)
        shutil.copytree(Path(kzr.__file__).parent, self.root / "python" / "kzr",
                        ignore=shutil.ignore_patterns("__pycache__"))

    def tearDown(self):
        self.tmp.cleanup()

    def place(self, relative):
        """A library that loads, at relative under the tree; its path."""
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.symlink_to(os.path.realpath(L.LIBRARY_PATH))
        return str(path)

    def make_checkout(self):
        (self.root / "CMakeLists.txt").write_text("project(kzr VERSION 0)\n")

    def load(self, library=None):
        """The import's output: the path it loaded, and what it reported."""
        env = {k: v for k, v in os.environ.items() if k not in ("KZR_LIBRARY", "PYTHONPATH")}
        if library is not None:
            env["KZR_LIBRARY"] = library
        return subprocess.run([sys.executable, "-I", "-c", "import sys; sys.path.insert(0, "
                               "sys.argv[1]); import kzr; print(kzr.LIBRARY_PATH)",
                               str(self.root / "python")],
                              capture_output=True, text=True, timeout=60, env=env)

    def test_search_order(self):
        self.make_checkout()
        (self.root / "python" / "kzr" / "_installed.py").write_text('LIBRARY = "lib/libkzr.so.1"\n')
        explicit = self.place("explicit/libkzr.so.1")
        places = [self.place("python/kzr/lib/libkzr.so.1"),
                  self.place("build/release/libkzr.so.1"), self.place("build/dev/libkzr.so.1")]
        out = self.load(explicit)
        self.assertEqual((out.returncode, out.stdout.strip(), out.stderr), (0, explicit, ""))
        os.unlink(explicit)
        out = self.load(explicit)  # an explicit choice that fails is reported, not hidden
        self.assertEqual((out.returncode, out.stdout.strip()), (0, places[0]), out.stderr)
        self.assertIn("RuntimeWarning: KZR_LIBRARY: " + explicit, out.stderr)
        for path in places:
            with self.subTest(place=path):
                out = self.load()
                self.assertEqual((out.returncode, out.stdout.strip(), out.stderr), (0, path, ""))
                os.unlink(path)

    def test_build_trees_only_in_a_checkout(self):
        placed = self.place("build/release/libkzr.so.1")
        out = self.load()
        self.assertNotEqual(out.stdout.strip(), placed)
        if not SYSTEM_LIBRARY:
            self.assertIn("build/release of a checkout (not run from one): nothing there",
                          out.stderr)

    @unittest.skipIf(SYSTEM_LIBRARY, "the system has a libkzr to find")
    def test_error_names_every_place(self):
        self.make_checkout()
        missing = str(self.root / "libkzr.so.1")
        out = self.load(missing)
        self.assertNotEqual(out.returncode, 0)
        for place in ("KZR_LIBRARY: " + missing, "next to the package: nothing there",
                      str(self.root / "build/release/libkzr.so.1") + ": nothing there",
                      str(self.root / "build/dev/libkzr.so.1") + ": nothing there",
                      "find_library('kzr'): nothing there"):
            self.assertIn(place, out.stderr)


class ReadmeTest(unittest.TestCase):
    def test_python_example(self):
        """The project README's two-process example runs as it stands."""
        readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
        example = re.search(r"<!-- python example begins -->\n```python\n(.*?)```\n"
                            r"<!-- python example ends -->", readme, re.S)
        self.assertIsNotNone(example, "the README shows no Python example")
        out = subprocess.run([sys.executable, "-c", example.group(1)], capture_output=True,
                             text=True, timeout=60, env=dict(os.environ))
        self.assertEqual((out.returncode, out.stdout),
                         (0, "responder read b'certificate data'\n"), out.stderr)


if __name__ == "__main__":
    unittest.main()
