"""What the module reports, as a user reads it: the limit of entries said,
a real errno for a file that is no archive, and a change made that is
returned as made, the signal that came meanwhile raised after the call."""
import errno
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvik
from conftest import build_bytes


def test_more_entries_than_an_archive_holds_say_the_limit(tmp_path):
    path = tmp_path / "G.DAT"
    members = [("M%d" % i, b"") for i in range(32768)]
    with pytest.raises(ValueError, match=r"^can't pack 'M32767': an archive holds 32767 "
                                         r"entries at most$"):
        orvik.build(path, members)
    assert not path.exists()
    orvik.build(path, members[:32767])
    before = path.read_bytes()
    with pytest.raises(ValueError, match=r"^can't pack 'NEW': an archive holds 32767 "
                                         r"entries at most$"):
        orvik.update(path, [("M0", b"x"), ("NEW", b"y")])
    assert path.read_bytes() == before


@pytest.mark.parametrize("call", [
    lambda p: orvik.DatFile(p),
    lambda p: orvik.update(p, [("A", b"a")]),
    lambda p: orvik.delete(p, "A"),
    lambda p: orvik.replace(p, "A", b"a"),
    lambda p: orvik.build(p, [("A", b"a")]),
])
def test_a_fifo_as_the_archive_has_a_real_errno(tmp_path, call):
    path = tmp_path / "P.DAT"
    os.mkfifo(path)
    with pytest.raises(OSError) as raised:
        call(path)
    assert raised.value.errno == errno.EINVAL
    assert "Errno None" not in str(raised.value)
    assert str(path) in str(raised.value)


# The child: once told to go, it updates the archive while a thread sends
# SIGINT the moment another file stands at its path; the old archive's
# close, after the rename, is held by strace.
CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import orvik
    path, mode = sys.argv[1], sys.argv[2]
    hits = []
    if mode == "noted":
        signal.signal(signal.SIGINT, lambda s, f: hits.append(s))
    old = os.stat(path).st_ino
    sent = []
    def watch():
        while os.stat(path).st_ino == old:
            time.sleep(0.0005)
        sent.append(1)
        os.kill(os.getpid(), signal.SIGINT)
    print("ready", flush=True)
    sys.stdin.readline()
    threading.Thread(target=watch, daemon=True).start()
    try:
        result = orvik.update(path, [("A", b"new")])
        during = bool(sent)
        time.sleep(0.2)
        print("returned", result, during, hits, flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", bool(sent), flush=True)
""")


@pytest.mark.parametrize("mode,expected", [
    ("raised", "KeyboardInterrupt True"),
    ("noted", "returned True True [2]"),
])
def test_a_signal_after_the_rename_leaves_the_change_reported_as_made(tmp_path, mode, expected):
    if shutil.which("strace") is None:
        pytest.skip("strace is missing")
    path = tmp_path / "G.DAT"
    path.write_bytes(build_bytes([("A", b"old"), ("B", b"b" * 1000)]))
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(path), mode],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    tracer = subprocess.Popen(["strace", "-p", str(child.pid), "-o", os.devnull, "-e",
                               "trace=close", "-e", "inject=close:delay_enter=300000"],
                              stderr=subprocess.PIPE, text=True)
    try:
        assert "attached" in tracer.stderr.readline()
        child.stdin.write("go\n")
        child.stdin.flush()
        out, _ = child.communicate(timeout=60)
    finally:
        tracer.terminate()
        tracer.wait()
    assert out == expected + "\n"
    assert path.read_bytes() == build_bytes([("A", b"new"), ("B", b"b" * 1000)])
    assert sorted(os.listdir(tmp_path)) == ["G.DAT"]
