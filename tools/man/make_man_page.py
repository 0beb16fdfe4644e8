#!/usr/bin/env python3
"""Makes a tool's manual page from its --help text and a page template, so
the page's synopsis and options are the program's own and cannot drift
from what --help prints.

usage: make_man_page.py TOOL TEMPLATE OUT [LAUNCHER...]

The template is roff with two lines replaced: @SYNOPSIS@ by the usage
forms, @OPTIONS@ by one entry per option line of the help. @VERSION@ in
the template becomes the project version given in SORV_VERSION.
"""
import os
import re
import subprocess
import sys


def roff(text):
    """Text safe on a roff line: backslashes and hyphens escaped, no
    leading control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def parse_help(text):
    """(forms, options): forms are (form, what) pairs, options (names, help)."""
    forms, options, in_options = [], [], False
    for line in text.splitlines():
        if line.strip() == "options:":
            in_options = True
            continue
        if not in_options:
            m = re.match(r"^(?:usage:|\s+)\s*(\S+)\s+(.*?)(?:\s{2,}(.*))?$", line)
            if m:
                forms.append((m.group(2), m.group(3) or ""))
            continue
        m = re.match(r"^\s+(-\S.*?)\s{2,}(.*)$", line)
        if m:
            options.append((m.group(1), m.group(2)))
        elif line.strip() and options:
            options[-1] = (options[-1][0], options[-1][1] + " " + line.strip())
    return forms, options


def option_tag(names_and_value):
    """"-l, --listen PORT" -> bold names, italic value."""
    parts = [p.strip() for p in names_and_value.split(",")]
    last_name, _, value = parts[-1].partition(" ")
    names = parts[:-1] + [last_name]
    tag = ", ".join("\\fB%s\\fR" % roff(n) for n in names)
    return tag + (" \\fI%s\\fR" % roff(value) if value else "")


def synopsis(name, forms):
    lines = []
    for form, what in forms:
        lines += [".TP", "\\fB%s\\fR %s" % (roff(name), roff(form)), roff(what) if what else ".br"]
    return "\n".join(lines)


def options_section(options):
    lines = []
    for names_and_value, text in options:
        lines += [".TP", option_tag(names_and_value), roff(text)]
    return "\n".join(lines)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    tool, template, out = sys.argv[1:4]
    launcher = sys.argv[4:]
    done = subprocess.run([*launcher, tool, "--help"], capture_output=True, timeout=60)
    if done.returncode != 0:
        sys.exit("make_man_page: %s --help: exit %d" % (tool, done.returncode))
    forms, options = parse_help(done.stdout.decode().replace("\r\n", "\n"))
    if not forms or not options:
        sys.exit("make_man_page: %s --help: no usage or no options found" % tool)
    name = os.path.splitext(os.path.basename(tool))[0]
    page = open(template, encoding="utf-8").read()
    page = page.replace("@SYNOPSIS@", synopsis(name, forms)).replace("@OPTIONS@", options_section(options))
    page = page.replace("@VERSION@", os.environ.get("SORV_VERSION", ""))
    with open(out, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
