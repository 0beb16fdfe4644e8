#!/usr/bin/env python3
"""sorvperf end to end: the JSON document, the interval lines, the link
note, the progress when standard error is not a terminal, the idle
measurement, a server that serves runs until interrupted, and a run that
an interrupt ends early.

usage: sorvperf_test.py SORVPERF CASE

The UDP runs are protected with a key file this script writes (mode 0600),
except for a build without protection (SORV_TOOLS_UNPROTECTED set: a
Windows build made without libsodium): it asks for --insecure.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading

BOUND_S = 120
CLEAN = ["--no-impairment"]
# What runs the tool when it is built for another system (Wine for a
# Windows build); empty for a native one.
LAUNCHER = os.environ.get("SORV_TOOL_LAUNCHER", "").split()


# The key options of the UDP runs (set in main).
KEY = []


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(sorvperf, args, expect_ok=True):
    done = subprocess.run([*LAUNCHER, sorvperf, *args], capture_output=True, timeout=BOUND_S)
    # A Windows build ends the lines of its text streams with "\r\n".
    out, err = (text.decode().replace("\r\n", "\n") for text in (done.stdout, done.stderr))
    if expect_ok and done.returncode != 0:
        fail("%r: exit %d, stdout %r, stderr %r" % (args, done.returncode, out, err))
    return out, err


def document(sorvperf, args):
    out, _ = run(sorvperf, ["--json", "--no-progress", *args])
    lines = out.splitlines()
    if len(lines) != 1:
        fail("%r: one line expected, got %r" % (args, lines))
    return json.loads(lines[0])


def parse_amount(text):
    return int(text[:-1]) << 20 if text.endswith("M") else int(text)


def check_amount(sorvperf, args, directions):
    doc = document(sorvperf, args)
    end = doc["end"]
    amount = parse_amount(args[args.index("--amount") + 1])
    if doc["start"]["amount"] != amount or end["bytes"] != amount * directions or not end["verified"]:
        fail("result %r" % doc)
    if len(end["directions"]) != directions:
        fail("directions %r" % end["directions"])
    payload = doc["start"]["payload"]
    for d in end["directions"]:
        # Every byte went out in a data packet at least once.
        if d["bytes"] != amount or d["data_packets"] < amount // payload or d["seconds"] <= 0:
            fail("direction %r" % d)
    return doc


def case_timed_json(sorvperf):
    doc = document(sorvperf, ["-t", "2", *CLEAN])
    intervals, end = doc["intervals"], doc["end"]
    if not end["verified"] or end["bytes"] <= 0 or doc["start"]["duration_s"] != 2.0:
        fail("end %r" % end)
    if len(intervals) < 2:
        fail("intervals %r" % intervals)
    previous_end = 0.0
    for i in intervals:
        if abs(i["start"] - previous_end) > 1e-9 or i["end"] <= i["start"]:
            fail("interval %r after %r" % (i, previous_end))
        previous_end = i["end"]
        (d,) = i["directions"]
        if d["direction"] != "forward" or d["bytes"] < 0 or d["cwnd_packets"] <= 0:
            fail("interval direction %r" % d)
    # Full intervals last about a second (the last one may be shorter).
    if not all(0.9 <= i["end"] - i["start"] <= 1.5 for i in intervals[:-1]):
        fail("interval lengths %r" % intervals)
    if sum(i["directions"][0]["bytes"] for i in intervals) > end["bytes"]:
        fail("intervals acknowledge more than was verified: %r" % doc)


def case_interval_lines(sorvperf):
    out, _ = run(sorvperf, ["-t", "2", "--no-progress", *CLEAN])
    line = re.compile(r"^  \[ *(\d+\.\d\d)- *(\d+\.\d\d) s\]  fwd +\S+ \S+ +\S+ MiB/s +\S+ Mbit/s +(\d+) +(\d+) +\S+ ms")
    rows = [line.match(l) for l in out.splitlines()]
    rows = [m for m in rows if m]
    # The interval lines, then the summary over the whole run from 0.
    if len(rows) < 3 or rows[-1].group(1) != "0.00" or float(rows[-2].group(2)) > float(rows[-1].group(2)):
        fail("interval lines in %r" % out)
    if "clean: no loss, no delay" not in out or "hashes match" not in out:
        fail("text %r" % out)
    # The summary names the link too, below the interval lines.
    if not re.search(r"^  link +clean: no loss", out.split("- - -")[-1], re.M):
        fail("summary without the link in %r" % out)


def case_link_notes(sorvperf):
    cases = [
        ([], "clean: no loss, no delay"),
        (["--no-impairment"], "clean: no loss, no delay"),
        (["--loss", "1"], "emulated loss 1.00% each direction"),
        (["--lossy"], "emulated loss 2.00% delay 5.0 ms each direction (--lossy)"),
        (["--lossy", "--loss", "0"], "keeps its 5 ms delay"),
        (["--lossy", "--loss", "0", "--delay", "0"], "clean: no loss, no delay"),
    ]
    for args, note in cases:
        doc = document(sorvperf, ["--amount", "64k", *args])
        if note not in doc["start"]["impairment"]["note"]:
            fail("%r: note %r" % (args, doc["start"]["impairment"]))


def case_ping(sorvperf):
    doc = document(sorvperf, ["--ping", "-t", "1", *CLEAN])
    p = doc["end"]["ping"]
    if not doc["end"]["verified"] or p["count"] <= 0 or not 0 < p["median_us"] <= p["p99_us"] <= p["max_us"]:
        fail("ping %r" % doc["end"])
    if sum(i["ping"]["count"] for i in doc["intervals"]) != p["count"]:
        fail("interval counts %r" % doc["intervals"])


def case_ping_beside(sorvperf):
    # Bulk both ways with pings on a channel of their own in the same session:
    # the streams verify, every ping is echoed, and the intervals carry both.
    doc = document(sorvperf, ["--amount", "4M", "--both", "--ping-beside", *CLEAN])
    end = doc["end"]
    p = end["ping"]
    if not end["verified"] or len(end["directions"]) != 2 or p["count"] <= 0 or not doc["start"]["ping_beside"]:
        fail("ping beside %r" % end)
    if not all("ping" in i and i["directions"] for i in doc["intervals"]):
        fail("intervals %r" % doc["intervals"])


def case_progress(sorvperf):
    # Standard error is a pipe: a plain progress line once a second.
    _, err = run(sorvperf, ["-t", "2", *CLEAN])
    if not re.search(r"^sorvperf: .* \d+% done, [\d.]+ s left$", err, re.M):
        fail("progress %r" % err)


def case_idle(sorvperf):
    out, _ = run(sorvperf, ["--idle", "8", "-t", "1", "--json"])
    doc = json.loads(out)
    if doc["channels"] != 8 or doc["error"] != 0 or doc["seconds"] < 0.9 or doc["cpu_percent_of_one_core"] < 0:
        fail("idle %r" % doc)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def case_server_serves_until_interrupted(sorvperf):
    port = str(free_udp_port())
    server = subprocess.Popen([*LAUNCHER, sorvperf, "--server", "--port", port, *KEY], stderr=subprocess.PIPE)
    try:
        for args in (["--amount", "1M"], ["-R", "--amount", "1M"]):
            doc = document(sorvperf, ["--client", "127.0.0.1", "--port", port, *CLEAN, *KEY, *args])
            if not doc["end"]["verified"] or doc["mode"] != "udp-remote":
                fail("run %r: %r" % (args, doc))
        if server.poll() is not None:
            fail("the server ended after its runs")
        server.send_signal(signal.SIGINT)
        code = server.wait(timeout=BOUND_S)
    finally:
        if server.poll() is None:
            server.kill()
    err = server.stderr.read().decode()
    if code != 0 or err.count("run done") != 2:
        fail("server exit %d, stderr %r" % (code, err))


def case_interrupted(sorvperf):
    # An interrupt ends a 60 s run in either direction early, with a
    # verified summary of what moved until then.
    # The interrupt comes once a progress line shows that bytes have moved.
    for direction in ([], ["-R"]):
        run = subprocess.Popen([*LAUNCHER, sorvperf, "-t", "60", "--json", *CLEAN, *direction],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        bound = threading.Timer(BOUND_S, run.kill)
        bound.start()
        try:
            seen = b""
            for line in iter(run.stderr.readline, b""):
                seen += line
                if re.match(rb"sorvperf: [1-9]", line):
                    break
            run.send_signal(signal.SIGINT)
            out, err = run.communicate(timeout=BOUND_S)
            err = seen + err
        finally:
            bound.cancel()
            if run.poll() is None:
                run.kill()
        doc = json.loads(out.decode())
        if run.returncode != 0 or not doc["end"]["verified"] or doc["end"]["bytes"] <= 0:
            fail("%r: exit %d, %r, stderr %r" % (direction, run.returncode, doc, err.decode()))
        if doc["end"]["seconds"] >= 60:
            fail("%r: the interrupt did not end the run: %r" % (direction, doc["end"]))


CASES = {
    "one-way": lambda p: check_amount(p, ["--amount", "4M"], 1),
    "both-ways": lambda p: check_amount(p, ["--amount", "3M", "--both", "--channels", "2", "--ack-threshold", "4", "--loss", "0"], 2),
    "reverse": lambda p: check_amount(p, ["--amount", "2M", "-R", *CLEAN], 1),
    "udp": lambda p: check_amount(p, ["--amount", "2M", "--udp", "--payload", "1280", *KEY], 1),
    "timed-json": case_timed_json,
    "interval-lines": case_interval_lines,
    "link-notes": case_link_notes,
    "ping": case_ping,
    "ping-beside": case_ping_beside,
    "progress": case_progress,
    "idle": case_idle,
    "server": case_server_serves_until_interrupted,
    "interrupted": case_interrupted,
}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__)
        sys.exit(2)
    key_dir = tempfile.TemporaryDirectory()
    if os.environ.get("SORV_TOOLS_UNPROTECTED"):
        KEY.append("--insecure")
    else:
        path = os.path.join(key_dir.name, "key")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        KEY.extend(["--key-file", path])
    CASES[sys.argv[2]](sys.argv[1])
    print("OK: " + sys.argv[2])


if __name__ == "__main__":
    main()
