#!/usr/bin/env python3
"""Tests of kzr serve, kzr connect and kzr initiate --connect over loopback.

usage: kzr_serve_test.py KZR KZR_LOAD GROUP    (GROUP: basic, usage, load, faults, max_peers,
                                                signals, stalled_log)

kzr_load plays many initiators in one process; the faults are played by raw sockets and by
kzr initiate with its lines carried over a socket.
"""
import json
import os
import queue
import resource
import signal
import socket
import subprocess
import threading
import time

import kzr_cli_test
from groups import Failure, check, command_line, run_group
# The key values and helpers of the program's other tests.
from kzr_cli_test import MASTER_IV, MASTER_KEY, OTHER_MASTER_KEY, old_fs_env, write_file

OTHER_IV = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"

KZR = ""
KZR_LOAD = ""
TIMEOUT = 60  # seconds for one run of a program; nothing here should come close


def env():
    return {k: v for k, v in os.environ.items() if k != "KZR_MASTER_FILE"}


class Scratch(kzr_cli_test.Scratch):
    def __init__(self):
        super().__init__("kzr-serve-test-")

    def out_dir(self, name):
        path = self.path(name)
        os.mkdir(path)
        return path


class Server:
    """kzr serve on a free loopback port; its JSON log lines are collected as they come."""

    def __init__(self, s, out, extra=(), host="127.0.0.1", master=None, extra_env=None,
                 listen=None, max_file_size=None):
        self.out = out
        self.proc = subprocess.Popen(
            [KZR, "serve", "--listen", listen or "%s:0" % host, "--out-dir", out,
             "--master-file", master or s.master] + list(extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(env(), **(extra_env or {})),
            preexec_fn=None if max_file_size is None else lambda: resource.setrlimit(
                resource.RLIMIT_FSIZE, (max_file_size, max_file_size)))
        self.lines = queue.Queue()
        self.log = []
        while True:
            first = self.proc.stderr.readline().decode()
            check(first.startswith("{"), "kzr serve did not start: %r" % first)
            listening = json.loads(first)
            if listening.get("event") != "listen_skipped":
                break
            self.log.append(listening)
        check(listening.get("event") == "listening", "first log line: %r" % first)
        self.address = listening["address"]
        self.port = int(self.address.rsplit(":", 1)[1])
        self.reading = threading.Event()  # cleared: the log is not read, as a stalled reader
        self.reading.set()
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stderr.readline, b""):
            self.reading.wait()
            line = raw.decode(errors="replace")
            try:
                entry = json.loads(line)
            except ValueError:
                entry = {"not_json": line}
            self.log.append(entry)
            self.lines.put(entry)

    def wait_for(self, what, timeout=30):
        """The first log entry not yet looked at by a wait for which what(entry) holds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                entry = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if what(entry):
                return entry
        raise Failure("no such log line within %d s; log: %s" % (timeout, self.log[-20:]))

    def wait_logged(self, what, description, timeout=30):
        """Waits until what(log so far) holds, whatever earlier waits looked at."""
        wait_until(lambda: what(list(self.log)), description, timeout)

    def results(self, rid):
        return [e["result"] for e in list(self.log) if e.get("rid") == rid]

    def stop(self, sig=signal.SIGTERM):
        self.reading.set()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("kzr serve did not stop")
        self.reader.join()
        check(not [e for e in self.log if "not_json" in e],
              "log lines that are not JSON: %s" % [e for e in self.log if "not_json" in e])
        return rc

    def peak_rss_kib(self):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        raise Failure("no VmHWM")


def connect(server, rid, master, send=None, extra=(), command=None):
    target = "%s:%d" % ("[::1]" if server.address.startswith("[") else "127.0.0.1", server.port)
    args = (command or ["connect", target]) + ["--rid", rid, "--master-file", master,
                                               "--timeout", "10"] + list(extra)
    if send:
        args += ["--send", send]
    return subprocess.run([KZR] + args, capture_output=True, env=env(), timeout=TIMEOUT)


def files_under(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root)] = open(path, "rb").read()
    return found


def now_stamp():
    return time.strftime("%Y%m%d%H%M%S", time.gmtime())


def raw(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until_closed(sock, timeout=10):
    """Everything the server sends until it closes the connection."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
    except ConnectionResetError:
        pass
    return got


def hold(port, rid):
    """A connection the server serves, stopped in its handshake: message 2 came back."""
    sock = raw(port)
    sock.sendall(b"RID %s\nT %s\nM1 %s==\n" % (rid.encode(), now_stamp().encode(), b"A" * 22))
    got = b""
    while not got.endswith(b"\n"):
        chunk = sock.recv(100)
        check(chunk, "%s: closed before message 2: %r" % (rid, got))
        got += chunk
    check(got.startswith(b"M2 "), "%s: %r instead of message 2" % (rid, got))
    return sock


def process_state(pid):
    return open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]


def wait_until(what, description, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while not what():
        check(time.monotonic() < end, "not within %d s: %s" % (timeout, description))
        time.sleep(0.01)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def load_line(rid, round_no, i, size):
    line = "load %s %d %d " % (rid, round_no, i)
    return (line + "x" * max(0, size - len(line))).encode()


def load_content(rid, round_no, lines, size):
    return b"".join(load_line(rid, round_no, i, size) + b"\n" for i in range(lines))


def run_load(server, s, peers, rounds=1, lines=3, size=64, first="100000", extra=()):
    args = [KZR_LOAD, "--connect", "127.0.0.1:%d" % server.port, "--master-file", s.master,
            "--peers", str(peers), "--rounds", str(rounds), "--lines", str(lines),
            "--line-bytes", str(size), "--first-rid", first] + list(extra)
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env())


def rid_plus(first, i):
    return "%06x" % (int(first, 16) + i)


def check_load_files(out, first, peers, rounds, lines, size):
    """Every peer's folder holds one file per round with that round's lines; nothing else."""
    files = files_under(out)
    for i in range(peers):
        rid = rid_plus(first, i)
        mine = sorted(v for k, v in files.items() if k.startswith(rid + "/"))
        expected = sorted(load_content(rid, r, lines, size) for r in range(rounds))
        check(mine == expected, "peer %s: %d files, expected %d with its lines"
              % (rid, len(mine), rounds))
    return files


# --- basic ----------------------------------------------------------------------------------

def test_basic(s):
    out = s.out_dir("out")
    send = write_file(s.path("send.txt"), "first line\n\nthird, after an empty one\n")
    wanted = b"first line\n\nthird, after an empty one\n"
    stamp = "20260512103000"
    fixed = ["--timestamp", stamp]
    server = Server(s, out, ["--max-skew", "none"])
    try:
        # kzr connect and kzr initiate --connect; the same timestamp twice gives -0 and -1.
        r = connect(server, "00000a", s.master, send, fixed)
        check(r.returncode == 0 and b"authenticated peer 00000a; 3 lines sent" in r.stderr,
              "kzr connect: %d %r" % (r.returncode, r.stderr))
        r = connect(server, "00000a", s.master, send, fixed,
                    command=["initiate", "--connect", "127.0.0.1:%d" % server.port])
        check(r.returncode == 0, "kzr initiate --connect: %d %r" % (r.returncode, r.stderr))
        check(files_under(out) == {"00000a/%s-0.txt" % stamp: wanted,
                                   "00000a/%s-1.txt" % stamp: wanted},
              "files after two transfers: %s" % sorted(files_under(out)))
        entry = server.wait_for(lambda e: e.get("rid") == "00000a" and e.get("result") == "OK")
        check(entry["file"] == "00000a/%s-0.txt" % stamp and entry["peer"].startswith("127.0.0.1:")
              and entry["bytes_in"] > 0 and entry["bytes_out"] > 0 and "duration_ms" in entry,
              "log line of a transfer: %r" % entry)
        check(os.stat(os.path.join(out, "00000a", "%s-0.txt" % stamp)).st_mode & 0o777 == 0o600,
              "a file open to others")

        # An empty transfer is a transfer; a wrong master key leaves no folder.
        empty = write_file(s.path("empty.txt"), "")
        check(connect(server, "00000b", s.master, empty, fixed).returncode == 0, "empty transfer")
        check(files_under(out).get("00000b/%s-0.txt" % stamp) == b"", "the empty transfer's file")
        r = connect(server, "00000c", s.other, send, fixed)
        check(r.returncode == 1 and b"does not prove the responder holds the same key" in r.stderr,
              "wrong master key: %d %r" % (r.returncode, r.stderr))
        check(not os.path.exists(os.path.join(out, "00000c")), "a folder for a failed peer")

        # Refusals: a second connection for a RID in progress, a bad first line.
        holder = hold(server.port, "00000d")
        r = connect(server, "00000d", s.master, send, fixed)
        check(r.returncode == 1 and b"refused the connection: another connection is serving RID "
              b"00000d" in r.stderr, "busy RID: %d %r" % (r.returncode, r.stderr))
        server.wait_for(lambda e: e.get("rid") == "00000d" and e.get("result") == "BUSY")
        holder.close()
        for first in (b"HELLO\n", b"RID 00000E\n", b"RID 0000\n", b"RID 00000e1\n", b"\n"):
            sock = raw(server.port)
            sock.sendall(first)
            got = read_until_closed(sock)
            sock.close()
            check(got.startswith(b"ERR expected RID"), "first line %r: %r" % (first, got))
        server.wait_for(lambda e: e.get("result") == "BAD_LINE")
        # Once the first connection ended, the RID is served again.
        server.wait_logged(lambda log: "CLOSED" in [e.get("result") for e in log
                                                    if e.get("rid") == "00000d"], "holder closed")
        check(connect(server, "00000d", s.master, send, fixed).returncode == 0, "RID released")
    finally:
        rc = server.stop()
    check(rc == 0, "kzr serve exit %d" % rc)

    # A restart overwrites nothing: the next number is taken.
    server = Server(s, out, ["--max-skew", "none"])
    try:
        check(connect(server, "00000a", s.master, send, fixed).returncode == 0, "after restart")
    finally:
        server.stop()
    check(files_under(out).get("00000a/%s-2.txt" % stamp) == wanted and
          len([k for k in files_under(out) if k.startswith("00000a/")]) == 3,
          "after a restart: %s" % sorted(files_under(out)))

    # A transfer over --max-transfer is refused and leaves nothing.
    small = s.out_dir("small")
    server = Server(s, small, ["--max-transfer", "20"])
    try:
        check(connect(server, "00000f", s.master, send).returncode == 1, "over --max-transfer")
        check(connect(server, "000010", s.master, empty).returncode == 0, "under --max-transfer")
    finally:
        server.stop()
    check(server.results("00000f") == ["TOO_LONG"] and
          [k.split("/")[0] for k in files_under(small)] == ["000010"],
          "--max-transfer: %s, %s" % (server.results("00000f"), sorted(files_under(small))))

    # A write that fails (here past the file size limit) leaves no folder it made.
    limited = s.out_dir("limited")
    long_send = write_file(s.path("long.txt"), "x" * 100 + "\n")
    server = Server(s, limited, max_file_size=64)
    try:
        check(connect(server, "000012", s.master, long_send).returncode == 1, "over the limit")
        check(connect(server, "000013", s.master, send).returncode == 0, "under the limit")
        check(connect(server, "000013", s.master, long_send).returncode == 1, "over, a 2nd time")
    finally:
        server.stop()
    check(server.results("000012") == ["WRITE_FAILED"] and
          sorted(os.listdir(limited)) == ["000013"] and
          list(files_under(limited).values()) == [wanted],
          "after failed writes: %s, %s" % (server.results("000012"), sorted(files_under(limited))))

    # A file system without O_TMPFILE: a hidden named file, linked and removed again.
    old_fs = s.out_dir("old-fs")
    server = Server(s, old_fs, extra_env=old_fs_env())
    try:
        check(connect(server, "000011", s.master, send).returncode == 0, "without O_TMPFILE")
    finally:
        server.stop()
    check(list(files_under(old_fs).values()) == [wanted] and
          all(not name.split("/")[-1].startswith(".") for name in files_under(old_fs)),
          "without O_TMPFILE: %s" % sorted(files_under(old_fs)))

    # IPv6 loopback, where the machine has it.
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        print("skipped: IPv6, no ::1 here")
        return
    out6 = s.out_dir("out6")
    server = Server(s, out6, host="[::1]")
    try:
        check(server.address.startswith("[::1]:"), "listening on %r" % server.address)
        r = connect(server, "000006", s.master, send)
        check(r.returncode == 0, "over IPv6: %d %r" % (r.returncode, r.stderr))
        entry = server.wait_for(lambda e: e.get("result") == "OK")
        check(entry["peer"].startswith("[::1]:"), "IPv6 peer address %r" % entry["peer"])
    finally:
        server.stop()
    check(list(files_under(out6).values()) == [wanted], "the IPv6 transfer's file")

    # Every address of --listen that can be bound is listened on: here IPv4's port is taken.
    taken = socket.socket()
    taken.bind(("0.0.0.0", 0))
    taken.listen()
    port = taken.getsockname()[1]
    try:
        server = Server(s, s.out_dir("out_skip"), listen=":%d" % port)
        try:
            check(server.address == "[::]:%d" % port, "listening on %r" % server.address)
            check([e["problem"] for e in server.log if e.get("event") == "listen_skipped"]
                  == ["cannot listen on 0.0.0.0:%d: Address already in use" % port],
                  "skipped addresses: %s" % server.log)
        finally:
            server.stop()
        r = subprocess.run([KZR, "serve", "--listen", "127.0.0.1:%d" % port, "--out-dir", out6,
                            "--master-file", s.master], capture_output=True, env=env(),
                           timeout=TIMEOUT)
        check(r.returncode == 1 and b"--listen cannot listen on 127.0.0.1:%d" % port in r.stderr,
              "no address to listen on: %d %r" % (r.returncode, r.stderr))
    finally:
        taken.close()


def test_usage(s):
    """Usage errors exit 2, a server that cannot start exits 1, each with one line."""
    out = s.out_dir("out")
    cases = [
        (["serve", "--out-dir", out, "--master-file", s.master], 2, "--listen ADDR:PORT is required"),
        (["serve", "--listen", "127.0.0.1:0", "--master-file", s.master], 2, "--out-dir DIR"),
        (["serve", "--listen", "127.0.0.1:0", "--out-dir", out, "--max-peers", "0",
          "--master-file", s.master], 2, "--max-peers needs a number"),
        (["serve", "--listen", "127.0.0.1:0", "--out-dir", s.path("absent"),
          "--master-file", s.master], 1, "is not a folder"),
        (["serve", "--listen", "127.0.0.1", "--out-dir", out, "--master-file", s.master], 1,
         "is not HOST:PORT"),
        (["serve", "--listen", "::1:7000", "--out-dir", out, "--master-file", s.master], 1,
         "an IPv6 address goes in [ ]"),
        (["serve", "--listen", "127.0.0.1:99999", "--out-dir", out, "--master-file", s.master], 1,
         "no port from 0 to 65535"),
        (["connect", "--rid", "000001", "--master-file", s.master], 2, "missing HOST:PORT"),
        (["connect", "127.0.0.1:1", "--rid", "000001", "--master-file", s.master], 1,
         "cannot connect to 127.0.0.1:1"),
    ]
    failures = []
    for args, code, message in cases:
        r = subprocess.run([KZR] + args, capture_output=True, env=env(), timeout=TIMEOUT)
        if r.returncode != code or message.encode() not in r.stderr or r.stderr.count(b"\n") != 1:
            failures.append("%s: exit %d, %r" % (args, r.returncode, r.stderr))
    check(not failures, "\n".join(failures))
    help_text = subprocess.run([KZR, "serve", "--help"], capture_output=True).stdout.decode()
    for name in ("OK", "AUTH_ERR_...", "BAD_LINE", "BAD_TAG", "BAD_SEQ", "TOO_LONG", "TIMEOUT",
                 "CLOSED", "BUSY", "FULL", "DRAINING", "DRAINED", "WRITE_FAILED", "SKEW"):
        check("\n  %s " % name in help_text, "kzr serve --help does not name result " + name)


# --- 1000 peers -----------------------------------------------------------------------------

def test_load(s):
    out = s.out_dir("out")
    peers, lines, size = 1000, 3, 100
    server = Server(s, out, ["--quiet"])
    try:
        load = run_load(server, s, peers, lines=lines, size=size, first="200000",
                        extra=["--server-pid", str(server.proc.pid)])
        stdout, stderr = load.communicate(timeout=TIMEOUT)
        check(load.returncode == 0 and b"%d connections completed, 0 failed" % peers in stdout,
              "kzr_load: %d %r %r" % (load.returncode, stdout, stderr))
        rss = server.peak_rss_kib()
        keyless_rss = keyless_peers(server, peers)
    finally:
        rc = server.stop()
    check(rc == 0, "kzr serve exit %d" % rc)
    check_load_files(out, "200000", peers, 1, lines, size)
    check(len(files_under(out)) == peers, "files beyond the transfers: %d" % len(files_under(out)))
    check(not [e for e in server.log if e.get("result") == "OK"], "log lines despite --quiet: %s"
          % [e for e in server.log if e.get("result") == "OK"][:5])
    # Also under ASan, whose shadow memory and quarantine add about 25 MiB here.
    check(rss < 64 * 1024, "peak RSS %d KiB at %d peers" % (rss, peers))
    check(keyless_rss < 64 * 1024, "peak RSS %d KiB with %d peers without the key"
          % (keyless_rss, peers))


def keyless_peers(server, count):
    """count peers without the key, all connected at once, each stopped at a step of the
    handshake and then sending a line as long as a protected line may be, without its end: each
    is cut off at once, so the server holds none of them. Returns the server's peak RSS."""
    steps = [b"", b"RID %06x\n", b"RID %06x\nT " + now_stamp().encode() + b"\n",
             b"RID %06x\nT " + now_stamp().encode() + b"\nM1 " + b"A" * 22 + b"==\n"]
    socks = []
    try:
        for i in range(count):
            step = steps[i % len(steps)]
            sock = raw(server.port)
            sock.sendall((step % (0x500000 + i) if b"%" in step else step) + b"A" * 32768)
            socks.append(sock)
        for _ in range(count):
            server.wait_for(lambda e: e.get("result") == "TOO_LONG", timeout=30)
        return server.peak_rss_kib()
    finally:
        for sock in socks:
            sock.close()


# --- faults while others are served ---------------------------------------------------------

def relay_initiate(s, port, rid, send, alter=None):
    """kzr initiate with its lines carried over a socket to the server. alter(line) gives the
    lines to send in its place, or None to close the connection there (or after the lines it
    gives before a None). Returns (lines sent, exit status)."""
    sock = raw(port)
    sent = [b"RID %s\n" % rid.encode()]
    sock.sendall(sent[0])
    init = subprocess.Popen([KZR, "initiate", "--rid", rid, "--master-file", s.master,
                             "--send", send, "--timeout", "10"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env())

    def down():
        try:
            for line in sock.makefile("rb"):
                init.stdin.write(line)
                init.stdin.flush()
        except (OSError, ValueError):
            pass
        finally:
            try:
                init.stdin.close()
            except OSError:
                pass
    reader = threading.Thread(target=down)
    reader.start()
    cut = False
    try:
        for line in init.stdout:
            lines = [line] if alter is None else alter(line)
            if lines is None:
                lines = [None]
            for out in lines:
                if out is None:
                    cut = True
                    break
                sock.sendall(out)
                sent.append(out)
            if cut:
                break
    except (BrokenPipeError, ConnectionResetError):
        cut = True  # the server refused a line and closed
    if cut:
        init.kill()
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    rc = init.wait(timeout=TIMEOUT)
    reader.join()
    sock.close()
    return sent, rc


def session_log_env(path):
    """Preloads the shim that logs the sessions kzr makes and releases to path."""
    shim = os.environ.get("KZR_SESSION_SHIM")
    check(shim and os.path.exists(shim), "KZR_SESSION_SHIM names no shim (run this from ctest)")
    env = {"LD_PRELOAD": shim, "KZR_SESSION_LOG": path}
    if os.environ.get("KZR_SANITIZED"):
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    return env


def unreleased_sessions(path):
    """The RIDs whose last session was made and not released, and the number made."""
    held = set()
    made = 0
    for line in open(path):
        what, rid = line.split()
        if what == "makekey":
            held.add(rid)
            made += 1
        else:
            held.discard(rid)
    return sorted(held), made


def test_faults(s):
    out = s.out_dir("out")
    send = write_file(s.path("send.txt"), "".join("line %d\n" % i for i in range(5)))
    sessions = s.path("sessions.log")
    server = Server(s, out, ["--handshake-timeout", "3", "--idle-timeout", "10",
                             "--max-peers", "100"], extra_env=session_log_env(sessions))
    peers, rounds, lines, size = 40, 15, 2, 200
    try:
        load = run_load(server, s, peers, rounds=rounds, lines=lines, size=size, first="300000")

        # Killed mid-handshake: message 1 went out, then the peer is gone.
        sock = raw(server.port)
        sock.sendall(b"RID 0000c1\nT %s\nM1 %s\n" % (now_stamp().encode(), b"A" * 22 + b"=="))
        sock.recv(100)
        sock.close()
        # Killed mid-transfer, and protected lines dropped or altered on the way.
        for rid, alter in (
                ("0000c2", lambda l: None if l.startswith(b"D 2 ") else [l]),
                ("0000ca", lambda l: [] if l.startswith(b"D 0 ") else [l]),
                ("0000cb", lambda l: [l[:-3] + (b"0" if l[-3:-2] != b"0" else b"1") + l[-2:]]
                 if l.startswith(b"D 1 ") else [l]),
                ("0000cd", lambda l: [l, None] if l.startswith(b"END ") else [l])):
            _, rc = relay_initiate(s, server.port, rid, send, alter)
            check(rc != 0, "%s: initiate exited 0" % rid)
        # A derivation timestamp far from the server's clock.
        r = connect(server, "0000cc", s.master, send, ["--timestamp", "20000101000000"])
        check(r.returncode == 1, "an old timestamp accepted")
        # Garbage, and a line of 1 MB.
        sock = raw(server.port)
        sock.sendall(bytes(range(256)) * 4 + b"\n")
        check(read_until_closed(sock).startswith(b"ERR "), "no ERR line for garbage")
        sock.close()
        sock = raw(server.port)
        try:
            sock.sendall(b"RID 0000c5\n" + b"A" * (1 << 20))
        except (BrokenPipeError, ConnectionResetError):
            pass
        read_until_closed(sock)
        sock.close()
        # A wrong master key.
        r = connect(server, "0000c6", s.other, send)
        check(r.returncode == 1, "wrong master key accepted")
        # A replayed transfer: every line of a completed one, again.
        sent, rc = relay_initiate(s, server.port, "0000c7", send)
        check(rc == 0, "the transfer to be replayed failed")
        sock = raw(server.port)
        try:
            sock.sendall(b"".join(sent))
        except (BrokenPipeError, ConnectionResetError):
            pass
        reply = read_until_closed(sock)
        sock.close()
        check(b"OK\n" not in reply and b"ACK" not in reply, "the replay got %r" % reply)
        # Slowloris: one byte every half second; the handshake deadline (3 s) ends it.
        sock = raw(server.port)
        sock.sendall(b"RID 0000c3\n")
        began = time.monotonic()
        closed = False
        for ch in b"T 20260512103000\n" * 4:
            try:
                sock.sendall(bytes([ch]))
                sock.settimeout(0.5)
                if sock.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                continue
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
        took = time.monotonic() - began
        sock.close()
        check(closed and 2.5 < took < 10, "slowloris: closed %s after %.1f s" % (closed, took))

        stdout, stderr = load.communicate(timeout=TIMEOUT)
        check(load.returncode == 0 and b"%d connections completed, 0 failed" % (peers * rounds)
              in stdout, "the good peers: %d %r %r" % (load.returncode, stdout, stderr))

        # A flood over --max-peers while two good peers are in their transfers: the extra
        # connections are refused with a reason, the good peers finish; once the flood is gone a
        # new peer is served again.
        go_on = threading.Event()
        paused = {rid: threading.Event() for rid in ("0000ce", "0000cf")}
        outcomes = {}

        def paused_peer(rid):
            def alter(line):
                if line.startswith(b"D 1 "):
                    paused[rid].set()
                    go_on.wait(TIMEOUT)
                return [line]
            outcomes[rid] = relay_initiate(s, server.port, rid, send, alter)[1]
        good = [threading.Thread(target=paused_peer, args=(rid,)) for rid in paused]
        try:
            for t in good:
                t.start()
            check(all(e.wait(TIMEOUT) for e in paused.values()), "good peers not in transfer")
            flood = [hold(server.port, "0001%02x" % i) for i in range(100 - len(paused))]
            extra = [raw(server.port) for _ in range(20)]
            replies = [read_until_closed(sock, 5) for sock in extra]
            check(all(r.startswith(b"ERR the server has --max-peers") for r in replies),
                  "over --max-peers: %s" % sorted(set(replies)))
            r = connect(server, "0000c8", s.master, send)
            check(r.returncode == 1 and b"refused the connection: the server has --max-peers" in
                  r.stderr, "a peer during the flood: %r" % r.stderr)
        finally:
            go_on.set()
            for t in good:
                t.join()
        check(outcomes == {"0000ce": 0, "0000cf": 0}, "good peers during the flood: %s"
              % outcomes)
        for sock in flood + extra:
            sock.close()
        server.wait_logged(lambda log: len([e for e in log if (e.get("rid") or "").startswith("0001")
                                            ]) == len(flood), "the flood's connections closed")
        r = connect(server, "0000c8", s.master, send)
        check(r.returncode == 0, "after the flood: %r" % r.stderr)
        check(server.proc.poll() is None, "the server died")
    finally:
        rc = server.stop()
    check(rc == 0, "kzr serve exit %d" % rc)
    # Gone right after its END: its file is kept, unacknowledged, and the log names it.
    left = [k for k in files_under(out) if k.startswith("0000cd/")]
    check(len(left) == 1, "files of the peer that left after END: %s" % left)
    check(any(e.get("file") == left[0] for e in server.log if e.get("rid") in ("0000cd", None)),
          "%s is not in the log" % left[0])
    # Every connection's session is released, whatever its end; 0000c7 had two in a row.
    held, made = unreleased_sessions(sessions)
    check(not held and made >= peers * rounds, "sessions not released: %s of %d" % (held, made))
    expected = {"0000cd": "CLOSED", "0000c1": "CLOSED", "0000c2": "CLOSED", "0000ca": "BAD_SEQ", "0000cb": "BAD_TAG",
                "0000cc": "SKEW", "0000c5": "TOO_LONG", "0000c6": "CLOSED", "0000c3": "TIMEOUT"}
    for rid, result in expected.items():
        check(server.results(rid) == [result], "%s: %s, expected %s"
              % (rid, server.results(rid), result))
    check(server.results("0000c7") == ["OK", "AUTH_ERR_MISMATCH"],
          "replay: %s" % server.results("0000c7"))
    check([e["result"] for e in server.log if e.get("rid") is None and "result" in e
           and e["result"] not in ("FULL", "CLOSED", "TIMEOUT")] == ["BAD_LINE"],
          "garbage not BAD_LINE")
    files = check_load_files(out, "300000", peers, rounds, lines, size)
    bad = sorted({k.split("/")[0] for k in files} - {rid_plus("300000", i) for i in range(peers)})
    check(bad == ["0000c7", "0000c8", "0000cd", "0000ce", "0000cf"],
          "folders of bad peers: %s" % bad)
    check(len([k for k in files if k.startswith("0000c7/")]) == 1, "the replay wrote a file")


def test_max_peers(s):
    """--max-peers N serves N and refuses the next; a flood over it is closed as it comes."""
    out = s.out_dir("out")
    send = write_file(s.path("send.txt"), "after the flood\n")
    limit = 4
    server = Server(s, out, ["--max-peers", str(limit)])
    socks = []
    try:
        base = open_fds(server.proc.pid)
        served = [hold(server.port, "0000b%d" % i) for i in range(limit)]
        sock = raw(server.port)
        check(read_until_closed(sock).startswith(b"ERR the server has --max-peers"),
              "connection %d of --max-peers %d not refused" % (limit + 1, limit))
        sock.close()

        # Only the --max-peers refusals that wait for their peer to read keep a descriptor.
        most = [0]
        flooding = threading.Event()
        flooding.set()

        def sample():
            while flooding.is_set():
                most[0] = max(most[0], open_fds(server.proc.pid))
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            for _ in range(1000):
                socks.append(raw(server.port))
        finally:
            flooding.clear()
            sampler.join()
        check(most[0] <= base + 2 * limit + 2, "%d descriptors under a flood, %d before it"
              % (most[0], base))

        for sock in socks:
            sock.close()
        server.wait_logged(lambda log: len([e for e in log if e.get("result") == "FULL"]) >= 1001,
                           "the flood refused")
        served.pop().close()
        server.wait_for(lambda e: e.get("rid") == "0000b%d" % (limit - 1))
        r = connect(server, "0000b9", s.master, send)
        check(r.returncode == 0, "a peer once a place is free: %r" % r.stderr)
    finally:
        for sock in socks + served:
            sock.close()
        rc = server.stop()
    check(rc == 0, "kzr serve exit %d" % rc)


# --- signals --------------------------------------------------------------------------------

def test_signals(s):
    # SIGTERM during load: whatever was acknowledged is on disk, nothing is half-written.
    out = s.out_dir("out")
    server = Server(s, out, ["--quiet", "--drain", "5"])
    peers, lines, size = 200, 2, 300
    load = run_load(server, s, peers, rounds=1000, lines=lines, size=size, first="400000",
                    extra=["--print-acked"])
    acked = []
    enough = threading.Event()

    def collect():
        for line in load.stdout:
            if line.startswith(b"acked "):
                acked.append(line.decode().split()[1:])
                if len(acked) >= 2 * peers:
                    enough.set()
    collector = threading.Thread(target=collect)
    collector.start()
    check(enough.wait(TIMEOUT), "only %d transfers acknowledged" % len(acked))
    rc = server.stop(signal.SIGTERM)
    load.wait(timeout=TIMEOUT)
    collector.join()
    check(rc == 0, "kzr serve exit %d after SIGTERM" % rc)
    files = files_under(out)
    contents = set(files.values())
    missing = [a for a in acked if load_content(a[0], int(a[1]), lines, size) not in contents]
    check(not missing, "acknowledged but not on disk: %s" % missing[:5])
    names = [k for k in files if not k.endswith(".txt") or "/." in k]
    check(not names, "files that are not transfers: %s" % names)
    for name, data in files.items():
        rid = name.split("/")[0]
        round_no = data.split(b" ", 3)[2] if data.count(b" ") >= 3 else b"-1"
        check(data == load_content(rid, int(round_no), lines, size), "%s is not whole" % name)
    check(any(e.get("event") == "draining" for e in server.log), "no draining line")

    # The drain period ends with the open connections closed, logged and exit 0; a new peer
    # finds the port closed.
    out2 = s.out_dir("out2")
    server = Server(s, out2, ["--drain", "1", "--handshake-timeout", "60"])
    idle = hold(server.port, "0000d1")
    began = time.monotonic()
    server.proc.send_signal(signal.SIGINT)
    server.wait_for(lambda e: e.get("event") == "draining")
    try:
        raw(server.port).close()
        refused = False
    except ConnectionRefusedError:
        refused = True
    check(refused, "connections accepted while draining")
    rc = server.stop()
    took = time.monotonic() - began
    idle.close()
    check(rc == 0 and 0.8 < took < 8, "drain: exit %d after %.1f s" % (rc, took))
    check(server.results("0000d1") == ["DRAINED"], "the open one: %s" % server.results("0000d1"))
    check(any(e.get("event") == "drained" for e in server.log), "no drained line")

    # Every peer queued when SIGTERM comes is taken, however many: told, or (when the loop took
    # it before the signal) served until the end of the drain.
    out_q = s.out_dir("out_q")
    server = Server(s, out_q, ["--drain", "1"])
    server.proc.send_signal(signal.SIGSTOP)
    try:
        wait_until(lambda: process_state(server.proc.pid) == "T", "kzr serve stopped")
        queued = [raw(server.port) for _ in range(200)]
        server.proc.send_signal(signal.SIGTERM)
    finally:
        server.proc.send_signal(signal.SIGCONT)
    replies = [read_until_closed(sock) for sock in queued]
    for sock in queued:
        sock.close()
    check(server.stop() == 0, "kzr serve exit after a drain with queued peers")
    taken = [e["result"] for e in server.log if e.get("result") in ("DRAINING", "DRAINED")]
    check(len(taken) == len(queued) and
          all(r in (b"ERR the server is stopping\n", b"") for r in replies),
          "%d of %d queued peers taken: %s" % (len(taken), len(queued), sorted(set(replies))))

    # SIGHUP re-reads the master key file; a file that fails keeps the key in use.
    out3 = s.out_dir("out3")
    key = write_file(s.path("reload.key"), MASTER_KEY + "\n" + MASTER_IV + "\n")
    send = write_file(s.path("send.txt"), "reloaded\n")
    server = Server(s, out3, master=key)
    try:
        check(connect(server, "0000e1", s.master, send).returncode == 0, "before the reload")
        write_file(key + ".new", OTHER_MASTER_KEY + "\n" + MASTER_IV + "\n")
        os.rename(key + ".new", key)
        server.proc.send_signal(signal.SIGHUP)
        server.wait_for(lambda e: e.get("event") == "reload" and e.get("result") == "OK")
        check(connect(server, "0000e2", s.master, send).returncode == 1, "old key after reload")
        check(connect(server, "0000e3", s.other, send).returncode == 0, "new key after reload")
        os.chmod(key, 0o644)
        server.proc.send_signal(signal.SIGHUP)
        entry = server.wait_for(lambda e: e.get("event") == "reload")
        check(entry["result"] == "FAILED" and "is open to others" in entry["problem"],
              "a failed reload: %r" % entry)
        check(connect(server, "0000e4", s.other, send).returncode == 0, "key kept after failure")
    finally:
        rc = server.stop()
    check(rc == 0, "kzr serve exit %d" % rc)
    check(sorted(k.split("/")[0] for k in files_under(out3)) == ["0000e1", "0000e3", "0000e4"],
          "reload files: %s" % sorted(files_under(out3)))

    # A reload to another key and IV while one peer is in its handshake and one in its transfer:
    # each goes on with the settings it began with, a new peer has the new ones.
    out4 = s.out_dir("out4")
    key = write_file(s.path("reload2.key"), MASTER_KEY + "\n" + MASTER_IV + "\n")
    new_key = write_file(s.path("new.key"), OTHER_MASTER_KEY + "\n" + OTHER_IV + "\n")
    lines = write_file(s.path("lines.txt"), "one\ntwo\nthree\n")
    server = Server(s, out4, master=key)
    reloaded = threading.Event()
    outcomes = {}

    def paused_at(rid, prefix, there):
        def alter(line):
            if line.startswith(prefix):
                there.set()
                reloaded.wait(TIMEOUT)
            return [line]
        outcomes[rid] = relay_initiate(s, server.port, rid, lines, alter)[1]
    paused = [threading.Event(), threading.Event()]
    peers = [threading.Thread(target=paused_at, args=("0000e5", b"M3 ", paused[0])),
             threading.Thread(target=paused_at, args=("0000e6", b"D 1 ", paused[1]))]
    try:
        for t in peers:
            t.start()
        os.rename(new_key, key)
        check(all(p.wait(TIMEOUT) for p in paused), "the peers did not reach their pause")
        server.proc.send_signal(signal.SIGHUP)
        server.wait_for(lambda e: e.get("event") == "reload" and e.get("result") == "OK")
        r = connect(server, "0000e7", s.path("reload2.key"), send)
        check(r.returncode == 0, "a new peer under the new settings: %r" % r.stderr)
        reloaded.set()
        for t in peers:
            t.join()
    finally:
        reloaded.set()
        rc = server.stop()
    check(rc == 0 and outcomes == {"0000e5": 0, "0000e6": 0},
          "peers across the reload: %s, results %s"
          % (outcomes, [server.results(r) for r in ("0000e5", "0000e6")]))
    check(sorted(k.split("/")[0] for k in files_under(out4)) == ["0000e5", "0000e6", "0000e7"],
          "files across the reload: %s" % sorted(files_under(out4)))


def test_stalled_log(s):
    """A log reader that stops reading stops nothing: lines beyond the queue are dropped and
    counted, the peers are served, and SIGTERM still drains and exits."""
    out = s.out_dir("out")
    send = write_file(s.path("send.txt"), "while the log is stalled\n")
    server = Server(s, out, ["--drain", "1"])

    def stall_and_fill():
        server.reading.clear()
        # Each closes at once: a log line of about 150 bytes, well over the pipe and the queue.
        for _ in range(3000):
            raw(server.port).close()
    try:
        stall_and_fill()
        r = connect(server, "0000f1", s.master, send)
        check(r.returncode == 0, "a peer while the log is stalled: %d %r" % (r.returncode, r.stderr))
        server.reading.set()
        entry = server.wait_for(lambda e: e.get("event") == "log_dropped", timeout=30)
        check(entry["lines"] > 0, "dropped lines: %r" % entry)
        stall_and_fill()
        server.proc.send_signal(signal.SIGTERM)
        try:
            rc = server.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("kzr serve does not stop while its log is stalled")
    finally:
        rc = server.stop()
    check(rc == 0, "kzr serve exit %d" % rc)
    check(list(files_under(out).values()) == [b"while the log is stalled\n"], "the peer's file")


GROUPS = {"basic": test_basic, "usage": test_usage, "load": test_load, "faults": test_faults,
          "max_peers": test_max_peers,
          "signals": test_signals, "stalled_log": test_stalled_log}


def main():
    global KZR, KZR_LOAD
    (KZR, KZR_LOAD), group = command_line(__doc__, GROUPS, 2)
    run_group(GROUPS, group, Scratch())


if __name__ == "__main__":
    main()
