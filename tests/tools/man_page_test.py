#!/usr/bin/env python3
"""The manual pages made from the tools' --help: every option the help
prints is an entry of the page, and groff renders the page without a
warning (skipped, exit 77, when groff is not installed).

usage: man_page_test.py TOOL PAGE
"""
import re
import shutil
import subprocess
import sys

SKIP = 77


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    tool, page = sys.argv[1:3]
    if not shutil.which("groff"):
        print("SKIP: groff is not installed")
        sys.exit(SKIP)
    help_text = subprocess.run([tool, "--help"], capture_output=True, timeout=60).stdout.decode()
    options = re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", help_text, re.M)
    done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-c", "-P-b", "-P-u", page], capture_output=True,
                          timeout=60, env={"LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"})
    if done.returncode != 0 or done.stderr:
        fail("groff: exit %d: %s" % (done.returncode, done.stderr.decode()))
    text = done.stdout.decode().replace("\u2010", "-").replace("\u2212", "-")
    missing = [o for o in options if not re.search(r"^\s+(?:-\w, )?%s\b" % re.escape(o), text, re.M)]
    if len(options) < 5 or missing:
        fail("options of --help missing from the page: %r (of %d)" % (missing, len(options)))
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"):
        if not re.search(r"^%s$" % section, text, re.M):
            fail("no %s section" % section)
    print("%d options, all in the page" % len(options))


if __name__ == "__main__":
    main()
