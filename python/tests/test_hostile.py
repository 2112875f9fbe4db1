"""Hostile archives, the C++ tests' own, opened from Python: each is refused
with BadDatFile or read exactly as `orvik /n` extracts it."""
import os

import pytest

import orvik
from conftest import ORVIK, build_bytes, entry, file_name, le16, pattern, raw, run, tree


def plain(name):
    """Whether `name` can be a file name, as extraction has it."""
    return name not in ("", ".", "..") and not any(c in "/\\:" or ord(c) < 32 or ord(c) == 127
                                                   for c in name)


def compare_with_orvik(work, data):
    """Writes `data` as G.DAT and checks the module against `orvik G.DAT /n`:
    the same members read, refused at the same entry for the same reason,
    and nothing written by the module where orvik fails."""
    (work / "G.DAT").write_bytes(data)
    out = work / "by-orvik"
    out.mkdir()
    done = run(ORVIK, "../G.DAT", "/n", cwd=out)
    extracted = tree(out)
    try:
        dat = orvik.DatFile("G.DAT")
    except orvik.BadDatFile as error:
        assert (error.filename, error.member) == ("G.DAT", None)
        assert done.returncode == 1 and done.stdout.endswith(b"ERROR: Can't read ../G.DAT\n")
        assert extracted == {}
        return "refused"
    expected = {}
    with dat:
        for info in dat.infolist():
            name = file_name(info.filename)
            try:
                expected[name] = dat.read(info)
            except orvik.BadDatFile as error:
                assert error.member == info.filename and not info.extractable
            if not info.extractable:
                with pytest.raises(orvik.BadDatFile):
                    dat.extract(info, "by-python")
                assert not os.path.exists("by-python")
                word = b"open" if not plain(info.filename) else b"read"
                assert done.returncode == 1
                assert done.stdout.endswith(b"ERROR: Can't %s %s\n" % (
                    word, info.filename.encode("latin-1")))
                # orvik leaves what exists of the member it failed on.
                extracted.pop(name, None)
                expected.pop(name, None)
                assert extracted == expected
                return "failed at " + info.filename
        dat.extractall("by-python")
    assert done.returncode == 0 and extracted == expected == tree(work / "by-python")
    return "read"


# Two entries: data starts at 56; one entry: at 29.
CASES = [
    ("negative size", raw([entry(1, "A", 56), entry(-1, "X", 57)], b"ax"), "failed at X"),
    ("negative offset", raw([entry(1, "A", 56), entry(1, "X", -1)], b"ax"), "failed at X"),
    ("size 0 with a negative offset", raw([entry(0, "X", -2147483648)]), "failed at X"),
    ("the name is checked before the size", raw([entry(-1, "../x", -1)]), "failed at ../x"),
    ("offset at the end", raw([entry(3, "X", 29)]), "failed at X"),
    ("offset past the end", raw([entry(3, "X", 1000)], b"abc"), "failed at X"),
    ("member runs past the end", raw([entry(10, "X", 29)], b"abcd"), "failed at X"),
    ("largest size", raw([entry(2147483647, "X", 30)], b"abc"), "failed at X"),
    ("offset + size past 32 bits", raw([entry(0x7FFFFFF0, "X", 0x7FFFFFF0)], b"abc"),
     "failed at X"),
    ("size 0 far past the end and at 0",
     raw([entry(0, "X", 2147483647), entry(0, "Y", 0)], b"abc"), "read"),
    ("bytes in the directory are read as they are", raw([entry(4, "X", 0)]), "read"),
    ("count 32767 and no directory", le16(32767), "refused"),
    ("negative count", le16(-1) + entry(1, "X", 29) + b"x", "read"),
    ("a 13-byte name, no NUL", raw([entry(1, "THIRTEEN_NAME", 29)], b"t"), "read"),
    ("a repeated name: the last is the file left", build_bytes([("A", b"1"), ("A", b"22")]),
     "read"),
] + [
    (f"a name that is a path: {name!r}", build_bytes([("B", b"a"), (name, b"x")]),
     f"failed at {name}") for name in ("../x", "a/b", ".", "..", "", "/tmp/x")
]


@pytest.mark.parametrize("data, outcome", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_entries_that_lie(work, data, outcome):
    assert compare_with_orvik(work, data) == outcome


def test_a_cut_archive_at_every_boundary(tmp_path, monkeypatch):
    full = build_bytes([("EMPTY", b""), ("A.TXT", b"alpha\r\n"), ("BIG.BIN", pattern(3000, 7)),
                        ("C", b"gamma")])
    directory_end = 2 + 27 * 4
    bounds = {directory_end + 7, directory_end + 3007, len(full)}
    lengths = set(range(directory_end + 2)) | set(range(directory_end, len(full), 97))
    lengths |= {n + d for n in bounds for d in (-1, 0, 1) if n + d <= len(full)}
    outcomes = set()
    for length in sorted(lengths):
        work = tmp_path / str(length)
        work.mkdir()
        monkeypatch.chdir(work)
        outcomes.add(compare_with_orvik(work, full[:length]).split(" ")[0])
    assert outcomes == {"refused", "failed", "read"}


def test_testdat_finds_what_orvikpak_t_finds(work):
    # Five entries: the data starts at 137.
    data = raw([entry(1, "A", 137), entry(2, "../B", 138), entry(-1, "C", 0),
                entry(5, "D", 139), entry(1, "A", 139)], b"abc")
    (work / "G.DAT").write_bytes(data)
    with orvik.DatFile("G.DAT") as dat:
        problems = dat.testdat()
    assert [(p.index, p.filename, p.kind, p.other) for p in problems] == [
        (1, "../B", "bad_name", None), (2, "C", "negative", None), (3, "D", "past_end", None),
        (4, "A", "repeated_name", 0)]
    assert repr(problems[3]) == "<Problem repeated_name index=4 filename='A' other=0>"
    (work / "N.DAT").write_bytes(le16(-2))
    with orvik.DatFile("N.DAT") as dat:
        assert [(p.kind, p.index, p.filename) for p in dat.testdat()] == [
            ("negative_count", None, None)]
        assert dat.namelist() == []
