#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and answers its password prompt.

    pty_prompt.py type:<password> | signal:<number>  PROGRAM ARGS...

Waits (at most 60 s) for "password for" in its output and for the terminal's echo to be
switched off, then types the password and a line feed, or sends the signal. Prints one
JSON line: {"echo_before", "echo_during", "echo_after" (the terminal's ECHO flag before the
start, at the prompt and after the program ended), "status" (its exit status, or minus
the signal), "output" (everything it wrote)}.
"""
import json
import os
import select
import subprocess
import sys
import termios
import time

mode, argv = sys.argv[1], sys.argv[2:]
master, slave = os.openpty()


def echo():
    return bool(termios.tcgetattr(slave)[3] & termios.ECHO)


result = {"echo_before": echo()}
child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
output = b""


def read_some(timeout):
    global output
    ready, _, _ = select.select([master], [], [], timeout)
    if ready:
        try:
            output += os.read(master, 65536)
        except OSError:
            pass


deadline = time.monotonic() + 60
while b"password for" not in output and time.monotonic() < deadline and child.poll() is None:
    read_some(0.05)
while echo() and time.monotonic() < deadline and child.poll() is None:
    read_some(0.01)
result["echo_during"] = echo()
kind, _, value = mode.partition(":")
if kind == "type":
    os.write(master, value.encode() + b"\n")
else:
    child.send_signal(int(value))
while child.poll() is None and time.monotonic() < deadline:
    read_some(0.05)
if child.poll() is None:
    child.kill()
child.wait()
read_some(0)
result["echo_after"] = echo()
result["status"] = child.returncode
result["output"] = output.decode("utf-8", "replace")
print(json.dumps(result))
