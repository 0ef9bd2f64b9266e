#!/usr/bin/env python3
"""Independent model of the peer handshake and the protected-data texts.

Writes tests/vectors/handshake.txt and tests/vectors/protected_data.txt from first principles:
AES-128-CBC from Python `cryptography` (OpenSSL), an RC4 keystream written here and checked against
`cryptography`'s ARC4 and RFC 6229, and Base64 from the standard library. Nothing here calls libkzr.

  python3 tests/tools/handshake_oracle.py            # rewrite both files
  python3 tests/tools/handshake_oracle.py --check    # fail if the files differ from the model
"""

import base64
import pathlib
import sys

from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

VECTOR_DIR = pathlib.Path(__file__).resolve().parent.parent / "vectors"
REGENERATE = "python3 tests/tools/handshake_oracle.py"


def rc4_keystream(key: bytes, n: int) -> bytes:
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    out, i, j = bytearray(), 0, 0
    for _ in range(n):
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(s[(s[i] + s[j]) % 256])
    return bytes(out)


def arc4_keystream(key: bytes, n: int) -> bytes:
    return Cipher(ARC4(key), mode=None).encryptor().update(bytes(n))


def aes_cbc_encrypt(key: bytes, iv: bytes, data: bytes) -> bytes:
    assert len(data) % 16 == 0
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def aes_ecb_encrypt(key: bytes, block: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def shift_left_one_bit(data: bytes) -> bytes:
    # A shift of the whole string, byte 0 most significant: the top bit is lost, a 0 enters.
    value = (int.from_bytes(data, "big") << 1) & ((1 << (8 * len(data))) - 1)
    return value.to_bytes(len(data), "big")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def self_check():
    # RFC 6229, 56-bit key 0x01020304050607, keystream offset 0.
    rfc6229 = bytes.fromhex("293f02d47f37c9b633f2af5285feb46b")
    key = bytes.fromhex("01020304050607")
    assert rc4_keystream(key, 16) == rfc6229 == arc4_keystream(key, 16)
    for k in (bytes(7), bytes(range(1, 8)), b"\xff" * 7, bytes(range(32))):
        assert rc4_keystream(k, 64) == arc4_keystream(k, 64)
    # FIPS-197 appendix C.1.
    assert aes_ecb_encrypt(bytes(range(16)), bytes.fromhex("00112233445566778899aabbccddeeff")) \
        == bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")
    assert shift_left_one_bit(b"\xff" * 16) == b"\xff" * 15 + b"\xfe"
    assert shift_left_one_bit(b"\x80" + bytes(15)) == bytes(16)
    assert shift_left_one_bit(b"\x01" + bytes(15)) == b"\x02" + bytes(15)


class Master:
    def __init__(self, key_hex: str, iv_hex: str):
        self.key = bytes.fromhex(key_hex)
        self.iv = bytes.fromhex(iv_hex)


MASTER_1 = Master("5a8c1e3f9b27d46e0c71a5b2e8f3d609", "c4e19a07b3586d2f1e90a7c3d5b2486f")
MASTER_2 = Master("000102030405060708090a0b0c0d0e0f", "f0e0d0c0b0a090807060504030201000")


class Handshake:
    def __init__(self, name, master, rid, derive_time, step1_time, step2_time):
        self.name = name
        self.master = master
        self.rid = bytes.fromhex(rid)
        self.derive_time = bytes.fromhex(derive_time)
        self.step1_time = bytes.fromhex(step1_time)
        self.step2_time = bytes.fromhex(step2_time)
        assert len(self.rid) == 3 and len(self.derive_time) == 7
        assert len(self.step1_time) == 7 and len(self.step2_time) == 7

        block = self.rid + self.derive_time + bytes(6)
        self.peer_key = aes_cbc_encrypt(master.key, master.iv, block)
        assert self.peer_key == aes_ecb_encrypt(
            master.key, bytes(a ^ b for a, b in zip(block, master.iv)))

        # In the timestamp mode a challenge is the generator's draw alone: unseeded, the first 16
        # keystream bytes under the timestamp. The default mode masks it with OS bytes.
        self.rnd_a = rc4_keystream(self.step1_time, 16)
        self.rnd_b = rc4_keystream(self.step2_time, 16)

        def seal(plain):
            return b64(aes_cbc_encrypt(self.peer_key, master.iv, plain))

        self.message1 = seal(self.rnd_a)
        self.message2 = seal(self.rnd_b + shift_left_one_bit(self.rnd_a))
        self.message3 = seal(shift_left_one_bit(self.rnd_b))
        a, b = self.rnd_a, self.rnd_b
        self.session_key = a[0:4] + b[4:8] + a[8:12] + b[12:16]
        assert (len(self.message1), len(self.message2), len(self.message3)) == (24, 44, 24)

    def fields(self):
        return [
            ("Name", f'"{self.name}"'),
            ("MasterKey", self.master.key.hex()),
            ("MasterIV", self.master.iv.hex()),
            ("RID", self.rid.hex()),
            ("DeriveTime", self.derive_time.hex()),
            ("Step1Time", self.step1_time.hex()),
            ("Step2Time", self.step2_time.hex()),
        ]


HANDSHAKES = [
    Handshake("distinct timestamps", MASTER_1, "00002a",
              "20261222173000", "20261222173005", "20261222173007"),
    # Equal challenge timestamps: RndA == RndB, so the session key is that challenge.
    Handshake("equal challenges", MASTER_2, "7f0001",
              "19991231235959", "20000101000000", "20000101000000"),
    Handshake("zero timestamps", MASTER_1, "ffffff",
              "00000000000000", "00000000000000", "ffffffffffffff"),
    Handshake("top bits set", MASTER_2, "010203",
              "20261222173000", "20261222173000", "20261222173001"),
]

CERT_DATA = [
    (HANDSHAKES[0], bytes(range(16))),
    (HANDSHAKES[0], b"certificate data, 32 bytes long."),
    (HANDSHAKES[0], bytes(range(0xff, 0xff - 48, -1))),
    (HANDSHAKES[1], bytes(16)),
    (HANDSHAKES[3], b"\x80" * 32),
]

USER_INFO = [
    (MASTER_1, b"user: alice; 16B"),
    (MASTER_1, b"user information runs to 48 bytes in this case.."),
    (MASTER_2, bytes(32)),
]


def check_coverage():
    equal = [h for h in HANDSHAKES if h.step1_time == h.step2_time]
    assert equal and all(h.rnd_a == h.rnd_b == h.session_key for h in equal)
    # The shift must drop the top bit of byte 0 for some RndA and some RndB, and keep a 0 there
    # for others, so that a rotation or a wrong direction changes a message.
    assert any(h.rnd_a[0] & 0x80 for h in HANDSHAKES)
    assert any(h.rnd_b[0] & 0x80 for h in HANDSHAKES)
    assert any(not h.rnd_a[0] & 0x80 for h in HANDSHAKES)
    assert any(not h.rnd_b[0] & 0x80 for h in HANDSHAKES)
    for _, data in CERT_DATA + USER_INFO:
        assert len(data) % 16 == 0 and data


def header(*what):
    return [f"# {line}" for line in what] + [
        "# Generated by tests/tools/handshake_oracle.py, an independent model: AES-128-CBC from",
        "# Python cryptography (OpenSSL), RC4 written there and checked against cryptography's ARC4",
        "# and RFC 6229, Base64 from the Python standard library.",
        f"# Regenerate with: {REGENERATE}",
        "",
    ]


def render_case(fields):
    return [f"{k} = {v}" for k, v in fields] + [""]


def handshake_file():
    lines = header("Three-pass handshake: per-peer key, challenges, messages and session key.",
                   "Challenges as the timestamp mode draws them (AUTH_CHALLENGE_TIMESTAMP), the",
                   "generator unseeded; the default mode gives other, unpredictable ones.")
    lines.append("[Handshake]")
    for h in HANDSHAKES:
        lines += render_case(h.fields() + [
            ("PeerKey", h.peer_key.hex()),
            ("RndA", h.rnd_a.hex()),
            ("RndB", h.rnd_b.hex()),
            ("Message1", f'"{h.message1}"'),
            ("Message2", f'"{h.message2}"'),
            ("Message3", f'"{h.message3}"'),
            ("SessionKey", h.session_key.hex()),
        ])
    return "\n".join(lines)


def protected_data_file():
    lines = header("Certificate data under the session key of a handshake (IV: master IV), and user",
                   "information under the master IV as key and the master key as IV; no padding.")
    lines.append("[CertData]")
    for h, data in CERT_DATA:
        text = b64(aes_cbc_encrypt(h.session_key, h.master.iv, data))
        lines += render_case(h.fields() + [
            ("SessionKey", h.session_key.hex()),
            ("Data", data.hex()),
            ("Text", f'"{text}"'),
        ])
    lines.append("[UserInfo]")
    for master, data in USER_INFO:
        text = b64(aes_cbc_encrypt(master.iv, master.key, data))
        lines += render_case([
            ("MasterKey", master.key.hex()),
            ("MasterIV", master.iv.hex()),
            ("Data", data.hex()),
            ("Text", f'"{text}"'),
        ])
    return "\n".join(lines)


def main(argv):
    self_check()
    check_coverage()
    files = {"handshake.txt": handshake_file(), "protected_data.txt": protected_data_file()}
    if argv[1:] == ["--check"]:
        stale = [n for n, body in files.items() if (VECTOR_DIR / n).read_text() != body]
        for n in stale:
            print(f"{VECTOR_DIR / n} differs from the model; regenerate with: {REGENERATE}")
        return 1 if stale else 0
    if argv[1:]:
        print(__doc__)
        return 2
    for n, body in files.items():
        (VECTOR_DIR / n).write_text(body)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
