#!/usr/bin/env python3
"""sorvcat end to end: two processes over loopback UDP.

usage: sorvcat_test.py transfer SORVCAT [MIB]
       sorvcat_test.py peer-killed SORVCAT {sender|receiver}
       sorvcat_test.py ending SORVCAT CASE ROUNDS
       sorvcat_test.py cross SORVCAT OTHER_SORVCAT [MIB]
       sorvcat_test.py keys SORVCAT

The sessions are protected with a key file made by sorvcat --make-key (in
cross, by the build machine's one: Wine makes files readable by all, which
the Linux build refuses for a key; the Windows build reads the Linux one's
key file), except with a build without protection (SORV_TOOLS_UNPROTECTED
set: a Windows build made without libsodium): there both ends ask for
--insecure.

cross: the two builds (say one for Linux, one for Windows) each send to the
other, listening in turn; it exits 77 (skipped) when OTHER_SORVCAT is absent,
or fails then if SORV_CROSS_REQUIRED is set.

keys: without a key or --insecure sorvcat refuses and says how to make a
key; --make-key writes a file of mode 0600 and never replaces one; a peer
with another key gets no session.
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
# What runs a Windows build of the tool (a .exe) here: Wine, for example.
LAUNCHER = os.environ.get("SORV_TOOL_LAUNCHER", "").split()
SKIPPED = 77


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


# The key options of every session of the run (set in main).
KEY = []


def command(sorvcat):
    return [*LAUNCHER, sorvcat, *KEY] if sorvcat.endswith(".exe") else [sorvcat, *KEY]


def listener(sorvcat, seed, stdout):
    return Peer([*command(sorvcat), "-l", "0", "-d", "--liveness", str(LIVENESS_MS), *impairment(seed)],
                stdout=stdout)


def connector(sorvcat, port, seed, stdin):
    return Peer([*command(sorvcat), "127.0.0.1", str(port), "--liveness", str(LIVENESS_MS),
                 *impairment(seed)], stdin=stdin)


def make_key(sorvcat, path):
    launcher = LAUNCHER if sorvcat.endswith(".exe") else []
    return subprocess.run([*launcher, sorvcat, "--make-key", path], capture_output=True, text=True)


def keys(sorvcat):
    with tempfile.TemporaryDirectory() as tmp:
        key, other = os.path.join(tmp, "key"), os.path.join(tmp, "other")
        for path in (key, other):
            made = make_key(sorvcat, path)
            if made.returncode != 0:
                fail("--make-key: exit %d, %r" % (made.returncode, made.stderr))
        if os.name == "posix" and os.stat(key).st_mode & 0o777 != 0o600:
            fail("key file mode %o" % (os.stat(key).st_mode & 0o777))
        with open(key) as f:
            text = f.read()
        if len(text) != 65 or any(c not in "0123456789abcdef" for c in text[:64]):
            fail("key file %r" % text)
        again = make_key(sorvcat, key)
        with open(key) as f:
            if again.returncode == 0 or f.read() != text:
                fail("--make-key replaced an existing file")
        bare = subprocess.run([sorvcat, "-l", "0", "-d"], capture_output=True, text=True, timeout=30)
        if bare.returncode == 0 or "--make-key" not in bare.stderr or "--insecure" not in bare.stderr:
            fail("without a key: exit %d, %r" % (bare.returncode, bare.stderr))
        lis = Peer([sorvcat, "--key-file", key, "-l", "0", "-d"])
        con = subprocess.run([sorvcat, "--key-file", other, "--timeout", "500", "127.0.0.1",
                              str(lis.wait_port())], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=30)
        lis.proc.kill()
        lis.wait(5)
        if con.returncode == 0 or "TIMEOUT" not in con.stderr:
            fail("another key: exit %d, %r" % (con.returncode, con.stderr))
    print("OK: refused without a key, key file 0600 and kept, another key gets no session")


def transfer(sorvcat, mib, sending_sorvcat=None):
    data = random.Random(20240601).randbytes(mib << 20)
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        with open(dst, "wb") as out, open(src, "rb") as inp:
            receiver = listener(sorvcat, 21, out)
            sender = connector(sending_sorvcat or sorvcat, receiver.wait_port(), 22, inp)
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


# The ending, whatever the two inputs: (listener KiB, connector KiB, lossy).
# Neither side may close while the other is still sending; both must exit 0
# with every byte delivered. The liveness is far above the bound of a run,
# so a side that only ends when the session times out fails.
ENDINGS = {
    "to-listener": (0, 2048, False),
    "to-connector": (2048, 0, False),
    "both-ways": (2048, 2048, False),
    "neither": (0, 0, False),
    "to-listener-lossy": (0, 512, True),
    "both-ways-lossy": (512, 512, True),
}
ENDING_LIVENESS_MS = 60000
ENDING_BOUND_S = 30


def write_input(path, data):
    with open(path, "wb") as f:
        f.write(data)


def ending_round(sorvcat, tmp, case, n):
    l_kib, c_kib, lossy = ENDINGS[case]
    rng = random.Random(1000 * n + l_kib + c_kib)
    l_data, c_data = rng.randbytes(l_kib << 10), rng.randbytes(c_kib << 10)
    paths = {k: os.path.join(tmp, k) for k in ("l_in", "l_out", "c_in", "c_out")}
    write_input(paths["l_in"], l_data)
    write_input(paths["c_in"], c_data)
    common = ["--liveness", str(ENDING_LIVENESS_MS)]
    started = time.monotonic()
    with open(paths["l_in"], "rb") as l_in, open(paths["l_out"], "wb") as l_out, \
            open(paths["c_in"], "rb") as c_in, open(paths["c_out"], "wb") as c_out:
        lis = Peer([*command(sorvcat), "-l", "0", *common, *(impairment(41 + n) if lossy else [])],
                   stdin=l_in, stdout=l_out)
        con = Peer([*command(sorvcat), "127.0.0.1", str(lis.wait_port()), *common,
                    *(impairment(42 + n) if lossy else [])], stdin=c_in, stdout=c_out)
        con_rc = con.wait(ENDING_BOUND_S)
        lis_rc = lis.wait(ENDING_BOUND_S)
    took = time.monotonic() - started
    if con_rc != 0 or lis_rc != 0:
        fail("%s round %d: exit status listener %d connector %d; stderr %r %r"
             % (case, n, lis_rc, con_rc, lis.lines, con.lines))
    for what, path, data in (("listener", paths["l_out"], c_data), ("connector", paths["c_out"], l_data)):
        with open(path, "rb") as f:
            got = f.read()
        if hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
            fail("%s round %d: the %s received %d bytes of %d, hash differs"
                 % (case, n, what, len(got), len(data)))
    return took


def ending(sorvcat, case, rounds):
    if case not in ENDINGS:
        fail("no ending case %r" % case)
    with tempfile.TemporaryDirectory() as tmp:
        times = [ending_round(sorvcat, tmp, case, n) for n in range(rounds)]
    print("OK: %s, %d rounds, every byte delivered both ways, both exit 0; slowest run %.2f s"
          % (case, rounds, max(times)))


def cross(sorvcat, other, mib):
    if not os.path.exists(other):
        if os.environ.get("SORV_CROSS_REQUIRED"):
            fail("no %s to test against" % other)
        print("SKIPPED: no %s to test against" % other)
        sys.exit(SKIPPED)
    for receiving, sending in ((sorvcat, other), (other, sorvcat)):
        print("%s -> %s" % (sending, receiving))
        transfer(receiving, mib, sending)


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
    if len(sys.argv) == 3 and sys.argv[1] == "keys":
        return keys(sys.argv[2])
    key_dir = tempfile.TemporaryDirectory()
    if os.environ.get("SORV_TOOLS_UNPROTECTED"):
        KEY.append("--insecure")
    elif len(sys.argv) >= 3:
        path = os.path.join(key_dir.name, "key")
        native = [a for a in sys.argv[2:4] if not a.endswith(".exe") and os.path.exists(a)]
        made = make_key((native or sys.argv[2:3])[0], path)
        if made.returncode != 0:
            fail("--make-key: exit %d, %r" % (made.returncode, made.stderr))
        KEY.extend(["--key-file", path])
    if len(sys.argv) >= 3 and sys.argv[1] == "transfer":
        transfer(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 32)
    elif len(sys.argv) >= 4 and sys.argv[1] == "cross":
        cross(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 32)
    elif len(sys.argv) == 4 and sys.argv[1] == "peer-killed" and sys.argv[3] in ("sender", "receiver"):
        peer_killed(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "ending":
        ending(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
