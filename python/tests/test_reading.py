"""Reading through orvik.DatFile, compared with what `orvik` extracts."""
import io
import os
import pathlib

import pytest

import orvik
from conftest import (FILES, file_name, ORVIK, build_bytes, entry, orvikpak_build, pattern, raw, run,
                      tree)

MEMBERS = FILES


@pytest.fixture
def game(work):
    """GAME.DAT, built by orvikpak from MEMBERS' files."""
    orvikpak_build(work, "GAME.DAT", MEMBERS)
    return work / "GAME.DAT"


def test_read_and_extractall_equal_what_orvik_extracts(game, work):
    (work / "by-orvik").mkdir()
    assert run(ORVIK, "../GAME.DAT", "/n", cwd=work / "by-orvik").returncode == 0
    extracted = tree(work / "by-orvik")
    assert len(extracted) == len(MEMBERS)
    with orvik.DatFile(game) as dat:
        for name, data in MEMBERS:
            assert dat.read(name) == extracted[file_name(name)] == data
        (work / "by-python").mkdir()
        dat.extractall(work / "by-python")
    assert tree(work / "by-python") == extracted


def test_the_directory_as_stored(game):
    with orvik.DatFile(str(game)) as dat:
        assert dat.namelist() == [name for name, _ in MEMBERS]
        assert len(dat) == len(MEMBERS) and list(dat) == dat.namelist()
        infos = dat.infolist()
        offset = 2 + 27 * len(MEMBERS)
        for index, (info, (name, data)) in enumerate(zip(infos, MEMBERS)):
            assert (info.filename, info.file_size, info.offset, info.tag, info.size_copy,
                    info.index, info.extractable) == (name, len(data), offset, 5, len(data),
                                                      index, True)
            offset += len(data)
        assert repr(infos[0]) == "<DatInfo filename='README.TXT' file_size=7 offset=137>"
        assert "BIG.BIN" in dat and b"BIG.BIN" in dat and "CAF\xe9.PIC" in dat
        assert "big.bin" not in dat and "A" * 40 not in dat and "\u20ac" not in dat
        # Every byte of a name is one latin-1 character, and bytes name it too.
        assert dat.read(b"CAF\xe9.PIC") == dat.read("CAF\xe9.PIC") == b"\x00\xff\x01"
        assert dat.testdat() == []


def test_the_first_entry_of_a_repeated_name_and_the_fields_as_stored(work):
    data = raw([entry(1, "A", 83, tag=7, size_copy=99), entry(2, "B", 84), entry(2, "A", 86)],
               b"abcde")
    (work / "G.DAT").write_bytes(data)
    with orvik.DatFile("G.DAT") as dat:
        assert dat.namelist() == ["A", "B", "A"]
        first = dat.getinfo("A")
        assert (first.index, first.file_size, first.tag, first.size_copy) == (0, 1, 7, 99)
        assert dat.read("A") == b"a"
        # A DatInfo reads its own entry, the second of the name too.
        assert dat.read(dat.infolist()[2]) == b"de"
        problems = dat.testdat()
    assert [(p.index, p.filename, p.kind, p.other) for p in problems] == [
        (2, "A", "repeated_name", 0)]


def test_paths_as_str_and_pathlike(game, work):
    for path in ("GAME.DAT", pathlib.Path("GAME.DAT"), str(game)):
        with orvik.DatFile(path) as dat:
            assert dat.filename is path
            assert dat.read("README.TXT") == b"alpha\r\n"


def test_open_is_a_seekable_binary_file(game):
    big = dict(MEMBERS)["BIG.BIN"]
    with orvik.DatFile(game) as dat, dat.open("BIG.BIN") as f:
        assert isinstance(f, io.BufferedIOBase) and f.readable() and f.seekable()
        assert not f.writable() and f.name == "BIG.BIN"
        assert f.read(5) == big[:5] and f.tell() == 5
        assert f.seek(-10, io.SEEK_END) == len(big) - 10 and f.read() == big[-10:]
        assert f.read() == b""
        f.seek(100)
        buffer = bytearray(20000)
        assert f.readinto(buffer) == 20000 and buffer == big[100:20100]
        assert f.seek(30, io.SEEK_CUR) == 20130 and f.read(3) == big[20130:20133]
        f.seek(len(big) + 5)
        assert f.read(1) == b"" and f.readinto(bytearray(4)) == 0
        with pytest.raises(ValueError):
            f.seek(-1)
        with pytest.raises(io.UnsupportedOperation):
            f.fileno()
        f.seek(0)
        assert f.read() == big
        assert f.raw.seek(10) == 10 and f.raw.read(None) == big[10:] and f.raw.tell() == len(big)
    with pytest.raises(ValueError):
        f.read()
    with orvik.DatFile(game) as dat:
        text = io.TextIOWrapper(dat.open("README.TXT"), encoding="ascii", newline="")
        assert text.readlines() == ["alpha\r\n"]
        with pytest.raises(ValueError):
            dat.open("README.TXT", "w")


def test_a_member_file_outlives_its_datfile(game):
    dat = orvik.DatFile(game)
    f = dat.open("README.TXT")
    dat.close()
    assert dat.closed and f.read() == b"alpha\r\n"
    for call in (dat.namelist, lambda: dat.read("README.TXT"), dat.testdat, lambda: len(dat)):
        with pytest.raises(ValueError):
            call()


def test_extract_returns_the_path_and_never_writes_through_a_link(game, work):
    (work / "out").mkdir()
    (work / "elsewhere").write_bytes(b"keep")
    (work / "out" / "README.TXT").symlink_to(work / "elsewhere")
    with orvik.DatFile(game) as dat:
        assert dat.extract("README.TXT", "out") == os.path.join("out", "README.TXT")
        assert dat.extract("EMPTY", b"out") == b"out/EMPTY"
        assert dat.extract(dat.getinfo("BIG.BIN")) == "BIG.BIN"
    assert (work / "elsewhere").read_bytes() == b"keep"
    assert not (work / "out" / "README.TXT").is_symlink()
    assert tree(work / "out") == {"README.TXT": b"alpha\r\n", "EMPTY": b""}
    assert (work / "BIG.BIN").read_bytes() == dict(MEMBERS)["BIG.BIN"]


def test_extractall_of_chosen_members(game, work):
    with orvik.DatFile(game) as dat:
        dat.extractall("sel", members=["EMPTY", dat.getinfo("TWELVE_BYTES")])
    assert tree(work / "sel") == {"EMPTY": b"", "TWELVE_BYTES": b"twelve"}


def test_an_entry_that_cannot_be_extracted_writes_nothing(work):
    (work / "G.DAT").write_bytes(build_bytes([("A", b"a"), ("../B", b"b"), ("C", b"c")]))
    (work / "out").mkdir()
    with orvik.DatFile("G.DAT") as dat:
        assert [i.extractable for i in dat.infolist()] == [True, False, True]
        assert dat.read("../B") == b"b"
        with pytest.raises(orvik.BadDatFile) as caught:
            dat.extractall("out")
        assert caught.value.member == "../B"
        with pytest.raises(orvik.BadDatFile):
            dat.extract("../B", "out")
    assert tree(work) == {"G.DAT": (work / "G.DAT").read_bytes()}
