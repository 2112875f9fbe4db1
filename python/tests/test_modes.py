"""DatFile as a writer, in zipfile's modes: "w" builds anew and "a" updates,
both on close and atomically, and a writer ended by an exception leaves the
target as it was."""
import os
import pathlib

import pytest

import orvik
from conftest import build_bytes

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


@pytest.mark.parametrize("mode", ["w", "a"])
def test_a_writer_that_does_not_finish_leaves_the_target_as_it_was(work, mode):
    (work / "G.DAT").write_bytes(OLD)
    with pytest.raises(RuntimeError):
        with orvik.DatFile("G.DAT", mode) as dat:
            dat.writestr("A", b"never")
            raise RuntimeError("stop")
    dat = orvik.DatFile("G.DAT", mode)
    dat.writestr("A", b"never closed")
    del dat
    # A file that is gone by close() fails it, and nothing is written.
    (work / "GONE").write_bytes(b"gone")
    dat = orvik.DatFile("G.DAT", mode)
    dat.writestr("C", b"c")
    dat.write("GONE")
    os.remove("GONE")
    with pytest.raises(FileNotFoundError):
        dat.close()
    assert (work / "G.DAT").read_bytes() == OLD
    assert os.listdir(work) == ["G.DAT"]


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
