#!/usr/bin/env python3
"""kzr on Windows against kzr on Linux: the handshake and the protected lines over pipes, in both
roles, and protected texts read back by the other.

usage: wine_interop_test.py KZR_EXE LINUX_KZR    (KZR_EMULATOR: the command that runs KZR_EXE)
"""
import os
import subprocess
import sys
import tempfile

from emulator import emulator
from groups import Failure, check, run_reported
from kzr_cli_test import TIMEOUT, exchange

WINDOWS = []  # the command that runs the Windows kzr
LINUX = []


def flip_bit_in_line_1(line):
    """Flips a bit inside the Base64 text of protected line 1; the line stays well formed."""
    if not line.startswith(b"D 1 "):
        return line
    parts = line.split(b" ")
    text = bytearray(parts[2])
    text[5] = ord("B") if text[5] != ord("B") else ord("C")
    parts[2] = bytes(text)
    return b" ".join(parts)


def main():
    global WINDOWS, LINUX
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    if not os.path.exists(sys.argv[2]):
        print("skipped: no Linux kzr at %s (build the release preset first)" % sys.argv[2])
        sys.exit(77)
    WINDOWS = emulator() + [sys.argv[1]]
    LINUX = [sys.argv[2]]
    with tempfile.TemporaryDirectory(prefix="kzr-wine-interop-") as folder:
        run_reported("interop", run_cases, folder)


def run_cases(folder):
    def path(name):
        return os.path.join(folder, name)

    key = path("master.key")
    other = path("other.key")
    for k in (key, other):
        check(subprocess.run(LINUX + ["keygen", k], timeout=TIMEOUT).returncode == 0, "keygen")
    # An empty line, a block-sized line, bytes beyond ASCII and a long line.
    lines = {"windows": [b"from windows", b"", b"x" * 16,
                         bytes(range(1, 10)) + bytes(range(11, 256))],
             "linux": [b"from linux", "z\u00e9ro".encode(), b"y" * 5000]}
    for side, sent in lines.items():
        with open(path("%s-send.txt" % side), "wb") as f:
            f.write(b"".join(line + b"\n" for line in sent))
    before = b"what was there before\n"

    def peer(side, role, master=key):
        return (WINDOWS if side == "windows" else LINUX) + [
            role, "--rid", "0a0b0c", "--master-file", master, "--timeout", "20",
            "--send", path("%s-send.txt" % side), "--recv", path("%s-recv.txt" % side)]

    failures = []
    for win_role in ("initiate", "respond"):
        sides = ("windows", "linux") if win_role == "initiate" else ("linux", "windows")
        cases = [
            # (name, alter, master of the responder, exit codes expected, files received)
            ("untouched", None, key, (0, 0), True),
            ("a bit flipped in protected line 1", flip_bit_in_line_1, key, (1, 1), False),
            ("other master settings", None, other, (1, 1), False),
        ]
        for name, alter, master, codes, delivered in cases:
            what = "Windows %s, %s" % (win_role, name)
            for side in sides:
                with open(path("%s-recv.txt" % side), "wb") as f:
                    f.write(before)
            (irc, ierr), (rrc, rerr) = exchange(peer(sides[0], "initiate"),
                                                peer(sides[1], "respond", master), alter)
            if (irc, rrc) != codes:
                failures.append("%s: exit %d and %d, expected %s:\n%s%s" % (what, irc, rrc, codes,
                                                                           ierr, rerr))
            for side in sides:
                peer_side = "linux" if side == "windows" else "windows"
                expected = (b"".join(line + b"\n" for line in lines[peer_side]) if delivered
                            else before)
                if open(path("%s-recv.txt" % side), "rb").read() != expected:
                    failures.append("%s: the %s side's --recv file is wrong" % (what, side))
    if failures:
        raise Failure("\n".join(failures))

    # A text protected on one system is read back on the other, and an altered one on neither.
    data = bytes(range(256)) * 3
    for writer, reader in ((WINDOWS, LINUX), (LINUX, WINDOWS)):
        text = subprocess.run(writer + ["protect", "--master-file", key], input=data,
                              capture_output=True, timeout=TIMEOUT).stdout
        back = subprocess.run(reader + ["unprotect", "--master-file", key], input=text,
                              capture_output=True, timeout=TIMEOUT)
        check(back.returncode == 0 and back.stdout == data, "protect on %s, unprotect on %s: %r"
              % (writer[-1], reader[-1], back.stderr))
        altered = text.replace(b"kzr1.", b"kzr1.A", 1)
        check(subprocess.run(reader + ["unprotect", "--master-file", key], input=altered,
                             capture_output=True, timeout=TIMEOUT).returncode == 1,
              "an altered text was read back on %s" % reader[-1])


if __name__ == "__main__":
    main()
