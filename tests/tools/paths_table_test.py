#!/usr/bin/env python3
"""The path matrix's figures and tables (bench/paths): sorvperf_figures.py reads a real
sorvperf JSON document, one way and both ways, and turns an unreadable one into a failed run;
matrix_table.py merges raw lines from several files into medians (not means), sums the resent
share over the runs, marks a scenario with a failed run, orders Sorv's columns and sets each
direction of a both-ways run beside the one-way median of the same scenario.

usage: paths_table_test.py SORVPERF PATHS_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile

BOUND_S = 120


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=BOUND_S)
    if done.returncode != 0:
        fail("%r: exit %d: %s" % (args, done.returncode, done.stderr))
    return done.stdout


def words(text):
    return dict(re.findall(r"(\w+)=(\S+)", text))


def check_figures(sorvperf, figures, tmp):
    """Each case: sorvperf options, the direction prefixes expected."""
    for options, prefixes in ((["-n", "4M"], [""]), (["-n", "4M", "--both"], ["", "r"])):
        path = os.path.join(tmp, "run.json")
        with open(path, "w") as f:
            f.write(run([sorvperf, "--json", "--no-progress"] + options))
        end = json.load(open(path))["end"]
        got = words(run([sys.executable, figures, path]))
        if got.get("verified") != "1":
            fail("%s: not verified: %r" % (options, got))
        for index, prefix in enumerate(["", "r"]):
            keys = [prefix + k for k in ("MBps", "after2", "srtt_ms", "srtt_med_ms", "sent", "resent")]
            if prefix not in prefixes:
                if any(k in got for k in keys):
                    fail("%s: a direction that did not run: %r" % (options, got))
                continue
            d = end["directions"][index]
            want = "%.2f" % (d["bytes"] / 1e6 / d["seconds"])
            if got.get(prefix + "MBps") != want or got.get(prefix + "sent") != str(d["data_packets"]):
                fail("%s: direction %d: %r, want MBps=%s sent=%d" % (options, index, got, want, d["data_packets"]))
    for broken in ("", "{}", '{"end": {"directions": []}}'):
        path = os.path.join(tmp, "broken.json")
        with open(path, "w") as f:
            f.write(broken)
        if words(run([sys.executable, figures, path])) != {"MBps": "0", "verified": "0"}:
            fail("a broken document %r does not read as a failed run" % broken)


RAW_A = """\
profile=50:100:0 scen=sorv_model run=1 load=2.0 MBps=10.00 after2=11 srtt_ms=55 srtt_med_ms=54 sent=1000 resent=0 create_ms=51 verified=1
profile=50:100:0 scen=sorv_model run=2 load=4.0 MBps=11.00 after2=11 srtt_ms=55 srtt_med_ms=56 sent=1000 resent=30 create_ms=52 verified=1
profile=50:100:0 scen=sorv_model run=3 load=6.0 MBps=2.00 after2=2 srtt_ms=99 srtt_med_ms=90 sent=2000 resent=0 create_ms=60 verified=1
profile=50:100:0 scen=sorv_design_sb0 run=1 load=2.0 MBps=8.00 after2=8 srtt_ms=60 srtt_med_ms=60 sent=100 resent=1 create_ms=50 verified=1
profile=50:100:0 scen=sorv_design run=1 load=2.0 MBps=5.00 after2=5 srtt_ms=60 srtt_med_ms=60 sent=100 resent=1 create_ms=50 verified=0
profile=50:100:0 scen=bbr run=1 load=2.0 MBps=11.80
profile=50:100:0 scen=bbr run=2 load=2.0 MBps=11.60
a line that is not a run
"""
RAW_B = """\
profile=lo scen=sorv_model run=1 load=1.0 MBps=200.00 after2=200 srtt_ms=1 srtt_med_ms=1 sent=1000 resent=0 create_ms=1 verified=1
profile=lo scen=sorv_model_both run=1 load=1.0 MBps=150.00 after2=150 srtt_ms=2 srtt_med_ms=2 sent=1000 resent=10 rMBps=90 rafter2=90 rsrtt_ms=3 rsrtt_med_ms=3 rsent=1000 rresent=0 create_ms=1 verified=1
profile=50:100:0 scen=sorv_model_both run=1 load=1.0 MBps=9.00 after2=9 srtt_ms=2 srtt_med_ms=70 sent=1000 resent=0 rMBps=4.00 rafter2=4 rsrtt_ms=3 rsrtt_med_ms=80 rsent=1000 rresent=0 create_ms=1 verified=1
"""


def row(table, *starts):
    found = [line for line in table.splitlines() if all(s in line for s in starts)]
    if len(found) != 1:
        fail("want one row with %r, found %r in\n%s" % (starts, found, table))
    return [c.strip() for c in found[0].strip("|").split("|")]


def check_table(table_script, tmp):
    paths = []
    for name, text in (("a.raw", RAW_A), ("b.raw", RAW_B)):
        paths.append(os.path.join(tmp, name))
        with open(paths[-1], "w") as f:
            f.write(text)
    table = run([sys.executable, table_script] + paths)
    header = row(table, "path (RTT", "TCP bbr")
    want_header = ["Sorv design", "Sorv design, send-buffer 0", "Sorv model", "TCP bbr"]
    if header[1:5] != want_header or header[5] != "create ms (design, design_sb0, model)":
        fail("columns %r, want %r" % (header, want_header))
    lines = table.splitlines()
    if lines.index(next(l for l in lines if l.startswith("| 50 / 100 / 0"))) > \
            lines.index(next(l for l in lines if l.startswith("| loopback"))):
        fail("profiles out of the order they first appear in:\n" + table)
    cells = row(table, "| 50 / 100 / 0 |", "after 2 s")
    # (cell, text it must hold): medians of three, the resent share of all runs, a failed run marked.
    for index, want in ((3, "10.0 (11.0 after 2 s; srtt 55 ms, median 56; 0.8% resent)"),
                        (1, "UNVERIFIED"), (2, "8.0 ("), (4, "11.7"), (5, "50, 50, 52"), (6, "2.0")):
        if want not in cells[index]:
            fail("cell %d %r lacks %r" % (index, cells[index], want))
    # (row, forward / one way, reverse / one way): against the one-way median of the same profile.
    for start, fwd, rev in (("| loopback", "0.75x", "0.45x"), ("| 50 / 100 / 0 |", "0.90x", "0.40x")):
        cells = row(table, start, "Sorv model |", "x |")
        if cells[5:7] != [fwd, rev]:
            fail("%s: ratios %r, want %r" % (start, cells[5:7], [fwd, rev]))


def main():
    sorvperf, paths_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        check_figures(sorvperf, os.path.join(paths_dir, "sorvperf_figures.py"), tmp)
        check_table(os.path.join(paths_dir, "matrix_table.py"), tmp)
    print("ok")


if __name__ == "__main__":
    main()
