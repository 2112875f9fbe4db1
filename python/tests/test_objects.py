"""DatFile over what is no file of its own: a bytes-like object or an
io.BytesIO read where its bytes lie, any other binary file object read
through its seek() and read(), and what such an object raises."""
import io
import os
import random
import threading

import pytest

import orvik
from conftest import build_bytes, pattern, tree

# One member past the size whose reads let the GIL go.
MEMBERS = [("A", b"alpha"), ("BIG.BIN", pattern(100000, 3)), ("CAF\xe9", b"")]
DATA = build_bytes(MEMBERS)


def read_all(dat):
    return [(name, dat.read(name)) for name in dat.namelist()]


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview, io.BytesIO,
                                  lambda d: io.BufferedReader(io.BytesIO(d))],
                         ids=["bytes", "bytearray", "memoryview", "BytesIO", "BufferedReader"])
def test_every_call_reads_an_archive_held_in_memory(work, make):
    source = make(DATA)
    with orvik.DatFile(source) as dat:
        assert dat.filename is None
        assert read_all(dat) == MEMBERS and dat.testdat() == []
        with dat.open("BIG.BIN") as f:
            f.seek(99990)
            assert f.read() == MEMBERS[1][1][99990:]
        dat.extractall("out")
        assert tree("out") == {"A": b"alpha", "BIG.BIN": MEMBERS[1][1],
                               os.fsdecode(b"CAF\xe9"): b""}


def test_memory_is_lent_until_close(work):
    """A bytearray cannot be resized while a DatFile reads it; a BytesIO
    may be written, and the DatFile reads what it held when opened."""
    grown = bytearray(DATA)
    buffer = io.BytesIO(DATA)
    with orvik.DatFile(grown) as dat, orvik.DatFile(buffer) as other:
        with pytest.raises(BufferError):
            grown.extend(b"more")
        buffer.seek(0)
        buffer.write(bytes(len(DATA)))
        assert read_all(dat) == read_all(other) == MEMBERS
    grown.extend(b"more")
    # Bytes are the archive's bytes, never a path; writers take no bytes.
    with pytest.raises(orvik.BadDatFile) as caught:
        orvik.DatFile(b"G.DAT")
    assert caught.value.filename is None
    for mode in ("w", "a"):
        with pytest.raises(TypeError):
            orvik.DatFile(DATA, mode)
    # An object read through must seek.
    readable, writable = os.pipe()
    with open(readable, "rb") as pipe, open(writable, "wb"):
        with pytest.raises(ValueError):
            orvik.DatFile(pipe)


def test_a_file_object_is_read_through_and_locks_nothing(work):
    (work / "G.DAT").write_bytes(DATA)
    descriptors = len(os.listdir("/proc/self/fd"))
    with open("G.DAT", "rb") as f:
        f.seek(7)  # read from its start all the same
        with orvik.DatFile(f) as dat:
            assert dat.filename == "G.DAT"
            # Nothing locked: a rewrite of the file goes ahead, and the
            # object still reads the bytes it opened.
            orvik.update("G.DAT", [("A", b"changed")])
            assert read_all(dat) == MEMBERS
        assert not f.closed
    assert len(os.listdir("/proc/self/fd")) == descriptors


@pytest.mark.parametrize("opened", ["read()", "readinto()"])
def test_threads_read_one_file_object_at_once(work, opened):
    """Each read of the object is a seek() and a read(), never split by
    another thread's: through read() of an object of its own, or readinto()
    of a file open() made."""
    members = [(f"M{i}", pattern(1000 + 30011 * i, i)) for i in range(6)]
    (work / "G.DAT").write_bytes(build_bytes(members))
    source = (io.BufferedReader(io.BytesIO(build_bytes(members))) if opened == "read()"
              else open("G.DAT", "rb"))
    dat = orvik.DatFile(source)
    failures = []

    def reader(seed):
        chooser = random.Random(seed)
        try:
            for _ in range(150):
                name, data = chooser.choice(members)
                begin = chooser.randrange(len(data))
                with dat.open(name) as f:
                    f.seek(begin)
                    assert f.read(70000) == data[begin:begin + 70000]
                assert dat.read(name) == data
        except BaseException as error:  # pylint: disable=broad-except
            failures.append(error)

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    dat.close()
    source.close()
    assert failures == []


class Broken(Exception):
    pass


class Failing(io.RawIOBase):
    """A readable, seekable object over `data` whose read() raises Broken
    for any read reaching `from_byte`, or gives what `give` makes of the
    bytes."""

    def __init__(self, data, from_byte, give=bytes):
        super().__init__()
        self.data, self.from_byte, self.give, self.at = data, from_byte, give, 0

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=0):
        self.at = offset if whence == 0 else len(self.data) + offset
        return self.at

    def read(self, size=-1):
        if self.at + size > self.from_byte:
            raise Broken(f"read of {size} at {self.at}")
        piece = self.data[self.at:self.at + size]
        self.at += len(piece)
        return self.give(piece)


def test_what_a_file_object_raises_reaches_the_caller(work):
    with pytest.raises(Broken):
        orvik.DatFile(Failing(DATA, 10))
    start = dict((i.filename, i.offset) for i in orvik.DatFile(DATA).infolist())["BIG.BIN"]
    dat = orvik.DatFile(Failing(DATA, start + 50000))
    assert dat.read("A") == b"alpha"
    calls = [lambda: dat.read("BIG.BIN"), lambda: dat.open("BIG.BIN").read(),
             lambda: dat.extract("BIG.BIN", "out"), dat.testdat]
    failures = []

    def each_call():
        for call in calls:
            try:
                call()
                failures.append("no exception")
            except Broken:
                pass
            except BaseException as error:  # pylint: disable=broad-except
                failures.append(error)

    threads = [threading.Thread(target=each_call) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    # The member file holds only bytes that were read, as after any read
    # that fails.
    assert MEMBERS[1][1].startswith(tree("out")["BIG.BIN"])
    # A read that gives what is not bytes, or more than it was asked for.
    for give, kind in ((lambda piece: piece.decode("latin-1"), TypeError),
                       (lambda piece: piece + b"x", ValueError)):
        with pytest.raises(kind):
            orvik.DatFile(Failing(DATA, len(DATA), give))
