#!/usr/bin/env python3
"""The tables of run-matrix.sh: medians per profile and scenario from its raw lines.

Several raw files (say one per profile, each run on its own) merge into one table, profiles in
the order they first appear. The first table has a column per transport: Sorv's scenarios
(sorv_MODE, or sorv_MODE_sbBYTES with a send-buffer limit) and the peers. When there are
both-ways runs (a scenario ending in _both) a second table sets each direction beside the
one-way figure of the same scenario and profile.

usage: matrix_table.py RAW [RAW ...]
"""
import collections
import re
import statistics
import sys

PEERS = [("bbr", "TCP bbr"), ("cubic", "TCP cubic"), ("enet", "ENet"), ("udt", "UDT")]
MODE_ORDER = ["design", "model"]


def read_runs(paths):
    runs = collections.defaultdict(list)
    order = []
    for path in paths:
        with open(path) as f:
            for text in f:
                m = re.match(r"profile=(\S+) scen=(\S+) run=\d+ (.*)", text)
                if not m:
                    continue
                if m.group(1) not in order:
                    order.append(m.group(1))
                runs[(m.group(1), m.group(2))].append(dict(re.findall(r"(\w+)=([0-9.]+)", m.group(3))))
    return runs, order


def median(rows, key):
    v = [float(r[key]) for r in rows if key in r]
    return statistics.median(v) if v else None


def med(rows, key, fmt="%.1f"):
    v = median(rows, key)
    return "-" if v is None else fmt % v


def resent_share(rows, prefix=""):
    sent = sum(float(r.get(prefix + "sent", 0)) for r in rows)
    resent = sum(float(r.get(prefix + "resent", 0)) for r in rows)
    return "%.1f%%" % (100 * resent / sent) if sent else "-"


def verified_mark(rows):
    return "" if all(r.get("verified") == "1" for r in rows) else " UNVERIFIED"


def sorv_cell(rows):
    if not rows:
        return "-"
    return "%s (%s after 2 s; srtt %s ms, median %s; %s resent)%s" % (
        med(rows, "MBps"), med(rows, "after2"), med(rows, "srtt_ms", "%.0f"), med(rows, "srtt_med_ms", "%.0f"),
        resent_share(rows), verified_mark(rows))


def sorv_scen_key(scen):
    """Sorts Sorv's scenarios: design before model, the default limit before others."""
    m = re.match(r"sorv_([a-z]+)(?:_sb(\d+))?$", scen)
    mode, limit = m.group(1), m.group(2)
    return (MODE_ORDER.index(mode) if mode in MODE_ORDER else len(MODE_ORDER), mode, limit is not None, limit or "")


def sorv_name(scen):
    m = re.match(r"sorv_([a-z]+)(?:_sb(\d+))?$", scen)
    return "Sorv %s" % m.group(1) + (", send-buffer %s" % m.group(2) if m.group(2) else "")


def path_label(profile):
    if profile == "lo":
        return "loopback, no emulation"
    return " / ".join(profile.split(":"))


def load_median(runs, profile):
    loads = [float(r["load"]) for (p, _), rows in runs.items() if p == profile for r in rows if "load" in r]
    return statistics.median(loads) if loads else 0


def one_way_table(runs, order):
    scens = {s for (_, s) in runs}
    sorvs = sorted((s for s in scens if re.match(r"sorv_[a-z]+(_sb\d+)?$", s)), key=sorv_scen_key)
    peers = [(s, n) for s, n in PEERS if s in scens]
    columns = [(s, sorv_name(s)) for s in sorvs] + peers
    lines = ["| path (RTT ms / Mbit/s / loss %%) | %s | create ms (%s) | load |" % (
        " | ".join(n for _, n in columns), ", ".join(s[len("sorv_"):] for s in sorvs)),
        "|---" * (len(columns) + 3) + "|"]
    for p in order:
        if not any((p, s) in runs for s, _ in columns):
            continue
        cells = [sorv_cell(runs.get((p, s), [])) if s.startswith("sorv") else med(runs.get((p, s), []), "MBps")
                 for s, _ in columns]
        creates = ", ".join(med(runs.get((p, s), []), "create_ms", "%.0f") for s in sorvs)
        lines.append("| %s | %s | %s | %.1f |" % (path_label(p), " | ".join(cells), creates, load_median(runs, p)))
    return lines


def ratio(part, whole):
    return "%.2fx" % (part / whole) if part is not None and whole else "-"


def both_ways_row(p, scen, one, both):
    one_mb = median(one, "MBps")
    fwd, rev = median(both, "MBps"), median(both, "rMBps")
    return "| %s | %s | %s (srtt %s) | %s (srtt %s) | %s (srtt %s) | %s | %s | %s, %s%s |" % (
        path_label(p), sorv_name(scen), med(one, "MBps"), med(one, "srtt_med_ms", "%.0f"),
        med(both, "MBps"), med(both, "srtt_med_ms", "%.0f"), med(both, "rMBps"), med(both, "rsrtt_med_ms", "%.0f"),
        ratio(fwd, one_mb), ratio(rev, one_mb), resent_share(both), resent_share(both, "r"), verified_mark(both))


def both_ways_table(runs, order):
    boths = sorted({s[:-len("_both")] for (_, s) in runs if s.endswith("_both")}, key=sorv_scen_key)
    if not boths:
        return []
    lines = ["| path (RTT ms / Mbit/s / loss %) | Sorv | one way MB/s (srtt ms) | both ways: forward | reverse"
             " | forward / one way | reverse / one way | resent (forward, reverse) |",
             "|---" * 8 + "|"]
    for p in order:
        for scen in boths:
            both = runs.get((p, scen + "_both"), [])
            if both:
                lines.append(both_ways_row(p, scen, runs.get((p, scen), []), both))
    return lines


def main():
    runs, order = read_runs(sys.argv[1:])
    lines = one_way_table(runs, order)
    both = both_ways_table(runs, order)
    if both:
        lines += ["", "Both directions at once (srtt: the median of the interval lines after 2 s):", ""] + both
    print("\n".join(lines))


if __name__ == "__main__":
    main()
