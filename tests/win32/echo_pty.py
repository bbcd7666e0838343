#!/usr/bin/env python3
"""A far end for the Windows port tests: a pseudo-terminal whose every byte
is sent straight back, published as a COM port link (e.g. a Wine prefix's
dosdevices/com9). Prints "ready" once the link exists; ends, removing the
link, when its standard input closes."""
import os
import pty
import select
import sys
import tty

link = sys.argv[1]
master, slave = pty.openpty()
tty.setraw(slave)
if os.path.lexists(link):
    os.unlink(link)
os.symlink(os.ttyname(slave), link)
print("ready", flush=True)
try:
    while True:
        ready, _, _ = select.select([master, sys.stdin], [], [])
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 4096):
            break
        if master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                continue
            while data:
                data = data[os.write(master, data):]
finally:
    os.unlink(link)
