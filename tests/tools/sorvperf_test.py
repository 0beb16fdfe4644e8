#!/usr/bin/env python3
"""sorvperf --json: one parsable line whose byte count matches the amount.

usage: sorvperf_test.py SORVPERF CASE
"""
import json
import subprocess
import sys

# name: (arguments, directions)
CASES = {
    "one-way": (["--amount", "4M"], 1),
    "both-ways": (["--amount", "3M", "--both", "--channels", "2", "--ack-threshold", "4", "--loss", "0"], 2),
    "udp": (["--amount", "2M", "--udp", "--payload", "1280"], 1),
}
BOUND_S = 120


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def parse_amount(text):
    return int(text[:-1]) << 20 if text.endswith("M") else int(text)


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__)
        sys.exit(2)
    args, directions = CASES[sys.argv[2]]
    run = subprocess.run([sys.argv[1], "--json", *args], capture_output=True, timeout=BOUND_S)
    lines = run.stdout.decode().splitlines()
    if run.returncode != 0 or len(lines) != 1:
        fail("exit %d, stdout %r, stderr %r" % (run.returncode, lines, run.stderr.decode()))
    result = json.loads(lines[0])
    amount = parse_amount(args[args.index("--amount") + 1])
    if result["amount"] != amount or result["bytes"] != amount * directions or not result["verified"]:
        fail("result %r" % result)
    if result["seconds"] <= 0 or result["data_packets"] < 0:
        fail("figures %r" % result)
    print("OK: %s" % lines[0])


if __name__ == "__main__":
    main()
