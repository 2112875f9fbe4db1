"""DatFile as a writer, in zipfile's modes: "w" builds anew and "a" updates,
both on close and atomically, and a writer ended by an exception leaves the
target as it was."""
import errno
import io
import os
import pathlib
import random
import stat
import tempfile

import pytest

import orvik
from conftest import build_bytes, pattern

OLD = build_bytes([("A", b"alpha"), ("B", b"b")])


def test_mode_w_builds_what_was_added(work):
    (work / os.fsdecode(b"F\xe9.TXT")).write_bytes(b"from a file")
    data = bytearray(b"copied")
    with orvik.DatFile("N.DAT", "w") as dat:
        assert dat.mode == "w"
        dat.writestr("TEXT.TXT", "h\xe9llo")
        dat.writestr(b"DATA", data)
        data[:] = b"changed since"
        dat.write(os.fsdecode(b"F\xe9.TXT"))
        dat.write(pathlib.Path(os.fsdecode(b"F\xe9.TXT")), arcname="AGAIN")
        dat.writestr("DATA", memoryview(b"twice"))
    assert (work / "N.DAT").read_bytes() == build_bytes([
        ("TEXT.TXT", "h\xe9llo".encode()), ("DATA", b"copied"), ("F\xe9.TXT", b"from a file"),
        ("AGAIN", b"from a file"), ("DATA", b"twice")])
    # The member made of a file's name extracts to a file of that name.
    with orvik.DatFile("N.DAT") as dat:
        os.mkdir("out")
        assert open(dat.extract("F\xe9.TXT", "out"), "rb").read() == b"from a file"


def test_mode_a_replaces_and_adds(work):
    (work / "G.DAT").write_bytes(OLD)
    with orvik.DatFile("G.DAT", "a") as dat:
        dat.writestr("A", b"first try")
        dat.writestr("C", b"new")
        dat.writestr("A", b"longer alpha")
    assert (work / "G.DAT").read_bytes() == build_bytes(
        [("A", b"longer alpha"), ("B", b"b"), ("C", b"new")])
    with orvik.DatFile("MADE.DAT", "a") as dat:
        dat.writestr("Z", b"z")
    assert (work / "MADE.DAT").read_bytes() == build_bytes([("Z", b"z")])


def staged_in_memory():
    """How many files in memory the process holds for writers' staging."""
    return sum(os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:orvik-staging")
               for fd in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{fd}"))


@pytest.fixture
def staging(tmp_path_factory, monkeypatch):
    """The directory a writer stages in (tempfile.gettempdir()), empty."""
    where = tmp_path_factory.mktemp("staging")
    monkeypatch.setattr(tempfile, "tempdir", str(where))
    return where


@pytest.mark.parametrize("mode", ["w", "a"])
def test_a_writer_that_does_not_finish_leaves_the_target_as_it_was(work, staging, mode):
    (work / "G.DAT").write_bytes(OLD)
    (work / "BIG.BIN").write_bytes(pattern(3 << 20, 1))
    with pytest.raises(RuntimeError):
        with orvik.DatFile("G.DAT", mode) as dat:
            dat.write("BIG.BIN", "A")
            raise RuntimeError("stop")
    dat = orvik.DatFile("G.DAT", mode)
    dat.write("BIG.BIN", "A")
    del dat
    # A target with another hard link is refused at close, after the
    # members were staged.
    dat = orvik.DatFile("G.DAT", mode)
    dat.writestr("C", b"c")
    dat.write("BIG.BIN")
    os.link("G.DAT", "LINK.DAT")
    with pytest.raises(OSError) as caught:
        dat.close()
    assert caught.value.errno == errno.EMLINK and caught.value.filename == "G.DAT"
    assert (work / "G.DAT").read_bytes() == OLD
    assert sorted(os.listdir(work)) == ["BIG.BIN", "G.DAT", "LINK.DAT"]
    assert os.listdir(staging) == []


@pytest.mark.parametrize("size", [100, 3 << 20, 40 << 20],
                         ids=["held as bytes", "staged on disk", "on disk, then in memory"])
@pytest.mark.parametrize("mode", ["w", "a"])
def test_write_takes_the_file_as_it_is_at_the_call(work, staging, mode, size):
    (work / "G.DAT").write_bytes(OLD)
    taken = random.Random(2).randbytes(size)
    (work / "F.BIN").write_bytes(taken)
    (work / "GONE.BIN").write_bytes(taken[:10])
    text = bytearray(random.Random(3).randbytes(size))
    with orvik.DatFile("G.DAT", mode) as dat:
        dat.write("F.BIN")
        dat.write("GONE.BIN")
        dat.writestr("TEXT", text)
        (work / "F.BIN").write_bytes(b"changed after write()")
        os.remove("GONE.BIN")
        text[:] = b"changed too"
        staged = [os.path.join(base, name) for base, dirs, files in os.walk(staging)
                  for name in dirs + files]
        # 64 MiB are staged on disk, the owner's alone, and the rest in
        # memory, with no name another user could open.
        assert len(staged) == {100: 0, 3 << 20: 3, 40 << 20: 2}[size]
        assert staged_in_memory() == (1 if size == 40 << 20 else 0)
        for path in staged:
            assert stat.S_IMODE(os.stat(path).st_mode) == (0o700 if os.path.isdir(path) else 0o600)
        for path in staged:
            assert stat.S_IMODE(os.stat(path).st_mode) == (0o700 if os.path.isdir(path) else 0o600)
    added = [("F.BIN", taken), ("GONE.BIN", taken[:10]),
             ("TEXT", random.Random(3).randbytes(size))]
    assert (work / "G.DAT").read_bytes() == build_bytes(([] if mode == "w" else
                                                         [("A", b"alpha"), ("B", b"b")]) + added)
    assert os.listdir(staging) == [] and staged_in_memory() == 0


def test_the_bytes_held_in_memory_are_bounded(work, staging):
    """64 MiB of small members at most are held in memory; the rest go to files."""
    piece = bytes((1 << 20) - 1)
    target = io.BytesIO()
    with orvik.DatFile(target, "w") as dat:
        for i in range(70):
            dat.writestr(f"M{i}", piece)
        # What is staged on disk is its owner's alone.
        staged = [os.path.join(base, name) for base, dirs, files in os.walk(staging)
                  for name in dirs + files]
        assert len(staged) == 7 and staged_in_memory() == 0
        for path in staged:
            assert stat.S_IMODE(os.stat(path).st_mode) == (0o700 if os.path.isdir(path) else 0o600)
    assert target.getvalue() == build_bytes([(f"M{i}", piece) for i in range(70)])
    assert os.listdir(staging) == []


def test_write_refuses_what_it_cannot_take_at_once(work, staging):
    os.mkfifo("FIFO")
    os.mkdir("DIR")
    with orvik.DatFile("N.DAT", "w") as dat:
        for path, kind in [("MISSING", FileNotFoundError), ("DIR", IsADirectoryError),
                           ("FIFO", OSError)]:
            with pytest.raises(kind) as caught:
                dat.write(path)
            assert caught.value.filename == path and caught.value.errno is not None
        # The name is looked at before the file.
        with pytest.raises(ValueError):
            dat.write("MISSING", "THIRTEEN_NAME")
    assert (work / "N.DAT").read_bytes() == build_bytes([])


class FailingWrites(io.BytesIO):
    """A BytesIO whose write() raises from its `fail_at`th call on."""

    def __init__(self, data, fail_at):
        super().__init__(data)
        self.calls = 0
        self.fail_at = fail_at

    def write(self, data):
        self.calls += 1
        if self.calls >= self.fail_at:
            raise OSError(errno.ENOSPC, "no space left")
        return super().write(data)


def test_a_file_object_takes_the_archive_at_close(work, staging):
    big = pattern(3 << 20, 4)
    members = [("A", b"alpha"), ("BIG.BIN", big)]
    target = io.BytesIO(b"old content, longer than nothing")
    with orvik.DatFile(target, "w") as dat:
        assert target.getvalue() == b"old content, longer than nothing"
        for name, data in members:
            dat.writestr(name, data)
    assert target.getvalue() == build_bytes(members)
    # Mode "a" reads it from its start, and cuts what the new one does not
    # reach.
    target.seek(5)
    with orvik.DatFile(target, "a") as dat:
        dat.writestr("BIG.BIN", b"small now")
    assert target.getvalue() == build_bytes([("A", b"alpha"), ("BIG.BIN", b"small now")])
    with orvik.DatFile(io.BytesIO(target.getvalue())) as dat:
        assert dat.read("BIG.BIN") == b"small now"
    empty = io.BytesIO()
    with orvik.DatFile(empty, "a") as dat:
        dat.writestr("Z", b"z")
    assert empty.getvalue() == build_bytes([("Z", b"z")])
    with open("F.DAT", "w+b") as f:
        with orvik.DatFile(f, "w") as dat:
            assert dat.filename == "F.DAT"
            dat.writestr("A", b"alpha")
        assert not f.closed and f.tell() == len(build_bytes([("A", b"alpha")]))
        with orvik.DatFile(f, "a") as dat:
            dat.writestr("B", big)
    assert (work / "F.DAT").read_bytes() == build_bytes([("A", b"alpha"), ("B", big)])
    assert os.listdir(staging) == []


def test_a_file_object_is_untouched_by_a_writer_that_fails(work, staging):
    # The last member's bytes run past the end: an update cannot keep them.
    damaged = build_bytes([("A", b"alpha"), ("B", b"beta")])[:-2]
    target = io.BytesIO(damaged)
    dat = orvik.DatFile(target, "a")
    dat.writestr("C", pattern(3 << 20, 5))
    with pytest.raises(orvik.BadDatFile) as caught:
        dat.close()
    assert caught.value.member == "B" and target.getvalue() == damaged
    with pytest.raises(RuntimeError):
        with orvik.DatFile(target, "w") as dat:
            dat.writestr("A", b"never")
            raise RuntimeError("stop")
    assert target.getvalue() == damaged
    # A write that fails midway raises what it raised; the object is not
    # cut short of what it held.
    old = pattern(5 << 20, 6)
    failing = FailingWrites(old, fail_at=2)
    dat = orvik.DatFile(failing, "w")
    dat.writestr("A", pattern(3 << 20, 7))
    with pytest.raises(OSError) as caught:
        dat.close()
    assert caught.value.errno == errno.ENOSPC and len(failing.getvalue()) == len(old)
    assert os.listdir(staging) == []


def test_what_a_writer_refuses(work):
    (work / "G.DAT").write_bytes(OLD)
    (work / "NOT.DAT").write_bytes(b"\x05\x00")
    with pytest.raises(ValueError):
        orvik.DatFile("G.DAT", "x")
    with pytest.raises(orvik.BadDatFile):
        orvik.DatFile("NOT.DAT", "a")
    reader = orvik.DatFile("G.DAT")
    writer = orvik.DatFile("N.DAT", "w")
    cases = [
        (lambda: writer.writestr("THIRTEEN_NAME", b""), ValueError),
        (lambda: writer.writestr("A/B", b""), ValueError),
        (lambda: writer.write("G.DAT", arcname=""), ValueError),
        (lambda: writer.writestr("A", 5), TypeError),
        (lambda: writer.writestr("A", pathlib.Path("G.DAT")), TypeError),
        (writer.namelist, ValueError),
        (lambda: writer.read("A"), ValueError),
        (lambda: reader.writestr("A", b""), ValueError),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()
    writer.close()
    with pytest.raises(ValueError):
        writer.writestr("A", b"")
    assert writer.closed and (work / "N.DAT").read_bytes() == build_bytes([])
    reader.close()
    assert (work / "G.DAT").read_bytes() == OLD
