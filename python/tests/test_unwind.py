"""A progress callback that raises at each of its calls in turn: the exception
reaches the caller, and the call leaves the directory as it was, holds no
descriptor and no lock."""
import fcntl
import os
import pathlib

import pytest

import orvik
from conftest import build_bytes, pattern, tree


class Raised(Exception):
    pass


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def lock_is_free(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


OLD = build_bytes([("A", b"alpha"), ("B", pattern(700000, 1)), ("C", b"gamma")])
BIG = pattern(3 << 20, 2)


@pytest.mark.parametrize("call", [
    lambda p: orvik.build("G.DAT", [("X", BIG), ("F", pathlib.Path("F.BIN")), ("Y", b"y")], progress=p),
    lambda p: orvik.update("G.DAT", [("A", BIG), ("F", pathlib.Path("F.BIN"))], progress=p),
    lambda p: orvik.delete("G.DAT", ["A", "C"], progress=p),
], ids=["build", "update", "delete"])
def test_raising_at_each_call_of_progress_leaks_nothing(work, call):
    (work / "F.BIN").write_bytes(pattern(400000, 3))
    calls = []
    (work / "G.DAT").write_bytes(OLD)
    call(lambda done, total: calls.append(done))
    whole = len(calls)
    assert whole >= 1
    for at in range(1, whole + 1):
        (work / "G.DAT").write_bytes(OLD)
        before = tree(work)
        held = descriptors()
        told = []

        def progress(done, total):
            told.append(done)
            if len(told) == at:
                raise Raised(at)

        # The callback is told at most every few milliseconds, so a run may
        # tell it fewer times than the one counted: then it never raises.
        try:
            call(progress)
            assert len(told) < at, "raised, yet the call returned"
        except Raised as raised:
            assert raised.args == (at,)
            assert len(told) == at, "told again after it raised"
            assert tree(work) == before
        assert descriptors() == held
        assert lock_is_free("G.DAT")
