"""What an entry and a name stand for: the paths the module returns open the
files it made, a DatInfo is only ever its own archive's entry, and the
container answers as containers do."""
import os

import pytest

import orvik
from conftest import build_bytes, entry, raw


def test_every_path_returned_opens_the_file_made(work):
    # 0xE9 is 'é' as a member name but not a file name in a UTF-8 locale.
    orvik.build("L.DAT", [("\xe9.TXT", b"6"), ("A", b"a")])
    with orvik.DatFile("L.DAT") as dat:
        assert dat.namelist() == ["\xe9.TXT", "A"]
        made = dat.extract("\xe9.TXT", "out")
        assert made == os.path.join("out", os.fsdecode(b"\xe9.TXT"))
        with open(made, "rb") as f:
            assert f.read() == b"6"
        assert dat.extract("\xe9.TXT", b"raw") == b"raw/\xe9.TXT"
        os.chdir("out")
        assert os.path.exists(dat.extract("\xe9.TXT"))
        os.chdir("..")
        dat.extractall("all")
        assert sorted(os.listdir("all")) == sorted(os.fsdecode(n.encode("latin-1"))
                                                   for n in dat.namelist())
        # What the system refused is named by the path that was refused.
        os.mkdir("ro")
        os.mkdir(os.path.join("ro", os.fsdecode(b"\xe9.TXT")))
        with pytest.raises(OSError) as caught:
            dat.extract("\xe9.TXT", "ro")
        assert caught.value.filename == os.path.join("ro", os.fsdecode(b"\xe9.TXT"))


def test_a_datinfo_is_its_own_archives_entry(work):
    # A repeated name: only the DatInfo tells the second entry.
    (work / "R.DAT").write_bytes(build_bytes([("A", b"first"), ("A", b"second"), ("B", b"b")]))
    (work / "O.DAT").write_bytes(build_bytes([("B", b"other b"), ("A", b"other a")]))
    with orvik.DatFile("R.DAT") as dat, orvik.DatFile("O.DAT") as other:
        infos = dat.infolist()
        second = infos[1]
        assert dat.getinfo(second).index == 1
        assert dat.read(second) == b"second"
        with dat.open(second) as f:
            assert f.read() == b"second"
        assert dat.getinfo("A").index == 0 and dat.read("A") == b"first"
        foreign = other.infolist()[1]
        for call in (dat.getinfo, dat.read, dat.open, dat.extract):
            with pytest.raises(ValueError, match="another DatFile"):
                call(foreign)
        with pytest.raises(ValueError):
            dat.extractall("out", [second, foreign])
        assert not os.path.exists("out")
    # Another DatFile of the very same file holds its entries of its own.
    with orvik.DatFile("R.DAT") as again:
        with pytest.raises(ValueError):
            again.read(second)


def test_the_container_and_its_exception(work):
    (work / "C.DAT").write_bytes(raw([entry(1, "A", 29)], b"a"))
    with orvik.DatFile("C.DAT") as dat:
        assert [5 in dat, None in dat, "A" in dat, b"A" in dat, "B" in dat,
                dat.infolist()[0] in dat] == [False, False, True, True, False, False]
    made = orvik.BadDatFile("x")
    assert (made.filename, made.member, str(made)) == (None, None, "x")
    assert isinstance(made, ValueError)


@pytest.mark.parametrize("call", [
    lambda p: orvik.build("C.DAT", [("N", b"n" * 100000)], progress=p),
    lambda p: orvik.update("C.DAT", [("N", b"n" * 100000)], progress=p),
    lambda p: orvik.delete("C.DAT", ["A"], progress=p),
])
def test_progress_returning_false_stops_the_call(work, call):
    before = raw([entry(1, "A", 29)], b"a")
    (work / "C.DAT").write_bytes(before)
    seen = []
    assert call(lambda done, total: seen.append(done) or False) is False
    assert seen and (work / "C.DAT").read_bytes() == before
    assert os.listdir(work) == ["C.DAT"]
    # None, from a callable that returns nothing, goes on.
    assert call(lambda done, total: None) is True
    assert (work / "C.DAT").read_bytes() != before
