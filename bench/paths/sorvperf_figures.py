#!/usr/bin/env python3
"""The figures of one `sorvperf --json` run as key=value words, for run-matrix.sh's raw lines.

MBps is 10^6 bytes a second over the run, after2 the same over the interval lines that start at
2 s or later, srtt_ms the sender's smoothed round trip at the end and srtt_med_ms the median of
its interval figures after 2 s, sent and resent data packets, create_ms the client's creation,
verified 1 when every stream arrived whole. A run in both directions adds the reverse
direction's figures with an `r` in front (rMBps, rafter2, ...). A document that cannot be read
gives `MBps=0 verified=0`, so a failed run shows as one.

usage: sorvperf_figures.py FILE.json
"""
import json
import sys

AFTER_S = 2.0


def direction_words(end_dir, late, prefix):
    """The words of one direction: its end figures and its interval lines after AFTER_S."""
    late_bytes = sum(x["bytes"] for x in late)
    late_s = sum(x["seconds"] for x in late)
    srtts = sorted(x["srtt_us"] for x in late if x["srtt_us"])
    srtt_med_ms = srtts[len(srtts) // 2] / 1000 if srtts else 0
    figures = [("MBps", "%.2f" % (end_dir["bytes"] / 1e6 / end_dir["seconds"])),
               ("after2", "%.2f" % (late_bytes / 1e6 / late_s if late_s else 0)),
               ("srtt_ms", "%.1f" % (end_dir["srtt_us"] / 1000)),
               ("srtt_med_ms", "%.1f" % srtt_med_ms),
               ("sent", "%d" % end_dir["data_packets"]),
               ("resent", "%d" % end_dir["retransmits"])]
    return ["%s%s=%s" % (prefix, k, v) for k, v in figures]


def words(doc):
    end = doc["end"]
    words_out = []
    for index, end_dir in enumerate(end["directions"][:2]):
        late = [i["directions"][index] for i in doc["intervals"]
                if i["start"] >= AFTER_S and len(i["directions"]) > index]
        words_out += direction_words(end_dir, late, "r" if index else "")
    words_out.append("create_ms=%s" % end.get("create_ms", 0))
    words_out.append("verified=%d" % (1 if end["verified"] else 0))
    return " ".join(words_out)


def main():
    try:
        with open(sys.argv[1]) as f:
            line = words(json.load(f))
    except (OSError, ValueError, KeyError, IndexError, TypeError, ZeroDivisionError):
        line = "MBps=0 verified=0"
    print(line)


if __name__ == "__main__":
    main()
