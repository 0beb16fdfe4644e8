#!/bin/sh
# Starts Wine's server and its system processes for a test run, detached from
# the test's output. Otherwise the first test program to run starts them,
# they inherit its output pipes, and CTest sees that test last until they
# end: for the whole run, past any time limit.
# The server stays up while tests follow each other and ends 30 s after the
# last one.
set -e
WINEDEBUG=-all
export WINEDEBUG
# A server already running (an earlier run's) refuses a second one; it serves.
wineserver -p30 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1
