#!/bin/sh
# Starts Wine's server and its system processes for a test run, detached from
# the test's output. Otherwise a test program that starts them (the first
# one, or the first after a server ended) has them inherit its output
# pipes, and CTest sees that test last until they end: past any time limit.
# The server is made persistent so that it cannot end during the run; it
# ends 10 s after the last program. A server already running without that
# (one a program started by hand) is waited out first.
WINEDEBUG=-all
export WINEDEBUG
start() { wineserver -p10 </dev/null >/dev/null 2>&1; }
start || { wineserver -w && start; } || exit 1
wine cmd /c exit </dev/null >/dev/null 2>&1
