"""Daemon threads still inside a call of the module when the interpreter
exits, reading an archive through a file object or reporting a build's
progress: Python ends each as it takes the GIL back, and the process exits
with its own status and no complaint."""
import os
import subprocess
import sys

from conftest import build_bytes, pattern

SCRIPT = r"""
import sys, threading, time, orvik
data = open("G.DAT", "rb").read()

class Busy:
    def __init__(self):
        self.at = 0
    def seek(self, at, whence=0):
        self.at = at if whence == 0 else len(data) + at if whence == 2 else self.at + at
        return self.at
    def tell(self):
        return self.at
    def seekable(self):
        return True
    def readable(self):
        return True
    def read(self, n=-1):
        for _ in range(2000):
            pass
        b = data[self.at:self.at + n if n >= 0 else None]
        self.at += len(b)
        return b

def reader():
    with orvik.DatFile(Busy()) as d:
        while True:
            with d.open("BIG.BIN") as f:
                while f.read(1000):
                    pass

def builder(name):
    def progress(done, total):
        for _ in range(2000):
            pass
    while True:
        orvik.build(name, [("BIG.BIN", data)], progress=progress)

for _ in range(6):
    threading.Thread(target=reader, daemon=True).start()
for i in range(2):
    threading.Thread(target=builder, args=("B%d.DAT" % i,), daemon=True).start()
time.sleep(0.2)
sys.exit(3)
"""


def test_daemon_threads_in_calls_at_exit(work):
    (work / "G.DAT").write_bytes(build_bytes([("BIG.BIN", pattern(300000))]))
    (work / "exit.py").write_text(SCRIPT)
    runs = [subprocess.Popen([sys.executable, "exit.py"], stderr=subprocess.PIPE, env=os.environ)
            for _ in range(10)]
    ends = [(run.wait(timeout=60), run.stderr.read().decode(errors="replace")) for run in runs]
    for run in runs:
        run.stderr.close()
    assert ends == [(3, "")] * 10
