#!/usr/bin/env python3
"""The table of run-matrix.sh: medians per profile and scenario from its raw lines."""
import collections
import re
import statistics
import sys

runs = collections.defaultdict(list)
order = []
for text in open(sys.argv[1]):
    m = re.match(r"profile=(\S+) scen=(\S+) run=\d+ (.*)", text)
    if not m:
        continue
    if m.group(1) not in order:
        order.append(m.group(1))
    runs[(m.group(1), m.group(2))].append(dict(re.findall(r"(\w+)=([0-9.]+)", m.group(3))))


def med(rows, key, fmt="%.1f"):
    v = [float(r[key]) for r in rows if key in r]
    return fmt % statistics.median(v) if v else "-"


def sorv_cell(rows):
    if not rows:
        return "-"
    sent = sum(float(r.get("sent", 0)) for r in rows)
    resent = sum(float(r.get("resent", 0)) for r in rows)
    share = "%.1f%%" % (100 * resent / sent) if sent else "-"
    bad = "" if all(r.get("verified") == "1" for r in rows) else " UNVERIFIED"
    return "%s (%s after 2 s; srtt %s ms, median %s; %s resent)%s" % (
        med(rows, "MBps"), med(rows, "after2"), med(rows, "srtt_ms", "%.0f"), med(rows, "srtt_med_ms", "%.0f"),
        share, bad)


scens = ["sorv_design", "sorv_model", "bbr", "cubic", "enet", "udt"]
names = ["Sorv design", "Sorv model", "TCP bbr", "TCP cubic", "ENet", "UDT"]
present = [s for s in scens if any((p, s) in runs for p in order)]
print("| path (RTT ms / Mbit/s / loss %%) | %s | create ms (design, model) | load |" %
      " | ".join(names[scens.index(s)] for s in present))
print("|---" * (len(present) + 3) + "|")
for p in order:
    rtt, mbit, loss = p.split(":")
    cells = []
    for s in present:
        rows = runs.get((p, s), [])
        cells.append(sorv_cell(rows) if s.startswith("sorv") else med(rows, "MBps"))
    creates = ", ".join(med(runs.get((p, s), []), "create_ms", "%.0f") for s in ("sorv_design", "sorv_model"))
    loads = [float(r["load"]) for s in present for r in runs.get((p, s), []) if "load" in r]
    print("| %s / %s / %s | %s | %s | %.1f |" % (rtt, mbit, loss, " | ".join(cells), creates,
                                               statistics.median(loads) if loads else 0))
