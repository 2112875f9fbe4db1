"""A call that waits for another process's lock on the archive: a signal whose
handler raises (Ctrl-C's KeyboardInterrupt) ends the wait at once, with
nothing opened, created or changed; one whose handler returns lets it go on.

The waiting call runs in a child interpreter of its own, so that a signal
that came late cannot end the test run. It tells on its standard output
when it is about to call, and then what came of the call."""
import fcntl
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import build_bytes

ARCHIVE = build_bytes([("A.TXT", b"alpha"), ("B.BIN", b"\x00\x01\x02")])

# The calls that wait for the lock, as the child makes them.
CALLS = {
    "DatFile": "orvik.DatFile('G.DAT')",
    "build": "orvik.build('G.DAT', [('N.TXT', b'new')])",
    "update": "orvik.update('G.DAT', [('A.TXT', b'changed')])",
    "delete": "orvik.delete('G.DAT', ['A.TXT'])",
    "replace": "orvik.replace('G.DAT', 'A.TXT', b'ALPHA')",
}

CHILD = textwrap.dedent("""
    import json, os, signal, sys, time
    import orvik

    def raise_lookup(signum, frame):
        raise LookupError("given up")

    handler = sys.argv[2]
    if handler == "noop":
        signal.signal(signal.SIGUSR1, lambda signum, frame: None)
    elif handler == "raise":
        signal.signal(signal.SIGUSR1, raise_lookup)
    # Not eval(): a KeyboardInterrupt raised inside it would make this
    # interpreter end by SIGINT at exit, even when caught.
    call = eval("lambda: " + sys.argv[1])
    before = sorted(os.listdir("/proc/self/fd"))
    print("calling", flush=True)
    outcome = "returned"
    try:
        result = call()
        if isinstance(result, orvik.DatFile):
            outcome = "returned " + ",".join(result.namelist())
            result.close()
    except BaseException as e:
        outcome = type(e).__name__
    ended = time.monotonic()
    after = sorted(os.listdir("/proc/self/fd"))
    print(json.dumps({"outcome": outcome, "ended": ended, "fds": [before, after]}), flush=True)
""")


def waiting_on_lock(pid):
    """True once process `pid` waits in /proc/locks for a lock another holds."""
    with open("/proc/locks") as f:
        return any("->" in line and line.split()[5] == str(pid) for line in f)


def start_child(work, call, handler="default"):
    child = subprocess.Popen([sys.executable, "-c", CHILD, call, handler], cwd=work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "calling\n"
    deadline = time.monotonic() + 10
    while not waiting_on_lock(child.pid):
        assert child.poll() is None and time.monotonic() < deadline, "the call never waited"
        time.sleep(0.01)
    return child


def finish_child(child):
    try:
        told, _ = child.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the call went on waiting")
    assert child.returncode == 0
    return json.loads(told)


@pytest.fixture
def locked(work):
    """G.DAT, held under an exclusive lock by this process (another open file
    description than the child's, so the child waits) until the test ends."""
    (work / "G.DAT").write_bytes(ARCHIVE)
    holder = open(work / "G.DAT", "rb")
    fcntl.flock(holder, fcntl.LOCK_EX)
    yield holder
    holder.close()


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("signum, handler, raised", [
    (signal.SIGINT, "default", "KeyboardInterrupt"),
    (signal.SIGUSR1, "raise", "LookupError"),
], ids=["ctrl-c", "handler-raises"])
def test_a_raising_signal_ends_the_wait(work, locked, call, signum, handler, raised):
    child = start_child(work, call, handler)
    sent = time.monotonic()
    os.kill(child.pid, signum)
    told = finish_child(child)
    assert told["outcome"] == raised
    assert told["ended"] - sent < 1.0
    before, after = told["fds"]
    assert after == before
    assert sorted(os.listdir(work)) == ["G.DAT"]
    assert (work / "G.DAT").read_bytes() == ARCHIVE


@pytest.mark.parametrize("call, outcome, archive", [
    (CALLS["DatFile"], "returned A.TXT,B.BIN", ARCHIVE),
    (CALLS["update"], "returned",
     build_bytes([("A.TXT", b"changed"), ("B.BIN", b"\x00\x01\x02")])),
    (CALLS["replace"], "returned", build_bytes([("A.TXT", b"ALPHA"), ("B.BIN", b"\x00\x01\x02")])),
], ids=["DatFile", "update", "replace"])
def test_a_handler_that_returns_lets_the_wait_go_on(work, locked, call, outcome, archive):
    child = start_child(work, call, "noop")
    for _ in range(3):
        os.kill(child.pid, signal.SIGUSR1)
        time.sleep(0.05)
    assert child.poll() is None and waiting_on_lock(child.pid)
    locked.close()
    told = finish_child(child)
    assert told["outcome"] == outcome
    assert told["fds"][1] == told["fds"][0]
    assert sorted(os.listdir(work)) == ["G.DAT"]
    assert (work / "G.DAT").read_bytes() == archive
