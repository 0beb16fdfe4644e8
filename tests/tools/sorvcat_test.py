#!/usr/bin/env python3
"""sorvcat end to end: two processes over loopback UDP.

usage: sorvcat_test.py transfer SORVCAT [MIB]
       sorvcat_test.py peer-killed SORVCAT {sender|receiver}
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

LIVENESS_MS = 1500
# Time the survivor may take beyond the liveness: a session check about
# once a second, then the close.
GRACE_S = 5
RUN_BOUND_S = 120


def impairment(seed):
    return ["--loss", "3", "--reorder", "2", "--seed", str(seed)]


class Peer:
    """One sorvcat process whose standard error is collected."""

    def __init__(self, args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL):
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
        self.lines = []
        self.port = None
        self._port_seen = threading.Event()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()

    def _collect(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            if "listening on" in line and self.port is None:
                self.port = int(line.rsplit(":", 1)[1])
                self._port_seen.set()
        self._port_seen.set()

    def wait_port(self):
        if not self._port_seen.wait(10) or self.port is None:
            fail("the listener announced no port: %r" % self.lines)
        return self.port

    def wait(self, timeout):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail("sorvcat did not exit within %s s; stderr %r" % (timeout, self.lines))
        self._reader.join(5)
        return rc


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def listener(sorvcat, seed, stdout):
    return Peer([sorvcat, "-l", "0", "-d", "--liveness", str(LIVENESS_MS), *impairment(seed)],
                stdout=stdout)


def connector(sorvcat, port, seed, stdin):
    return Peer([sorvcat, "127.0.0.1", str(port), "--liveness", str(LIVENESS_MS),
                 *impairment(seed)], stdin=stdin)


def transfer(sorvcat, mib):
    data = random.Random(20240601).randbytes(mib << 20)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        with open(dst, "wb") as out, open(src, "rb") as inp:
            receiver = listener(sorvcat, 21, out)
            sender = connector(sorvcat, receiver.wait_port(), 22, inp)
            sender_rc = sender.wait(RUN_BOUND_S)
            receiver_rc = receiver.wait(RUN_BOUND_S)
        if sender_rc != 0 or receiver_rc != 0:
            fail("exit status sender %d receiver %d; stderr %r %r"
                 % (sender_rc, receiver_rc, sender.lines, receiver.lines))
        with open(dst, "rb") as f:
            got = f.read()
    if hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
        fail("received %d bytes of %d, hash differs" % (len(got), len(data)))
    print("OK: %d MiB through 3%% loss and reordering, hash matches" % mib)


def feed(pipe, stop):
    """Writes an endless seeded stream until the reader goes away."""
    rng = random.Random(5)
    try:
        while not stop.is_set():
            pipe.write(rng.randbytes(1 << 16))
    except (BrokenPipeError, OSError):
        pass


def peer_killed(sorvcat, victim):
    with tempfile.TemporaryDirectory() as tmp:
        dst = os.path.join(tmp, "out")
        with open(dst, "wb") as out:
            receiver = listener(sorvcat, 31, out)
            sender = connector(sorvcat, receiver.wait_port(), 32, subprocess.PIPE)
        stop = threading.Event()
        feeder = threading.Thread(target=feed, args=(sender.proc.stdin, stop), daemon=True)
        feeder.start()
        deadline = time.monotonic() + 60
        while os.path.getsize(dst) < (2 << 20):  # mid-transfer: data is flowing
            if time.monotonic() > deadline or receiver.proc.poll() is not None:
                fail("the transfer did not start; stderr %r %r" % (sender.lines, receiver.lines))
            time.sleep(0.05)
        dead, survivor = (sender, receiver) if victim == "sender" else (receiver, sender)
        dead.proc.kill()
        killed_at = time.monotonic()
        rc = survivor.wait(LIVENESS_MS / 1000 + GRACE_S)
        took = time.monotonic() - killed_at
        stop.set()
        dead.wait(5)
    messages = [l for l in survivor.lines if l.startswith("sorvcat: ") and "ERR_" in l]
    if rc == 0 or not messages:
        fail("survivor exit %d, stderr %r" % (rc, survivor.lines))
    print("OK: %s killed; the other side exited %d after %.1f s: %s"
          % (victim, rc, took, messages[-1]))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "transfer":
        transfer(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 32)
    elif len(sys.argv) == 4 and sys.argv[1] == "peer-killed" and sys.argv[3] in ("sender", "receiver"):
        peer_killed(sys.argv[2], sys.argv[3])
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
