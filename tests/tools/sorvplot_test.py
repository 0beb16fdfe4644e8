#!/usr/bin/env python3
"""sorvplot on a short sorvperf run: the PNG and the SVG are written and
carry the four panels' series, one line per direction, one point per
interval, with the figures of the run's JSON; and sorvperf --plot makes the
same file itself. Skipped (exit 77) when matplotlib is not installed.

usage: sorvplot_test.py SORVPERF SORVPLOT
"""
import html
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77
BOUND_S = 120
PANELS = ["rate", "cwnd", "srtt", "retransmits"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def has_matplotlib():
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run([python, "-c", "import matplotlib"],
                                                     capture_output=True).returncode == 0:
            return True
    return False


def run(args):
    done = subprocess.run(args, capture_output=True, timeout=BOUND_S)
    if done.returncode != 0:
        fail("%r: exit %d: %s" % (args, done.returncode, done.stderr.decode()))
    return done.stdout.decode()


def png_text(path):
    """The PNG's tEXt and zTXt chunks."""
    data, chunks, at = open(path, "rb").read(), {}, 8
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is not a PNG" % path)
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind in (b"tEXt", b"zTXt"):
            key, _, value = body.partition(b"\0")
            if kind == b"zTXt":
                value = zlib.decompress(value[1:])
            chunks[key.decode("latin-1")] = value.decode("latin-1")
        at += 12 + length
    return chunks


def svg_description(path):
    text = open(path, encoding="utf-8").read()
    m = re.search(r"<dc:description>(.*?)</dc:description>", text, re.S)
    if not text.lstrip().startswith(("<?xml", "<svg")) or not m:
        fail("%s: no SVG with a description" % path)
    return html.unescape(m.group(1))


def check_series(kept, doc, what):
    data = json.loads(kept)
    if data["panels"] != PANELS:
        fail("%s: panels %r" % (what, data["panels"]))
    intervals = [i for i in doc["intervals"] if i.get("directions")]
    for panel in PANELS:
        lines = data["series"][panel]
        if sorted(lines) != ["forward", "reverse"]:
            fail("%s: lines of %s: %r" % (what, panel, sorted(lines)))
        for direction, points in lines.items():
            if len(points) != len(intervals):
                fail("%s: %s %s has %d points for %d intervals" % (what, panel, direction, len(points), len(intervals)))
    # The figures drawn are the document's: the first interval's forward rate and window.
    first = next(d for d in intervals[0]["directions"] if d["direction"] == "forward")
    start, end, rate = data["series"]["rate"]["forward"][0]
    if abs(rate - first["bits_per_second"] / 1e6) > 1e-6 or (start, end) != (intervals[0]["start"], intervals[0]["end"]):
        fail("%s: rate %r, interval %r" % (what, (start, end, rate), intervals[0]))
    if data["series"]["cwnd"]["forward"][0][2] != first["cwnd_packets"]:
        fail("%s: cwnd %r, interval %r" % (what, data["series"]["cwnd"]["forward"][0], first))


def main():
    if len(sys.argv) != 3:
        fail(__doc__)
    if not has_matplotlib():
        print("SKIP: matplotlib is not installed (Debian package python3-matplotlib)")
        sys.exit(SKIP)
    sorvperf, sorvplot = sys.argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        run_json = os.path.join(tmp, "run.json")
        out = run([sorvperf, "--both", "-t", "2", "--no-impairment", "--json", "--no-progress"])
        open(run_json, "w").write(out)
        doc = json.loads(out)
        png, svg = os.path.join(tmp, "run.png"), os.path.join(tmp, "run.svg")
        run([sys.executable, sorvplot, run_json, "-o", png])
        check_series(png_text(png).get("sorvplot", "{}"), doc, "png")
        run([sys.executable, sorvplot, run_json, "-o", svg])
        check_series(svg_description(svg), doc, "svg")
        # sorvperf --plot: the text summary as usual, and the plot of the run.
        plotted = os.path.join(tmp, "perf.png")
        env_run = subprocess.run([sorvperf, "-t", "1", "--both", "--no-impairment", "--no-progress", "--plot", plotted],
                                 capture_output=True, timeout=BOUND_S, env=dict(os.environ, SORVPLOT=sorvplot))
        if env_run.returncode != 0 or "verified" not in env_run.stdout.decode():
            fail("--plot: exit %d: %s" % (env_run.returncode, env_run.stderr.decode()))
        if "sorvplot" not in png_text(plotted) or os.path.exists(plotted + ".run.json"):
            fail("--plot: no plot, or the run's document left behind: %r" % os.listdir(tmp))
    print("plots written with the run's series")


if __name__ == "__main__":
    main()
