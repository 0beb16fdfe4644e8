#!/usr/bin/env python3
"""Fails when src/ breaks its layering or reads a clock where it must not.

Folders layer one way:

    core < wire < control < channel < send, recv < entry

A file may include headers of its own folder and of folders below it;
send and recv, side by side, do not include each other. Only the entries
(entry/, the sender thread, the write and read calls, which are the
exported calls that transmit or wait) read the monotonic clock; no file
reads the wall clock.

    tools/check-layering.py [SRC_DIR]
"""
import pathlib
import re
import sys

RANK = {"core": 0, "wire": 1, "control": 2, "channel": 3, "send": 4, "recv": 4, "entry": 5}
CLOCK_READERS = {"entry", "core/platform.h", "core/platform.cpp", "send/sender_thread.cpp", "send/write_path.cpp", "recv/read.cpp"}
WALL_CLOCK = re.compile(r"CLOCK_REALTIME|gettimeofday|GetSystemTime|system_clock|\btime\(|\bwall_now\b")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)
CLOCK_CALL = re.compile(r"\bmono_now_us\(\)")


def reads_clock_allowed(rel: str) -> bool:
    return rel.split("/")[0] in CLOCK_READERS or rel in CLOCK_READERS


def problems(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src).as_posix()
        folder = rel.split("/")[0]
        if folder not in RANK:
            yield f"{rel}: folder {folder} has no place in the layering"
            continue
        text = path.read_text()
        for target in INCLUDE.findall(text):
            if target not in RANK or target == folder:
                continue
            if RANK[target] >= RANK[folder]:
                yield f"{rel}: includes {target}/, which is not below {folder}/"
        if WALL_CLOCK.search(text):
            yield f"{rel}: reads the wall clock"
        if CLOCK_CALL.search(text) and not reads_clock_allowed(rel):
            yield f"{rel}: reads the clock, which only the entries do"


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    found = list(problems(src))
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
