#!/usr/bin/env python3
"""Tests of the kzr program, run as a user runs it.

usage: kzr_cli_test.py KZR GROUP    (GROUP: help, readme, docs, bad_input, demo, handshake,
                                      mitm, data, keygen, random, selftest, process, signals)

The OpenSSL command line is the independent oracle for AES and for the user-information texts.
A KZR built for Windows (kzr.exe) runs under the emulator that KZR_EMULATOR names (its command
line); what has no meaning there is skipped with the reason.
"""
import base64
import os
import re
import resource
import shlex
import signal
import stat
import subprocess
import tempfile
import threading
import time

from emulator import emulator
from groups import Failure, check, command_line, run_group

KZR = ""
# kzr as the tests start it: behind the emulator of a cross build (ctest's KZR_EMULATOR).
KZR_COMMAND = []
WINDOWS = False
TIMEOUT = 60  # seconds for one run of the program; nothing here should come close
COMMANDS = ["demo", "initiate", "respond", "connect", "serve", "protect", "unprotect", "aes",
            "selftest", "random", "keygen"]

# Fixed test keys, written to files in the scratch directory (never given on the command line).
MASTER_KEY = "000102030405060708090a0b0c0d0e0f"
MASTER_IV = "f0e1d2c3b4a5968778695a4b3c2d1e0f"
OTHER_MASTER_KEY = "00112233445566778899aabbccddeeff"
NOT_PROTECTED = ("input is not a text that kzr protect wrote under these master settings, or it "
                 "was altered")


def run(args, stdin=b"", env=None, cwd=None):
    full_env = {k: v for k, v in os.environ.items() if k != "KZR_MASTER_FILE"}
    full_env.update(env or {})
    return subprocess.run(KZR_COMMAND + args, input=stdin, capture_output=True, env=full_env,
                          cwd=cwd, timeout=TIMEOUT)


def openssl(args, data):
    out = subprocess.run(["openssl"] + args, input=data, capture_output=True, timeout=TIMEOUT)
    check(out.returncode == 0, "openssl %s: %s" % (args, out.stderr.decode()))
    return out.stdout


def write_file(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def emulated():
    return len(KZR_COMMAND) > 1


def kzr_folder(scratch):
    """A folder whose kzr runs the program under test, for commands that find it on the PATH:
    its own, or a script in scratch that starts it behind the emulator."""
    if not emulated():
        return os.path.dirname(KZR)
    folder = os.path.join(scratch, "emulated-bin")
    os.makedirs(folder)
    write_file(os.path.join(folder, "kzr"),
               "#!/bin/sh\nexec %s \"$@\"\n" % " ".join(map(shlex.quote, KZR_COMMAND)), 0o755)
    return folder


def posix_only(what):
    """True, after saying so, when kzr is a Windows program and what has no meaning there."""
    if WINDOWS:
        print("skipped: %s, which Windows does not have" % what)
    return WINDOWS


def is_private(path):
    """The file is its user's alone: mode 0600. Under wine the Unix mode shows a Windows file's
    access list, with the user's own groups as the group bits, so only the bits of others count."""
    mode = stat.S_IMODE(os.stat(path).st_mode)
    return mode & 0o007 == 0 if WINDOWS else mode == 0o600


def open_to_others(path, mode):
    """The message for a key file of that mode that others may read."""
    if WINDOWS:  # wine shows the bits of others as an entry for Everyone
        return ('is open to others (Everyone may use it); make it private with: icacls "%s" '
                '/remove:g *S-1-1-0' % path)
    return "is open to others (mode %04o); make it private with: chmod 600 %s" % (mode, path)


def old_fs_env():
    """The environment that preloads the shim of a file system without O_TMPFILE and
    RENAME_NOREPLACE (ctest names it in KZR_OLD_FS_SHIM)."""
    shim = os.environ.get("KZR_OLD_FS_SHIM")
    check(shim and os.path.exists(shim), "KZR_OLD_FS_SHIM names no shim (run this from ctest)")
    if emulated():  # qemu-user would preload the foreign shim into itself; kzr alone gets it
        env = {"QEMU_SET_ENV": "LD_PRELOAD=" + shim}
    else:
        env = {"LD_PRELOAD": shim}
    if os.environ.get("KZR_SANITIZED"):
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    return env


class Scratch:
    """A temporary directory with the key files the tests share."""

    def __init__(self, prefix="kzr-cli-test-"):
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.dir = self.tmp.name
        self.master = write_file(self.path("master.key"), MASTER_KEY + "\n" + MASTER_IV + "\n")
        self.other = write_file(self.path("other.key"), OTHER_MASTER_KEY + "\n" + MASTER_IV + "\n")

    def path(self, name):
        return os.path.join(self.dir, name)


# --- help -----------------------------------------------------------------------------------

def test_help(_):
    out = run(["--help"])
    check(out.returncode == 0, "kzr --help fails")
    for name in COMMANDS:
        check(re.search(rb"^  %s " % name.encode(), out.stdout, re.M), "--help lacks " + name)
        sub = run([name, "--help"])
        check(sub.returncode == 0 and sub.stdout.startswith(b"usage: kzr " + name.encode()),
              "kzr %s --help" % name)
        check(b"Exit status" in sub.stdout, "kzr %s --help documents no exit status" % name)
    if WINDOWS:
        # The TCP commands are POSIX programs: on Windows they say so.
        for args in (["serve", "--listen", "127.0.0.1:0", "--out-dir", "."],
                     ["connect", "127.0.0.1:7000", "--rid", "000001"],
                     ["initiate", "--connect", "127.0.0.1:7000", "--rid", "000001"]):
            out = run(args)
            check(out.returncode == 2 and b"not available on Windows" in out.stderr,
                  "kzr %s on Windows: %r" % (args[0], out.stderr))


# --- bad input, one table -------------------------------------------------------------------

def bad_input_cases(s):
    """Rows of (args, stdin, env, exit code, text the one-line message must contain)."""
    master = ["--master-file", s.master]
    ts = "T 20260512103000\n"
    m1 = "M1 " + "A" * 22 + "==\n"
    one_line_key = write_file(s.path("one-line.key"), MASTER_KEY + "\n")
    non_hex_key = write_file(s.path("non-hex.key"), MASTER_KEY + "\n" + "x" * 32 + "\n")
    short_key = write_file(s.path("short.key"), MASTER_KEY + "\n" + MASTER_IV[:30] + "\n")
    three_line_key = write_file(s.path("three.key"), (MASTER_KEY + "\n") * 3)
    crlf_key = write_file(s.path("crlf.key"), MASTER_KEY + "\r\n" + MASTER_IV + "\r\n")
    odd_key = write_file(s.path("odd.key"), MASTER_KEY + "\n" + MASTER_IV[:31] + "\n")
    master_text = MASTER_KEY + "\n" + MASTER_IV + "\n"
    open_644 = write_file(s.path("open644.key"), master_text, 0o644)
    open_666 = write_file(s.path("open666.key"), master_text, 0o666)
    aes20 = write_file(s.path("aes20.key"), "00" * 20 + "\n")
    aes16 = write_file(s.path("aes16.key"), "00" * 16 + "\n")
    existing = write_file(s.path("existing.key"), "keep\n")
    fifo = s.path("fifo.key")  # opening it for reading would wait for a writer for ever
    os.mkfifo(fifo, 0o600)
    # A block whose plaintext ends in 0x00, and one ending in 0x11: neither is PKCS #7.
    zero_block = openssl(["enc", "-aes-128-cbc", "-nopad", "-K", MASTER_IV, "-iv", MASTER_KEY],
                         bytes(16))
    block_17 = openssl(["enc", "-aes-128-cbc", "-nopad", "-K", MASTER_IV, "-iv", MASTER_KEY],
                       bytes(15) + b"\x11")
    aes_zero_block = openssl(["enc", "-aes-128-ecb", "-nopad", "-K", "00" * 16], bytes(16))
    iv = ["--iv", "00" * 16]
    respond = ["respond", "--rid", "000001", "--max-skew", "none"] + master  # fixed timestamps
    return [
        # the command line
        ([], "", None, 2, "no command given"),
        (["frobnicate"], "", None, 2, "unknown command 'frobnicate'"),
        (["demo", "--bogus"], "", None, 2, "unknown option '--bogus'"),
        (["demo", "--rid", "zz00zz"], "", None, 2, "--rid needs exactly 6 hex digits"),
        (["demo", "--rid", "0102"], "", None, 2, "--rid needs exactly 6 hex digits"),
        (["demo", "--rid"], "", None, 2, "'--rid' needs a value"),
        (["demo", "--rid", "010203", "--rid", "010203"], "", None, 2, "given twice"),
        (["selftest", "extra"], "", None, 2, "unexpected argument 'extra'"),
        (["initiate"] + master, "", None, 2, "--rid HEX is required"),
        (["initiate", "--rid", "12345"] + master, "", None, 2, "6 hex digits"),
        (["initiate", "--rid", "000001", "--timestamp", "00"] + master, "", None, 2,
         "--timestamp needs exactly 14 hex digits"),
        (["respond", "--rid", "000001", "--timeout", "0"] + master, "", None, 2, "--timeout"),
        (["respond", "--rid", "000001", "--timeout", "1s"] + master, "", None, 2, "--timeout"),
        (["respond", "--rid", "000001", "--timestamp", "00" * 7] + master, "", None, 2,
         "unknown option '--timestamp'"),
        (["random"], "", None, 2, "--bytes needs a number from 1 to 1048576"),
        (["random", "--bytes", "0"], "", None, 2, "--bytes needs a number"),
        (["random", "--bytes", "1048577"], "", None, 2, "--bytes needs a number"),
        (["random", "--bytes", "12abc"], "", None, 2, "--bytes needs a number"),
        (["keygen"], "", None, 2, "missing FILE"),
        (["keygen", "--aes", "100", s.path("k")], "", None, 2, "--aes needs 128, 192 or 256"),
        (["keygen", "--aes", "0x80", s.path("k")], "", None, 2, "--aes needs 128, 192 or 256"),
        (["keygen", "--aes", "200", s.path("k")], "", None, 2, "--aes needs 128, 192 or 256"),
        (["keygen", "--force=yes", s.path("k")], "", None, 2, "'--force' takes no value"),
        (["aes", "--mode", "ecb", "--key-file", aes16], "", None, 2, "missing enc or dec"),
        (["aes", "sideways", "--mode", "ecb", "--key-file", aes16], "", None, 2,
         "enc or dec, not 'sideways'"),
        (["aes", "enc", "--key-file", aes16], "", None, 2, "--mode ecb or --mode cbc"),
        (["aes", "enc", "--mode", "xts", "--key-file", aes16], "", None, 2, "--mode ecb or"),
        (["aes", "enc", "--mode", "cbc", "--key-file", aes16], "", None, 2, "needs --iv"),
        (["aes", "enc", "--mode", "ecb", "--key-file", aes16] + iv, "", None, 2, "takes no --iv"),
        (["aes", "enc", "--mode", "cbc", "--key-file", aes16, "--iv", "00" * 15], "", None, 2,
         "--iv needs exactly 32 hex digits"),
        (["aes", "enc", "--mode", "ecb"], "", None, 2, "--key-file F is required"),
        # master key files
        (["protect"], "", None, 2, "no master key file"),
        (["protect"], "", {"KZR_MASTER_FILE": s.path("absent.key")}, 1, "cannot open key file"),
        (["protect", "--master-file", s.dir], "", None, 1, "is not a regular file"),
        (["protect", "--master-file", one_line_key], "", None, 1,
         "has 1 line(s); a master key file has two"),
        (["unprotect", "--master-file", non_hex_key], "", None, 1,
         "line 2 holds a character that is not a hex digit"),
        (["protect", "--master-file", short_key], "", None, 1,
         "line 2 has 30 hex digits; the master key and IV are 32 each"),
        (["protect", "--master-file", odd_key], "", None, 1, "line 2 has 31 hex digits, an odd"),
        (["protect", "--master-file", three_line_key], "", None, 1, "has 3 line(s)"),
        (["protect", "--master-file", crlf_key], "", None, 1,
         "line 1 ends in a carriage return (CRLF line ends); convert the file with: sed"),
        (["protect", "--master-file", open_644], "", None, 1, open_to_others(open_644, 0o644)),
        (["initiate", "--rid", "000001", "--master-file", open_666], "", None, 1,
         open_to_others(open_666, 0o666)),
        (["protect", "--master-file", fifo], "", None, 1,
         "key file %s is not a regular file" % fifo),
        (["aes", "enc", "--mode", "ecb", "--key-file", fifo], "", None, 1,
         "key file %s is not a regular file" % fifo),
        (["initiate", "--rid", "000001", "--master-file", one_line_key], "", None, 1,
         "has 1 line(s)"),
        (["initiate", "--rid", "000001", "--send", s.path("absent.txt")] + master, "", None, 1,
         "cannot open"),
        # AES key files and input
        (["aes", "enc", "--mode", "ecb", "--key-file", aes20], "", None, 1,
         "line 1 has 40 hex digits; an AES key has 32, 48 or 64"),
        (["aes", "enc", "--mode", "ecb", "--key-file", s.master], "", None, 1,
         "is a master key file (two lines); kzr aes needs an AES key file"),
        (["aes", "enc", "--mode", "ecb", "--key-file", three_line_key], "", None, 1,
         "has 3 lines; an AES key file has one line"),
        (["aes", "enc", "--mode", "ecb", "--key-file", s.path("absent")], "", None, 1,
         "cannot open key file"),
        (["aes", "dec", "--mode", "ecb", "--key-file", aes16], b"x" * 15, None, 1,
         "not a whole number of 16-byte blocks"),
        (["aes", "dec", "--mode", "cbc", "--key-file", aes16] + iv, b"", None, 1,
         "not a whole number of 16-byte blocks"),
        (["aes", "dec", "--mode", "ecb", "--key-file", aes16], aes_zero_block, None, 1,
         "bad padding"),
        # protected user information
        (["protect"] + master, b"x" * (16 * 1024 * 1024 + 1), None, 1, "longer than 16 MiB"),
        (["unprotect"] + master, "not base64!\n", None, 1, NOT_PROTECTED),
        (["unprotect"] + master, "", None, 1, NOT_PROTECTED),
        (["unprotect", "--raw"] + master, "AAAA\nAAAA\n", None, 1, NOT_PROTECTED),
        (["unprotect", "--raw"] + master, "AAAA AAAA\n", None, 1, NOT_PROTECTED),
        (["unprotect", "--raw"] + master, "AAB=\n", None, 1, NOT_PROTECTED),  # stray bits
        (["unprotect", "--raw"] + master, "AAAA\n", None, 1, NOT_PROTECTED),
        (["unprotect", "--raw"] + master, base64.b64encode(zero_block) + b"\n", None, 1,
         NOT_PROTECTED),
        (["unprotect", "--raw"] + master, base64.b64encode(block_17) + b"\n", None, 1,
         NOT_PROTECTED),
        (["unprotect"] + master, base64.b64encode(block_17) + b"\n", None, 1, NOT_PROTECTED),
        # the derivation timestamp
        (["respond", "--rid", "000001"] + master, "T 19990101000000\n", None, 1,
         "derivation timestamp 19990101000000 is "),
        (["respond", "--rid", "000001"] + master, "T 20261301000000\n", None, 1,
         "derivation timestamp 20261301000000 is not a valid date"),
        (["respond", "--rid", "000001"] + master, "T 20250229000000\n", None, 1,
         "is not a valid date"),
        (["respond", "--rid", "000001", "--max-skew", "-1"] + master, "", None, 2,
         "--max-skew needs a number"),
        # lines from a peer
        (respond, "", None, 1,
         "peer closed the connection before the derivation timestamp"),
        (respond, "T 2026", None, 1,
         "in the middle of the derivation timestamp"),
        (respond, "T 2026xx0510300\n", None, 1,
         "garbled timestamp line"),
        (respond, m1, None, 1,
         "expected the derivation timestamp (a line starting 'T')"),
        (respond, ts, None, 1,
         "peer closed the connection before message 1"),
        (respond, ts + "M1 " + "A" * 20 + "\n", None, 1,
         "garbled or truncated message 1"),
        (respond, ts + "M1 " + "!" * 22 + "==\n", None, 1,
         "garbled or truncated message 1"),
        (respond, ts + "M1 " + "A" * 40000 + "\n", None, 1,
         "longer than 32768 characters"),
        (respond, ts + m1, None, 1,
         "peer closed the connection before message 3"),
        (respond, ts + m1 + "M3 " + "A" * 22 + "==\n", None, 1,
         "auth_step3_validcheck returned AUTH_ERR_MISMATCH"),
        (["initiate", "--rid", "000001"] + master, "", None, 1,
         "peer closed the connection before message 2"),
        (["initiate", "--rid", "000001"] + master, "M2 " + "A" * 43 + "\n", None, 1,
         "garbled or truncated message 2"),
        (["initiate", "--rid", "000001"] + master, "HELLO\n", None, 1,
         "expected message 2 (a line starting 'M2')"),
        (["initiate", "--rid", "000001"] + master, "M2 " + "A" * 43 + "=\n", None, 1,
         "auth_step2_validcheck returned AUTH_ERR_MISMATCH"),
        # existing files
        (["keygen", existing], "", None, 1, "exists; pass --force"),
        (["keygen", s.path("no/such/dir/k")], "", None, 1, "cannot create"),
        (["initiate", "--rid", "000001", "--recv", s.dir] + master, "", None, 1,
         "--recv %s is not a regular file" % s.dir),
    ] + group_mode_cases(s) + foreign_owner_cases(s)


def group_mode_cases(s):
    """A key file its group may use is refused; wine gives group bits no Windows meaning."""
    if posix_only("a key file's group bits"):
        return []
    path = write_file(s.path("group.key"), MASTER_KEY + "\n" + MASTER_IV + "\n", 0o620)
    return [(["protect", "--master-file", path], "", None, 1, "(mode 0620)")]


def foreign_owner_cases(s):
    """A key file of another user is refused; only root can make one."""
    if os.geteuid() != 0:
        return []
    path = write_file(s.path("foreign.key"), MASTER_KEY + "\n" + MASTER_IV + "\n")
    os.chown(path, 65534, 65534)
    owner = "belongs to " if WINDOWS else "belongs to uid 65534, not to you"
    return [(["protect", "--master-file", path], "", None, 1, owner)]


def test_bad_input(s):
    failures = []
    for args, stdin, env, code, message in bad_input_cases(s):
        data = stdin.encode() if isinstance(stdin, str) else stdin
        out = run(args, data, env)
        err = out.stderr.decode(errors="replace")
        problems = []
        if out.returncode != code:
            problems.append("exit %d, expected %d" % (out.returncode, code))
        if err.count("\n") != 1 or not err.endswith("\n") or message not in err:
            problems.append("stderr %r is not one line with %r" % (err[:300], message))
        if not args or args[0] not in ("initiate", "respond") or code == 2:
            if out.stdout:
                problems.append("wrote to stdout: %r" % out.stdout[:80])
        if problems:
            failures.append("kzr %s: %s" % (" ".join(args)[:100], "; ".join(problems)))
    check(not failures, "\n".join(failures))
    check(open(s.path("existing.key")).read() == "keep\n", "keygen overwrote an existing file")


# --- demo -----------------------------------------------------------------------------------

def test_demo(_):
    for args in ([], ["--rid", "0a0b0c"]):
        out = run(["demo"] + args)
        text = out.stdout.decode()
        check(out.returncode == 0 and out.stderr == b"", "kzr demo failed: %r" % out.stderr)
        sent = dict(re.findall(r"^\w+ +message (\d) sent: (\S+)$", text, re.M))
        received = dict(re.findall(r"^\w+ +message (\d) received: (\S+)$", text, re.M))
        check(sorted(sent) == ["1", "2", "3"] and sent == received,
              "the three messages do not travel unchanged:\n" + text)
        check([len(sent[k]) for k in "123"] == [24, 44, 24], "message lengths\n" + text)
        steps = re.findall(r"^(initiator|responder) +(\w+) (AUTH_\w+)$", text, re.M)
        expected = [("initiator", "auth_makekey"), ("initiator", "auth_step1"),
                    ("responder", "auth_makekey"), ("responder", "auth_step2"),
                    ("initiator", "auth_step2_validcheck"), ("initiator", "auth_step3"),
                    ("responder", "auth_step3_validcheck")]
        check([(r, n) for r, n, _ in steps][:7] == expected, "step order\n" + text)
        check(all(code == "AUTH_OK" for _, _, code in steps), "a step failed\n" + text)
        protected = re.search(r'protects certificate data "(.*)" and user information "(.*)"$',
                              text, re.M)
        check(protected, "no protected data\n" + text)
        check(re.search(r'^responder +certificate data read back: "%s"$'
                        % re.escape(protected.group(1)), text, re.M), "cert data\n" + text)
        check(re.search(r'^responder +user information read back: "%s"$'
                        % re.escape(protected.group(2)), text, re.M), "user info\n" + text)
        check(re.search(r"^initiator +probe texts match", text, re.M), "no probe\n" + text)
        check(text.endswith("both processes completed the handshake and agree\n"), text)
        rid = args[1] if args else "000001"
        check(("RID %s," % rid) in text, "RID not shown\n" + text)


# --- initiate <-> respond -------------------------------------------------------------------

STALL = object()


def connect(init_args, resp_args, alter=None, env=None, during=None):
    """Runs kzr initiate and kzr respond with these arguments through exchange."""
    return exchange(KZR_COMMAND + ["initiate"] + init_args,
                    KZR_COMMAND + ["respond"] + resp_args, alter, env, during)


def exchange(initiator, responder, alter=None, env=None, during=None):
    """Runs the two commands joined by pipes through a relay; alter(line) may change a line
    in transit, return a list of lines to send in its place, None to close that direction or
    STALL to stop reading it. alter is one function for both directions or a pair (towards the
    responder, towards the initiator), None for a direction left alone. during(initiator,
    responder) runs while both do. Returns (returncode, stderr) of both."""
    full_env = {k: v for k, v in os.environ.items() if k != "KZR_MASTER_FILE"}
    full_env.update(env or {})
    init = subprocess.Popen(initiator, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=full_env)
    resp = subprocess.Popen(responder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=full_env)

    alters = alter if isinstance(alter, tuple) else (alter, alter)

    def relay(src, dst, alter):
        try:
            for line in src:
                if alter is not None:
                    line = alter(line)
                    if line is STALL:
                        return
                    if line is None:
                        break
                for out in (line if isinstance(line, list) else [line]):
                    dst.write(out)
                dst.flush()
        except BrokenPipeError:
            pass
        finally:
            try:
                dst.close()
            except BrokenPipeError:
                pass

    threads = [threading.Thread(target=relay, args=(init.stdout, resp.stdin, alters[0])),
               threading.Thread(target=relay, args=(resp.stdout, init.stdin, alters[1]))]
    for t in threads:
        t.start()
    if during is not None:
        try:
            during(init, resp)
        except BaseException:
            init.kill()
            resp.kill()
            raise
    results = []
    for p in (init, resp):
        try:
            p.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            init.kill()
            resp.kill()
            raise Failure("initiate/respond hung")
        results.append((p.returncode, p.stderr.read().decode(errors="replace")))
    for t in threads:
        t.join()
    resp.stdin.close()
    return results


def alter_line(tag, change):
    def alter(line):
        if line.startswith(tag + b" "):
            return change(line)
        return line
    return alter


def flip_char(position):
    def change(line):
        body = bytearray(line)
        i = line.index(b" ") + 1 + position
        body[i] = ord("B") if body[i] != ord("B") else ord("C")
        return bytes(body)
    return change


def test_handshake(s):
    # Lines of every length around the block size, an empty line and non-ASCII bytes.
    init_lines = [b"", b"a", b"x" * 15, b"y" * 16, b"z" * 17, "certificat\u00e9".encode(),
                  bytes(range(1, 10)) + bytes(range(11, 256))]
    resp_lines = [b"responder line one", b"w" * 32]
    init_send = s.path("init-send.txt")
    resp_send = s.path("resp-send.txt")
    with open(init_send, "wb") as f:
        f.write(b"\n".join(init_lines) + b"\n")
    with open(resp_send, "wb") as f:
        f.write(b"\n".join(resp_lines))  # no final newline: the last line still counts
    init_recv = s.path("init-recv.txt")
    resp_recv = s.path("resp-recv.txt")
    common = ["--rid", "0a0b0c", "--verbose", "--timeout", "20"]
    (irc, ierr), (rrc, rerr) = connect(
        common + ["--send", init_send, "--recv", init_recv],
        common + ["--master-file", s.master, "--send", resp_send, "--recv", resp_recv],
        env={"KZR_MASTER_FILE": s.master})
    check(irc == 0 and rrc == 0, "handshake failed:\n%s\n%s" % (ierr, rerr))
    check(open(resp_recv, "rb").read() == b"".join(l + b"\n" for l in init_lines),
          "the responder did not receive the initiator's lines")
    check(open(init_recv, "rb").read() == b"".join(l + b"\n" for l in resp_lines),
          "the initiator did not receive the responder's lines")
    check(is_private(resp_recv), "--recv file is not mode 0600")
    check("auth_step1 AUTH_OK" in ierr and "auth_step3_validcheck AUTH_OK" in rerr,
          "--verbose shows no steps")
    for err in (ierr, rerr):
        check(MASTER_KEY not in err.lower() and MASTER_IV not in err.lower(),
              "a master setting was printed")
    check("authenticated peer 0a0b0c; 7 lines sent, 2 received" in ierr, ierr)
    check("authenticated peer 0a0b0c; 2 lines sent, 7 received" in rerr, rerr)

    # The initiator's timestamp proposal reaches the responder.
    stamp = "20261224180000"
    seen = []
    (irc, ierr), (rrc, rerr) = connect(["--rid", "000001", "--master-file", s.master,
                                        "--timestamp", stamp, "--quiet"],
                                       ["--rid", "000001", "--master-file", s.master,
                                        "--max-skew", "none", "--quiet"],
                                       alter=lambda line: seen.append(line) or line)
    check(irc == 0 and rrc == 0 and seen[0] == ("T %s\n" % stamp).encode(), "timestamp line")
    check(ierr == "" and rerr == "", "--quiet still printed %r %r" % (ierr, rerr))
    check([l.split()[0] for l in seen] == [b"T", b"M1", b"M2", b"M3", b"OK", b"END", b"ACK",
                                           b"END", b"ACK"], "line protocol: %r" % seen)
    check(re.fullmatch(rb"END 0 [0-9a-f]{32}\n", seen[5]) and
          re.fullmatch(rb"ACK 0 [0-9a-f]{32}\n", seen[6]), "END and ACK lines: %r" % seen)

    # The same proposal is refused by a responder that checks the clock.
    (irc, ierr), (rrc, rerr) = connect(["--rid", "000001", "--master-file", s.master,
                                        "--timestamp", "20200101000000"],
                                       ["--rid", "000001", "--master-file", s.master,
                                        "--max-skew", "3600"])
    check(irc == 1 and rrc == 1 and "is " in rerr and "(over --max-skew 3600)" in rerr,
          "old timestamp accepted: %s" % rerr)

    rid = ["--rid", "000001"]
    mine = rid + ["--master-file", s.master]
    other = rid + ["--master-file", s.other]
    init_confirm = "peer closed the connection before the responder's confirmation"
    cases = [
        # (name, initiator args, responder args, alter, initiator message, responder message)
        ("different key files", mine, other, None,
         "auth_step2_validcheck returned AUTH_ERR_MISMATCH",
         "peer closed the connection before message 3"),
        ("different RIDs", mine, ["--rid", "000002", "--master-file", s.master], None,
         "auth_step2_validcheck returned AUTH_ERR_MISMATCH",
         "peer closed the connection before message 3"),
        ("timestamp altered", mine, mine + ["--max-skew", "none"],
         alter_line(b"T", lambda l: l.replace(b"T 2", b"T 3", 1)),
         "auth_step2_validcheck returned AUTH_ERR_MISMATCH",
         "peer closed the connection before message 3"),
        ("message 1 altered", mine, mine, alter_line(b"M1", flip_char(3)),
         "auth_step2_validcheck returned AUTH_ERR_MISMATCH",
         "peer closed the connection before message 3"),
        ("message 2 altered", mine, mine, alter_line(b"M2", flip_char(30)),
         "auth_step2_validcheck returned AUTH_ERR_MISMATCH",
         "peer closed the connection before message 3"),
        ("message 3 altered", mine, mine, alter_line(b"M3", flip_char(0)),
         init_confirm, "auth_step3_validcheck returned AUTH_ERR_MISMATCH"),
        ("message 2 truncated", mine, mine, alter_line(b"M2", lambda l: l[:30] + b"\n"),
         "garbled or truncated message 2", "peer closed the connection before message 3"),
        ("responder's side closes before message 2", mine, mine,
         alter_line(b"M2", lambda l: None),
         "peer closed the connection before message 2", None),
        ("initiator's side closes before message 3", mine, mine,
         alter_line(b"M3", lambda l: None),
         None, "peer closed the connection before message 3"),
    ]
    failures = []
    for name, iargs, rargs, alter, imsg, rmsg in cases:
        (irc, ierr), (rrc, rerr) = connect(iargs, rargs, alter)
        for role, rc, err, msg in (("initiator", irc, ierr, imsg), ("responder", rrc, rerr, rmsg)):
            if msg is None:
                continue
            if rc != 1 or msg not in err or err.count("\n") != 1:
                failures.append("%s: %s exit %d, stderr %r, expected %r" % (name, role, rc, err,
                                                                          msg))
    check(not failures, "\n".join(failures))

    # A peer that stops reading is a timed-out error, not a hang: the lines fill the pipe.
    big = write_file(s.path("big.txt"), ("b" * 1000 + "\n") * 300)
    (irc, ierr), _ = connect(mine + ["--timeout", "1", "--send", big], mine + ["--timeout", "1"],
                             alter=alter_line(b"D", lambda l: STALL))
    check(irc == 1 and "timed out after 1 s sending to the peer: it does not read" in ierr,
          "stalled peer: %d %r" % (irc, ierr))

    # A peer that says nothing is a timed-out error, not a hang.
    quiet = subprocess.Popen(KZR_COMMAND + ["respond", "--timeout", "1"] + mine,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        quiet.wait(timeout=TIMEOUT)
    finally:
        quiet.stdin.close()
    err = quiet.stderr.read().decode()
    check(quiet.returncode == 1 and "timed out after 1 s waiting for the derivation timestamp"
          in err, "silent peer: %d %r" % (quiet.returncode, err))


# --- a man in the middle between initiate and respond --------------------------------------

def flip_bit(field):
    """Returns a line with one bit flipped in its field number field (1 = after the type):
    inside the decoded Base64 text or the hex tag, so the line stays well-formed."""
    def change(line):
        parts = line.rstrip(b"\n").split(b" ")
        value = parts[field]
        if re.fullmatch(rb"[0-9a-f]{32}", value):
            raw = bytearray(bytes.fromhex(value.decode()))
            raw[5] ^= 0x10
            parts[field] = raw.hex().encode()
        else:
            raw = bytearray(base64.b64decode(value))
            raw[20] ^= 0x01
            parts[field] = base64.b64encode(bytes(raw))
        return b" ".join(parts) + b"\n"
    return change


def on_line(kind, seq, change):
    """Applies change to the line of that kind ('D', 'END', 'ACK') whose first field is seq."""
    def alter(line):
        parts = line.split(b" ")
        if parts[0] == kind and len(parts) > 1 and parts[1] == str(seq).encode():
            return change(line)
        return line
    return alter


def renumbered(line, seq):
    parts = line.split(b" ")
    parts[1] = b"%d" % seq
    return b" ".join(parts)


def swap(first, second, renumber=False):
    """Holds D line first back and sends it after D line second; with renumber each takes the
    other's number, so the numbers run in order and only the tag's cover of them shows it."""
    held = []

    def alter(line):
        if line.startswith(b"D %d " % first):
            held.append(line)
            return []
        if line.startswith(b"D %d " % second):
            if renumber:
                return [renumbered(line, first), renumbered(held[0], second)]
            return [line] + held
        return line
    return alter


def silent_from(prefix):
    """Passes lines until one starts with prefix, then swallows it and all after it."""
    silent = []

    def alter(line):
        if line.startswith(prefix):
            silent.append(True)
        return [] if silent else line
    return alter


def cut_from(seq):
    def alter(line):
        return None if line.startswith(b"D %d " % seq) else line
    return alter


def upper_case_tag(line):
    parts = line.rstrip(b"\n").split(b" ")
    parts[-1] = parts[-1].upper()
    return b" ".join(parts) + b"\n"


def recorder(into):
    return lambda line: into.append(line) or line


def test_mitm(s):
    lines = [b"line %d: certificate data" % i for i in range(5)]
    send = s.path("mitm-send.txt")
    with open(send, "wb") as f:
        f.write(b"".join(l + b"\n" for l in lines))
    recv = s.path("mitm-recv.txt")
    before = b"what was there before\n"
    mine = ["--rid", "000001", "--master-file", s.master, "--timeout", "10"]
    bare = run(["protect", "--raw", "--master-file", s.master], b"injected").stdout.strip()
    check(bare, "kzr protect --raw wrote nothing")

    def spliced_u(line):
        parts = line.split(b" ")
        return b"U 2 " + bare + b" " + parts[3]

    def attack(name, init_args, resp_args, alter, receiver_is_initiator, message):
        """Runs one attack; the receiving side must fail with message and keep its --recv file,
        the sending side must fail for want of an ACK."""
        write_file(recv, before.decode(), 0o644)
        (irc, ierr), (rrc, rerr) = connect(init_args, resp_args, alter)
        (xrc, xerr), src = ((irc, ierr), rrc) if receiver_is_initiator else ((rrc, rerr), irc)
        problems = []
        if xrc != 1 or message not in xerr or xerr.count("\n") != 1:
            problems.append("%s: receiver exit %d, stderr %r" % (name, xrc, xerr))
        if src != 1:
            problems.append("%s: the sender exited %d without an ACK" % (name, src))
        if open(recv, "rb").read() != before or stat.S_IMODE(os.stat(recv).st_mode) != 0o644:
            problems.append("%s: the --recv file changed" % name)
        leftovers = [f for f in os.listdir(s.dir) if f.endswith(".tmp")]
        if leftovers:
            problems.append("%s: temporary files left: %s" % (name, leftovers))
        return problems

    sender = mine + ["--send", send]
    receiver = mine + ["--recv", recv]
    failures = []
    for towards_initiator in (False, True):
        init_args, resp_args = (receiver, sender) if towards_initiator else (sender, receiver)

        def on_path(alter):
            return (None, alter) if towards_initiator else (alter, None)

        # What the man in the middle has recorded: an END and a D line of another session in
        # the same direction, and a user-information text of kzr protect --raw.
        recorded = []
        clean = (mine, sender) if towards_initiator else (sender, mine)
        (irc, _), (rrc, _) = connect(*clean, on_path(recorder(recorded)))
        check(irc == 0 and rrc == 0, "recording run failed")
        other_end = [l for l in recorded if l.startswith(b"END ")][0]
        other_d2 = [l for l in recorded if l.startswith(b"D 2 ")][0]

        integrity = "protected line 3 from the peer fails its integrity check"
        cases = [
            # (name, alter, the receiver's message)
            ("duplicated line", on_line(b"D", 1, lambda l: [l, l]),
             "protected line 3 from the peer carries sequence number 1, expected 2"),
            ("dropped line", on_line(b"D", 1, lambda l: []),
             "protected line 2 from the peer carries sequence number 2, expected 1"),
            ("swapped lines", swap(1, 2),
             "protected line 2 from the peer carries sequence number 2, expected 1"),
            ("swapped and renumbered lines", swap(1, 2, renumber=True),
             "protected line 2 from the peer fails its integrity check"),
            ("truncated stream", cut_from(2),
             "peer closed the connection before protected line 3"),
            ("early END from another session", on_line(b"D", 2, lambda l: other_end),
             "END from the peer fails its integrity check"),
            ("D line of another session", on_line(b"D", 2, lambda l: other_d2), integrity),
            ("spliced U line of kzr protect", on_line(b"D", 2, spliced_u), integrity),
            ("D line retyped as U", on_line(b"D", 2, lambda l: b"U" + l[1:]), integrity),
            ("flipped bit in a text", on_line(b"D", 2, flip_bit(2)), integrity),
            ("flipped bit in a tag", on_line(b"D", 2, flip_bit(3)), integrity),
            ("tag in upper case", on_line(b"D", 2, upper_case_tag), integrity),
            ("END with another count",
             on_line(b"END", 5, lambda l: l.replace(b"END 5", b"END 4")),
             "END from the peer fails its integrity check"),
            ("END after a dropped last line", on_line(b"D", 4, lambda l: []),
             "END from the peer carries sequence number 5, expected 4"),
        ]
        way = " (responder to initiator)" if towards_initiator else ""
        for name, alter, message in cases:
            failures += attack(name + way, init_args, resp_args, on_path(alter),
                               towards_initiator, message)

    # The initiator's own lines sent back to it in place of the responder's: the direction is
    # under the tag, so they fail although the session key is the same.
    def reflect(kind):
        mirror = []

        def back(line):
            own = [l for l in mirror if l.split(b" ")[0] == kind]
            return own[0] if line.split(b" ")[0] == kind else line
        return (recorder(mirror), back)
    failures += attack("initiator's D line reflected", sender + ["--recv", recv], sender,
                       reflect(b"D"), True,
                       "protected line 1 from the peer fails its integrity check")
    failures += attack("initiator's END reflected", receiver, mine, reflect(b"END"), True,
                       "END from the peer fails its integrity check")
    check(not failures, "\n".join(failures))

    # The untouched relay passes, and only then is the old file replaced, by a private one.
    write_file(recv, before.decode(), 0o644)
    (irc, ierr), (rrc, rerr) = connect(mine + ["--send", send], mine + ["--recv", recv])
    check(irc == 0 and rrc == 0, "untouched relay failed: %s %s" % (ierr, rerr))
    check(open(recv, "rb").read() == b"".join(l + b"\n" for l in lines), "lines received")
    check(is_private(recv), "received file is not mode 0600")

    # Equal lines give different texts.
    texts = [l.split(b" ")[2] for l in recorded if l.startswith(b"D ")]
    check(len(set(texts)) == len(texts), "texts repeat")
    twice = write_file(s.path("twice.txt"), "same\nsame\n")
    seen = []
    connect(mine + ["--send", twice], mine, alter=lambda l: seen.append(l) or l)
    same = [l.split(b" ")[2] for l in seen if l.startswith(b"D ")]
    check(len(same) == 2 and same[0] != same[1], "equal lines gave equal texts")

    # The sender exits 1 when the ACK never comes, comes late or carries a bad tag.
    ack_cases = [
        ("ACK dropped", on_line(b"ACK", 5, lambda l: None), [],
         "peer closed the connection before the peer's acknowledgement (ACK)"),
        ("ACK withheld", silent_from(b"ACK 5 "), ["--timeout", "1"],
         "timed out after 1 s waiting for the peer's acknowledgement (ACK)"),
        ("ACK with a bad tag", on_line(b"ACK", 5, flip_bit(2)), [],
         "the peer's acknowledgement fails its integrity check"),
        ("ACK of fewer lines", on_line(b"ACK", 5, lambda l: l.replace(b"ACK 5", b"ACK 4")), [],
         "the peer's acknowledgement fails its integrity check"),
    ]
    for name, alter, extra, message in ack_cases:
        (irc, ierr), _ = connect(["--rid", "000001", "--master-file", s.master, "--send", send] +
                                 extra, mine, alter)
        check(irc == 1 and message in ierr and ierr.count("\n") == 1,
              "%s: initiator exit %d, stderr %r" % (name, irc, ierr))

    # A --recv name that is a symbolic link is refused before anything is exchanged.
    if posix_only("a --recv name that is a POSIX symbolic link"):
        return
    target = write_file(s.path("link-target.txt"), "untouched\n", 0o644)
    link = s.path("recv-link.txt")
    os.symlink(target, link)
    (irc, _), (rrc, rerr) = connect(mine + ["--send", send], mine + ["--recv", link])
    check(rrc == 1 and "--recv %s is a symbolic link" % link in rerr, "link: %r" % rerr)
    check(open(target).read() == "untouched\n" and os.path.islink(link), "link followed")


# --- a run ended by a signal ---------------------------------------------------------------

def test_signals(s):
    """SIGTERM, SIGINT or SIGHUP in the middle of a transfer ends the receiver as the signal
    does, with its --recv file as it was and no file of the run left, also where the file system
    makes kzr write a named temporary file. Windows has no such signals; the nearest is a process
    ended from outside, as TerminateProcess ends it (under wine, SIGKILL), and its file is a named
    one that goes with its handle."""
    send = write_file(s.path("sig-send.txt"), "".join("line %d\n" % i for i in range(5)))
    recv = s.path("sig-recv.txt")
    mine = ["--rid", "000001", "--master-file", s.master, "--timeout", "20"]
    failures = []
    if WINDOWS:
        runs = [(" (ended from outside)", {}, signal.SIGKILL, True)]
    else:
        runs = [(fs, env, sig, bool(fs))
                for fs, env in (("", {}), (" without O_TMPFILE", old_fs_env()))
                for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]
    for fs, env, sig, named_file in runs:
        if signal.getsignal(sig) == signal.SIG_IGN:
            print("skipped: %s, which this test runs with ignored" % sig.name)
            continue
        write_file(recv, "before\n", 0o644)
        files = sorted(os.listdir(s.dir))
        held, released = threading.Event(), threading.Event()
        during_run = []

        def hold(line):
            if line.startswith(b"D 3 "):
                held.set()
                released.wait(TIMEOUT)
                return None
            return line

        def interrupt(_, resp):
            check(held.wait(TIMEOUT), "line 3 never came")
            time.sleep(0.3)  # the responder writes lines 1 to 3 meanwhile
            during_run.append(sorted(os.listdir(s.dir)))
            resp.send_signal(sig)
            resp.wait(TIMEOUT)
            released.set()

        _, (rrc, rerr) = connect(mine + ["--send", send], mine + ["--recv", recv],
                                 (hold, None), env=env, during=interrupt)
        what = "%s%s" % (sig.name, fs)
        named = [f for f in during_run[0] if f not in files]
        if rrc != -sig:
            failures.append("%s: responder exit %d, %r" % (what, rrc, rerr))
        if open(recv).read() != "before\n":
            failures.append("%s: the --recv file changed" % what)
        if sorted(os.listdir(s.dir)) != files:
            failures.append("%s: left %s" % (what, sorted(set(os.listdir(s.dir)) - set(files))))
        if bool(named) != named_file:
            failures.append("%s: files during the transfer: %s" % (what, named))
    check(not failures, "\n".join(failures))


# --- protect, unprotect and aes against OpenSSL --------------------------------------------

SIZES = [0, 1, 15, 16, 17, 31, 32, 33, 100, 1000]


def sample(n):
    return bytes((7 * i + 3) % 256 for i in range(n))


def openssl_cmac(key_hex, data):
    return bytes.fromhex(openssl(["mac", "-cipher", "AES-128-CBC", "-macopt", "hexkey:" + key_hex,
                                  "CMAC"], data).decode().strip())


def protect_tag_key():
    """The tag key of kzr protect, from OpenSSL's KBKDF: counter mode, CMAC-AES-128 under the
    master key, label "kzr protect mac", context the master IV."""
    out = openssl(["kdf", "-keylen", "16", "-kdfopt", "mode:COUNTER", "-kdfopt", "mac:CMAC",
                   "-kdfopt", "cipher:AES-128-CBC", "-kdfopt", "hexkey:" + MASTER_KEY,
                   "-kdfopt", "hexsalt:" + b"kzr protect mac".hex(), "-kdfopt",
                   "hexinfo:" + MASTER_IV, "KBKDF"], b"")
    return out.decode().strip().replace(":", "").lower()


def tagged_text(body, tag_key):
    """kzr1. + the user-information text of body (already whole blocks) + . + its tag."""
    text = b"kzr1." + base64.b64encode(openssl(["enc", "-aes-128-cbc", "-nopad", "-K", MASTER_IV,
                                                "-iv", MASTER_KEY], body))
    return text + b"." + openssl_cmac(tag_key, text).hex().encode() + b"\n"


def test_data(s):
    master = ["--master-file", s.master]
    tag_key = protect_tag_key()
    for n in SIZES:
        data = sample(n)
        # --raw: the library's text, AES-128-CBC with the master IV as key and the master key
        # as IV.
        out = run(["protect", "--raw"] + master, data)
        expected = base64.b64encode(openssl(["enc", "-aes-128-cbc", "-K", MASTER_IV, "-iv",
                                             MASTER_KEY], data)) + b"\n"
        check(out.returncode == 0 and out.stdout == expected,
              "protect --raw %d bytes: %r, openssl %r" % (n, out.stdout, expected))
        back = run(["unprotect", "--raw"] + master, out.stdout)
        check(back.returncode == 0 and back.stdout == data, "unprotect --raw %d bytes" % n)

        out = run(["protect"] + master, data)
        check(out.returncode == 0, "protect %d bytes: %r" % (n, out.stderr))
        m = re.fullmatch(rb"(kzr1\.([A-Za-z0-9+/=]+))\.([0-9a-f]{32})\n", out.stdout)
        check(m, "protect %d bytes: not kzr1.TEXT.TAG: %r" % (n, out.stdout))
        check(openssl_cmac(tag_key, m.group(1)).hex().encode() == m.group(3),
              "protect %d bytes: the tag is not OpenSSL's CMAC under OpenSSL's KBKDF key" % n)
        plain = openssl(["enc", "-d", "-aes-128-cbc", "-K", MASTER_IV, "-iv", MASTER_KEY],
                        base64.b64decode(m.group(2)))
        check(plain[16:] == data, "protect %d bytes: plaintext is not random block + data" % n)
        check(run(["protect"] + master, data).stdout != out.stdout, "equal data, equal texts")
        back = run(["unprotect"] + master, out.stdout)
        check(back.returncode == 0 and back.stdout == data, "unprotect %d bytes" % n)
        check(run(["unprotect"] + master, out.stdout.rstrip(b"\n")).stdout == data,
              "unprotect without a final newline")
        other = run(["unprotect", "--master-file", s.other], out.stdout)
        check(other.returncode == 1 and other.stdout == b"", "other master settings read it")

    # No padding oracle: texts with bad padding under a valid tag, with valid padding under a
    # bad tag, and plain garbage all get the same status and the same message, and no output.
    good = tagged_text(bytes(16) + b"data" + bytes([12]) * 12, tag_key)
    check(run(["unprotect"] + master, good).stdout == b"data", "a text made by OpenSSL")
    upper_tag = good[:-33] + good[-33:].upper()
    check(upper_tag != good, "the tag of the fixed text has no letter to change")
    bad = [tagged_text(bytes(16) + b"data" + bytes(12), tag_key),           # fill 0
           tagged_text(bytes(16) + b"data" + bytes([17]) * 12, tag_key),    # fill over 16
           tagged_text(bytes(16) + b"data" + bytes([3]) * 11 + b"\x02", tag_key),
           tagged_text(bytes(16) + b"data" + bytes([12]) * 12, "00" * 16),   # tag under another key
           good.replace(b".", b".x", 1), good[:-2] + b"0\n", good[:-34] + b"\n",
           good.replace(b"kzr1.", b"kzr2."), upper_tag, b"kzr1.\n", b"garbage\n"]
    results = set()
    for text in bad:
        out = run(["unprotect"] + master, text)
        results.add((out.returncode, out.stdout, out.stderr))
    check(results == {(1, b"", ("kzr unprotect: %s\n" % NOT_PROTECTED).encode())},
          "unprotect tells bad texts apart: %r" % results)

    keys = {128: "2b7e151628aed2a6abf7158809cf4f3c",
            192: "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
            256: "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"}
    iv = "000102030405060708090a0b0c0d0e0f"
    for bits, key in keys.items():
        key_file = write_file(s.path("aes%d.key" % bits), key + "\n")
        for mode in ("ecb", "cbc"):
            extra = ["--iv", iv] if mode == "cbc" else []
            oracle = ["enc", "-aes-%d-%s" % (bits, mode), "-K", key] + (["-iv", iv] if extra
                                                                       else [])
            for n in SIZES:
                data = sample(n)
                enc = run(["aes", "enc", "--mode", mode, "--key-file", key_file] + extra, data)
                what = "aes %d %s %d bytes" % (bits, mode, n)
                check(enc.returncode == 0 and enc.stdout == openssl(oracle, data), what)
                dec = run(["aes", "dec", "--mode", mode, "--key-file", key_file] + extra,
                          enc.stdout)
                check(dec.returncode == 0 and dec.stdout == data,
                      "%s back: exit %d, %r" % (what, dec.returncode, dec.stderr[-300:]))


# --- keygen ---------------------------------------------------------------------------------

def test_keygen(s):
    path = s.path("fresh.key")
    out = run(["keygen", path])
    check(out.returncode == 0, "keygen: %r" % out.stderr)
    check(is_private(path), "key file is not mode 0600")
    first = open(path).read()
    check(re.fullmatch(r"[0-9a-f]{32}\n[0-9a-f]{32}\n", first), "key file format %r" % first)
    lines = first.split()
    check(lines[0] not in (out.stdout + out.stderr).decode(), "keygen printed the key")
    check(lines[0] != lines[1], "master key equals master IV")

    check(run(["keygen", path]).returncode == 1 and open(path).read() == first,
          "keygen replaced a key file without --force")
    os.chmod(path, 0o644)
    check(run(["keygen", "--force", path]).returncode == 0, "keygen --force")
    second = open(path).read()
    check(second != first and is_private(path), "--force")

    # The key file works for both sides of a handshake and for protect.
    (irc, ierr), (rrc, rerr) = connect(["--rid", "000003", "--master-file", path],
                                       ["--rid", "000003"], env={"KZR_MASTER_FILE": path})
    check(irc == 0 and rrc == 0, "handshake with a generated key file: %s %s" % (ierr, rerr))

    # A symbolic link is never written through, not even with --force.
    if not posix_only("keygen on a POSIX symbolic link"):
        target = write_file(s.path("target.txt"), "untouched\n", 0o644)
        link = s.path("link.key")
        os.symlink(target, link)
        check(run(["keygen", link]).returncode == 1, "keygen wrote through a link")
        check(run(["keygen", "--force", link]).returncode == 0, "keygen --force on a link")
        check(open(target).read() == "untouched\n" and not os.path.islink(link), "link target")

    # A full disk (here: no file may grow, and SIGXFSZ does what it does by default) keeps the
    # old key byte for byte, with or without --force, and leaves no temporary file; also where
    # the file system makes kzr write a named temporary file.
    def no_room():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    before = open(path, "rb").read()
    new = s.path("new.key")
    full_disk = not posix_only("keygen on a full disk (RLIMIT_FSIZE and the file-system shim)")
    variants = (("", {}), (" without O_TMPFILE", old_fs_env())) if full_disk else (("", {}),)
    for fs, env in variants:
        for args in ((["keygen", "--force", path], ["keygen", "--aes", "256", "--force", path],
                      ["keygen", new]) if full_disk else ()):
            out = subprocess.run(KZR_COMMAND + args, capture_output=True, preexec_fn=no_room,
                                 env=dict(os.environ, **env), timeout=TIMEOUT)
            check(out.returncode == 1 and out.stderr == b"kzr keygen: cannot write %s: File too "
                  b"large\n" % args[-1].encode(),
                  "keygen%s on a full disk: %d %r" % (fs, out.returncode, out.stderr))
            check(open(path, "rb").read() == before, "keygen on a full disk lost the old key")
            check(not os.path.exists(new), "keygen on a full disk made %s" % new)
            check(not [f for f in os.listdir(s.dir) if f.endswith(".tmp")],
                  "keygen%s on a full disk left a temporary file" % fs)
        # And with room: a new file, no replacing it without --force, replacing it with.
        check(run(["keygen", new], env=env).returncode == 0, "keygen%s" % fs)
        first = open(new).read()
        out = run(["keygen", new], env=env)
        check(out.returncode == 1 and b"exists" in out.stderr and open(new).read() == first,
              "keygen%s replaced a file without --force" % fs)
        check(run(["keygen", "--force", new], env=env).returncode == 0 and
              open(new).read() != first, "keygen --force%s" % fs)
        check(not [f for f in os.listdir(s.dir) if f.endswith(".tmp")],
              "keygen%s left a temporary file" % fs)
        os.unlink(new)

    for bits in (128, 192, 256):
        aes = s.path("aes-%d.key" % bits)
        check(run(["keygen", "--aes", str(bits), aes]).returncode == 0, "keygen --aes")
        check(re.fullmatch(r"[0-9a-f]{%d}\n" % (bits // 4), open(aes).read()), "aes key file")
        enc = run(["aes", "enc", "--mode", "ecb", "--key-file", aes], b"data")
        check(enc.returncode == 0 and len(enc.stdout) == 16, "generated AES key unusable")


# --- random and selftest --------------------------------------------------------------------

def test_random(_):
    outs = [run(["random", "--bytes", "4096"]) for _ in range(2)]
    for out in outs:
        check(out.returncode == 0 and re.fullmatch(rb"[0-9a-f]{8192}\n", out.stdout),
              "random --bytes 4096: %r" % out.stderr)
    check(outs[0].stdout != outs[1].stdout, "two runs drew the same bytes")
    data = bytes.fromhex(outs[0].stdout.decode())
    chunks = [data[i:i + 16] for i in range(0, len(data), 16)]
    check(len(set(chunks)) == len(chunks), "16-byte chunks repeat: the keystream restarted")
    one = run(["random", "--bytes", "1"])
    check(one.returncode == 0 and re.fullmatch(rb"[0-9a-f]{2}\n", one.stdout), "--bytes 1")


def test_selftest(_):
    out = run(["selftest"])
    lines = out.stdout.decode().splitlines()
    check(out.returncode == 0 and out.stderr == b"", "selftest failed: %r" % out.stdout)
    check(all(l.startswith("ok ") for l in lines[:-1]) and len(lines) > 5, "selftest lines")
    check(lines[-1] == "all %d checks passed" % (len(lines) - 1), lines[-1])


# --- the process: version, output errors, memory, core dumps --------------------------------

def test_process(s):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    version = re.search(r"project\(kzr VERSION ([0-9.]+)",
                        open(os.path.join(root, "CMakeLists.txt")).read()).group(1)
    for flag in ("--version", "-V"):
        out = run([flag])
        check(out.returncode == 0 and out.stdout == ("kzr %s\n" % version).encode(),
              "kzr %s: %r" % (flag, out.stdout))

    # Output that cannot be written is a failure.
    for args in (["demo"], ["selftest"], ["random", "--bytes", "16"], ["--help"]):
        with open("/dev/full", "wb") as full:
            out = subprocess.run(KZR_COMMAND + args, stdout=full, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT)
        check(out.returncode == 1 and b"No space left on device" in out.stderr and
              out.stderr.count(b"\n") == 1,
              "kzr %s >/dev/full: exit %d, %r" % (" ".join(args), out.returncode, out.stderr))

    # A process that holds a key dumps no core.
    if posix_only("core dumps and address-space limits"):
        return
    holder = subprocess.Popen(
        KZR_COMMAND + ["respond", "--rid", "000001", "--master-file", s.master],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        limits = ""
        for _ in range(100):
            limits = open("/proc/%d/limits" % holder.pid).read()
            if re.search(r"^Max core file size +0 +0 ", limits, re.M):
                break
            time.sleep(0.05)
        check(re.search(r"^Max core file size +0 +0 ", limits, re.M),
              "core dumps stay on:\n" + limits)
    finally:
        holder.kill()
        holder.wait()
        for f in (holder.stdin, holder.stdout, holder.stderr):
            f.close()

    # Running out of memory is one line and exit 1. ASan reserves more address space than any
    # such limit allows, so a sanitizer build skips this.
    if os.environ.get("KZR_SANITIZED"):
        print("skipped: the out-of-memory case (address space limit) under a sanitizer")
        return
    if emulated():
        print("skipped: the out-of-memory case (address space limit), which would bind the "
              "emulator rather than kzr")
        return
    key = write_file(s.path("oom.key"), "00" * 16 + "\n")

    def small():
        resource.setrlimit(resource.RLIMIT_AS, (100 << 20, 100 << 20))
    out = subprocess.run(KZR_COMMAND + ["aes", "enc", "--mode", "ecb", "--key-file", key],
                         input=bytes(60 << 20), capture_output=True, preexec_fn=small,
                         timeout=TIMEOUT)
    check(out.returncode == 1 and out.stderr == b"kzr aes: out of memory\n" and not out.stdout,
          "out of memory: exit %d, %r" % (out.returncode, out.stderr))


# --- the README ---------------------------------------------------------------------------

def test_readme(_):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    readme = open(os.path.join(root, "README.md")).read()
    shown = re.search(r"<!-- handshake.c begins -->\n```c\n(.*?)```\n<!-- handshake.c ends -->",
                      readme, re.S)
    check(shown, "README shows no handshake example")
    check(shown.group(1) == open(os.path.join(root, "examples", "handshake.c")).read(),
          "the README's example differs from examples/handshake.c")
    for name in COMMANDS:
        check("`kzr %s" % name in readme, "README does not describe kzr " + name)

    # The line-protocol recipe works when pasted as it stands, with kzr on the PATH.
    recipe = re.search(r"^### The line protocol.*?^```sh\n(.*?)^```$", readme, re.S | re.M)
    check(recipe, "README has no line-protocol recipe")
    with tempfile.TemporaryDirectory(prefix="kzr-readme-") as folder:
        env = {k: v for k, v in os.environ.items() if k != "KZR_MASTER_FILE"}
        env["PATH"] = kzr_folder(folder) + os.pathsep + env.get("PATH", "")
        out = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe.group(1)], cwd=folder,
                             env=env, capture_output=True, timeout=TIMEOUT)
        check(out.returncode == 0, "the README recipe fails: %r" % out.stderr)
        sent = open(os.path.join(folder, "cert.txt"), "rb").read()
        check(sent and out.stdout == sent, "the recipe printed %r for %r" % (out.stdout, sent))
        check(b"authenticated peer 000001" in out.stderr, "no success line: %r" % out.stderr)
    readme_install(root, readme)


def build_tree():
    folder = os.path.dirname(KZR)
    while not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        check(folder != os.path.dirname(folder), "no build tree above " + KZR)
        folder = os.path.dirname(folder)
    return folder


def readme_install(root, readme):
    """The README's install command and its commands for a prefix of one's own, as written: the
    install runs where build/release is this build tree, with DESTDIR, and the installed tree
    then moves to the prefix those commands name ($HOME/opt/kzr)."""
    if os.environ.get("KZR_SANITIZED"):
        print("skipped: the README's install recipe (a host of the sanitized library needs its "
              "runtime flags, which the recipe does not give)")
        return
    if os.environ.get("KZR_CROSS_BUILD"):
        print("skipped: the README's install recipe (it builds a host with the host's compiler, "
              "which cannot link a cross-built library)")
        return
    section = re.search(r"^## Build and install\n(.*?)^## ", readme, re.S | re.M)
    check(section, "README has no install section")
    blocks = re.findall(r"^```(\w+)\n(.*?)^```$", section.group(1), re.S | re.M)
    install = [l for lang, b in blocks if lang == "sh" for l in b.splitlines()
               if l.startswith("cmake --install ")]
    prefix = [b for lang, b in blocks if lang == "sh" and b.startswith("PREFIX=")]
    cmake = [b for lang, b in blocks if lang == "cmake"]
    check(len(install) == 1 and len(prefix) == 1 and len(cmake) == 1,
          "README's install section: %d install lines, %d prefix recipes, %d CMake snippets"
          % (len(install), len(prefix), len(cmake)))
    with tempfile.TemporaryDirectory(prefix="kzr-readme-install-") as tmp:
        env = {k: v for k, v in os.environ.items()
               if k not in ("PKG_CONFIG_PATH", "LD_LIBRARY_PATH", "CMAKE_PREFIX_PATH",
                            "CMAKE_GENERATOR", "KZR_MASTER_FILE")}
        env["HOME"] = os.path.join(tmp, "home")

        def sh(script, cwd, **extra):
            out = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd,
                                 env=dict(env, **extra), capture_output=True, timeout=240)
            check(out.returncode == 0, "README's %r fails:\n%s%s" % (script, out.stdout.decode(),
                                                                     out.stderr.decode()))
            return out.stdout.decode()

        checkout = os.path.join(tmp, "checkout")
        os.makedirs(os.path.join(checkout, "build"))
        os.symlink(build_tree(), os.path.join(checkout, "build", "release"))
        dest = os.path.join(tmp, "dest")
        sh(install[0], checkout, DESTDIR=dest)
        installed = os.path.join(dest, "usr", "local")
        check(os.path.exists(os.path.join(installed, "bin", "kzr")), "nothing installed")
        os.makedirs(os.path.join(env["HOME"], "opt"))
        os.rename(installed, os.path.join(env["HOME"], "opt", "kzr"))

        host = os.path.join(tmp, "host")
        os.makedirs(host)
        with open(os.path.join(root, "examples", "handshake.c")) as f:
            example = f.read()
        with open(os.path.join(host, "host.c"), "w") as f:
            f.write(example)
        with open(os.path.join(host, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(my_host C)\n"
                    "add_executable(my_host host.c)\n" + cmake[0])
        sh(prefix[0], host)
        sh("cmake --build build", host)
        for program in ("build/my_host", "./a.out"):
            check("handshake complete on both sides" in sh(program, host),
                  "%s, built as the README says, does not run" % program)


def test_docs(_):
    """Every exported name has its own entry in the API reference."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    exports = open(os.path.join(root, "cmake", "exports.map")).read()
    names = re.findall(r"[A-Za-z_]\w*", exports.split("global:")[1].split("local:")[0])
    docs_dir = os.path.join(root, "docs")
    docs = "".join(open(os.path.join(docs_dir, f)).read() for f in sorted(os.listdir(docs_dir))
                   if f.endswith(".md"))
    missing = [n for n in names if not re.search(r"^### `[^`\n]*\b%s\b[^`\n]*`" % n, docs, re.M)]
    check(len(names) > 40 and not missing, "not in docs/: %s" % missing)


GROUPS = {"help": test_help, "readme": test_readme, "docs": test_docs,
          "bad_input": test_bad_input, "demo": test_demo, "handshake": test_handshake,
          "mitm": test_mitm, "data": test_data, "keygen": test_keygen, "random": test_random,
          "selftest": test_selftest, "process": test_process, "signals": test_signals}


def main():
    global KZR, KZR_COMMAND, WINDOWS
    (KZR,), group = command_line(__doc__, GROUPS, 1)
    KZR_COMMAND = emulator() + [KZR]
    WINDOWS = KZR.endswith(".exe")
    run_group(GROUPS, group, Scratch())


if __name__ == "__main__":
    main()
