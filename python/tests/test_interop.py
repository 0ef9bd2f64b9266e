"""The package against the kzr program, each side in its own process: the handshake and the
authenticated lines of `kzr initiate` / `kzr respond` in both roles, and user information."""
import base64
import os
import subprocess
import tempfile
import unittest

import kzr

MASTER_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
MASTER_IV = bytes.fromhex("0f1e2d3c4b5a69788796a5b4c3d2e1f0")
PROGRAM = os.environ.get("KZR_PROGRAM", "")
# The program brings its own sanitizer runtime where it has one (clang links it in); the runtime
# preloaded into the interpreter must not reach it.
PROGRAM_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
TIMEOUT = 30


def setUpModule():
    if not os.access(PROGRAM, os.X_OK):
        raise unittest.SkipTest("KZR_PROGRAM names no kzr program")
    kzr.set_master(MASTER_KEY, MASTER_IV)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def cmac(encrypt_block, message):
    """AES-CMAC (RFC 4493) over a block cipher given as a function."""
    def double(block):
        n = int.from_bytes(block, "big") << 1
        return ((n ^ 0x87 if n >> 128 else n) & (2**128 - 1)).to_bytes(16, "big")

    k1 = double(encrypt_block(bytes(16)))
    k2 = double(k1)
    blocks = [message[i:i + 16] for i in range(0, len(message), 16)] or [b""]
    last = blocks.pop()
    last = xor(last, k1) if len(last) == 16 else xor(last + b"\x80" + bytes(15 - len(last)), k2)
    state = bytes(16)
    for block in blocks + [last]:
        state = encrypt_block(xor(state, block))
    return state


def line_key(session_block, label, context):
    """kzr's line key: SP 800-108 counter mode with CMAC, one block."""
    return cmac(session_block, (1).to_bytes(4, "big") + label + b"\x00" + context +
                (128).to_bytes(4, "big"))


class Pipe:
    """Lines to and from a kzr child, checked by test."""

    def __init__(self, test, child):
        self.test = test
        self.child = child

    def send(self, line):
        self.child.stdin.write(line.encode() + b"\n")
        self.child.stdin.flush()

    def read(self, kind):
        """The fields of the next line, which must be of this kind."""
        fields = self.child.stdout.readline().decode().rstrip("\n").split(" ")
        self.test.assertEqual(fields[0], kind, fields)
        return fields[1:]


class Lines(Pipe):
    """The authenticated lines after a handshake, sent and checked by one kzr party object."""

    def __init__(self, test, party, child, initiator, stamp):
        super().__init__(test, child)
        self.party = party
        self.me, self.peer = (b"I", b"R") if initiator else (b"R", b"I")

        # The session key stays in the library: the first block of encryptCertData of
        # (x XOR master IV) is AES of x under it.
        def session_block(x):
            return base64.b64decode(party.protect(xor(x, MASTER_IV), pad=False))[:16]

        context = party.rid + stamp
        self.ciphers = {side: kzr.AesContext(line_key(session_block, b"kzr line mac " + name,
                                                      context))
                        for side, name in ((b"I", b"initiator"), (b"R", b"responder"))}

    def tag(self, sender, kind, seq, text=""):
        message = b"kzr line\x00" + sender + kind + seq.to_bytes(8, "big") + text.encode()
        return cmac(self.ciphers[sender].encrypt, message).hex()

    def send_items(self, items):
        for seq, data in enumerate(items):
            text = self.party.protect(os.urandom(16) + data)
            self.send("D %d %s %s" % (seq, text, self.tag(self.me, b"D", seq, text)))
        self.send("END %d %s" % (len(items), self.tag(self.me, b"E", len(items))))
        self.test.assertEqual(self.read("ACK"),
                              [str(len(items)), self.tag(self.peer, b"A", len(items))])

    def receive_items(self):
        items = []
        while True:
            fields = self.child.stdout.readline().decode().rstrip("\n").split(" ")
            if fields[0] == "END":
                self.test.assertEqual(fields[1:],
                                      [str(len(items)), self.tag(self.peer, b"E", len(items))])
                break
            self.test.assertEqual(len(fields), 4, fields)
            kind, seq, text, tag = fields
            self.test.assertEqual((kind, seq), ("D", str(len(items))), fields)
            self.test.assertEqual(tag, self.tag(self.peer, b"D", len(items), text), fields)
            items.append(self.party.unprotect(text)[16:])  # a random block leads each line
        self.send("ACK %d %s" % (len(items), self.tag(self.me, b"A", len(items))))
        return items


SENT = [b"", b"a line", b"x" * 16, "certificat\u00e9".encode(), bytes(range(1, 10))]
ANSWERED = [b"first line of kzr", b"w" * 33]


class InteropTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kzr-python-interop-")
        self.master = self.path("master.key")
        with open(os.open(self.master, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(MASTER_KEY.hex() + "\n" + MASTER_IV.hex() + "\n")
        with open(self.path("send.txt"), "wb") as f:
            f.write(b"".join(line + b"\n" for line in ANSWERED))

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def kzr(self, role, *options):
        return subprocess.Popen([PROGRAM, role, "--rid", "0a0b0c", "--master-file", self.master,
                                 "--send", self.path("send.txt"), "--recv", self.path("got.txt"),
                                 "--timeout", "20", "--quiet"] + list(options),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=PROGRAM_ENV)

    def finish(self, child):
        _, err = child.communicate(timeout=TIMEOUT)
        self.assertEqual(child.returncode, 0, err.decode())
        with open(self.path("got.txt"), "rb") as f:
            self.assertEqual(f.read(), b"".join(line + b"\n" for line in SENT))

    def test_python_initiator_with_kzr_respond(self):
        child = self.kzr("respond")  # its default --max-skew checks that our timestamp is now
        pipe = Pipe(self, child)
        stamp = kzr.current_timestamp()
        with kzr.Initiator(b"\x0a\x0b\x0c") as i:
            i.derive(stamp)
            pipe.send("T " + stamp.hex())
            pipe.send("M1 " + i.message1())
            i.check(pipe.read("M2")[0])
            pipe.send("M3 " + i.message3())
            pipe.read("OK")
            lines = Lines(self, i, child, True, stamp)
            lines.send_items(SENT)
            self.assertEqual(lines.receive_items(), ANSWERED)
        self.finish(child)

    def test_kzr_initiate_with_python_responder(self):
        child = self.kzr("initiate")
        pipe = Pipe(self, child)
        with kzr.Responder(b"\x0a\x0b\x0c") as r:
            stamp = bytes.fromhex(pipe.read("T")[0])
            r.derive(stamp)
            pipe.send("M2 " + r.answer(pipe.read("M1")[0]))
            r.check(pipe.read("M3")[0])
            pipe.send("OK")
            lines = Lines(self, r, child, False, stamp)
            self.assertEqual(lines.receive_items(), ANSWERED)
            lines.send_items(SENT)
        self.finish(child)

    def test_wrong_master_settings(self):
        child = self.kzr("respond")
        kzr.set_master(bytes(16), MASTER_IV)
        try:
            stamp = kzr.current_timestamp()
            with kzr.Initiator(b"\x0a\x0b\x0c") as i:
                i.derive(stamp)
                pipe = Pipe(self, child)
                pipe.send("T " + stamp.hex())
                pipe.send("M1 " + i.message1())
                with self.assertRaises(kzr.MismatchError):
                    i.check(pipe.read("M2")[0])
        finally:
            kzr.set_master(MASTER_KEY, MASTER_IV)
        _, err = child.communicate(timeout=TIMEOUT)
        self.assertEqual(child.returncode, 1)
        self.assertFalse(os.path.exists(self.path("got.txt")))

    def test_user_info(self):
        """Each side reads the other's bare user-information texts."""
        for data in (b"", b"x", b"y" * 16, bytes(range(40))):
            with self.subTest(n=len(data)):
                out = subprocess.run([PROGRAM, "unprotect", "--raw", "--master-file", self.master],
                                     input=kzr.protect_user_info(data).encode() + b"\n",
                                     capture_output=True, timeout=TIMEOUT, env=PROGRAM_ENV)
                self.assertEqual((out.returncode, out.stdout), (0, data), out.stderr)
                out = subprocess.run([PROGRAM, "protect", "--raw", "--master-file", self.master],
                                     input=data, capture_output=True, timeout=TIMEOUT,
                                     env=PROGRAM_ENV)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(kzr.unprotect_user_info(out.stdout.decode().strip()), data)


if __name__ == "__main__":
    unittest.main()
