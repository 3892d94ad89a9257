#!/usr/bin/env python3
"""vexa shell on a terminal, driven as a person types: Tab completion of a
command and of a slot, the prompt with the current slot, Ctrl-C stopping a
stream without leaving, Ctrl-C dropping a typed line, Ctrl-D leaving."""
import os
import pty
import select
import sys
import time

vexa = sys.argv[1]
pid, fd = pty.fork()
if pid == 0:
    os.execv(vexa, [vexa, "shell"])


pending = b""


def read_until(text, seconds=10.0):
    """Waits for text in what the terminal showed since the last match."""
    global pending
    end = time.time() + seconds
    while time.time() < end and text.encode() not in pending:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                pending += os.read(fd, 4096)
            except OSError:
                break
    at = pending.find(text.encode())
    if at < 0:
        sys.exit("no %r in %r" % (text, pending.decode(errors="replace")))
    pending = pending[at + len(text):]
    # A person reads before typing; the shell has its terminal modes set by
    # then.
    time.sleep(0.3)


read_until("vexa> ")
# The terminal shows a completion as the rest of the word after the cursor.
os.write(fd, b"que\t")
read_until("ry ")
# Slots 12 and 13 both begin with 1: both are shown.
os.write(fd, b"1\t")
read_until("12  13")
os.write(fd, b"2 '>?<'\r")
read_until("slot 12, module ID 1 (power meter), frame >?<")
read_until("vexa[12]> ")
os.write(fd, b"stream 3 --seconds 60\r")
read_until("wavelength 155")
os.write(fd, b"\x03")
read_until("packets")
read_until("vexa[3]> ", 5)
os.write(fd, b"frobnicate\x03")
read_until("vexa[3]> ")
os.write(fd, b"\x04")
_, status = os.waitpid(pid, 0)
sys.exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else "exit status %d" % status)
