#!/usr/bin/env python3
"""Runs a command and reports its exit tail: the time from the last byte it
wrote on standard output to its exit, in milliseconds, on standard error as
"exit_tail_ms N" (its standard output is copied to ours).
Usage: exit_tail.py COMMAND [ARG...]"""
import os, subprocess, sys, time

p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
last = time.monotonic()
fd = p.stdout.fileno()
while True:
    chunk = os.read(fd, 65536)
    if not chunk:
        break
    last = time.monotonic()
    sys.stdout.buffer.write(chunk)
status = p.wait()
end = time.monotonic()
sys.stdout.flush()
sys.stderr.write("exit_tail_ms %.1f\n" % ((end - last) * 1000))
sys.exit(status)
