"""Every failure raised as Python: its type, errno and filename, and the
archive and the files around it as they were."""
import errno
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

import orvik
from conftest import build_bytes, entry, raw, tree

GOOD = build_bytes([("A", b"alpha"), ("B", b"beta")])


@pytest.fixture
def good(work):
    (work / "G.DAT").write_bytes(GOOD)
    return work / "G.DAT"


def test_opening_what_is_not_an_archive(work):
    (work / "DIR").mkdir()
    os.mkfifo(work / "FIFO")
    (work / "CUT.DAT").write_bytes(raw([entry(1, "A", 29)])[:20])
    cases = [
        ("MISSING.DAT", FileNotFoundError, errno.ENOENT),
        (pathlib.Path("MISSING.DAT"), FileNotFoundError, errno.ENOENT),
        ("DIR", IsADirectoryError, errno.EISDIR),
        # The core refuses it unopened, never waiting for a writer.
        ("FIFO", OSError, errno.EINVAL),
    ]
    for path, kind, number in cases:
        with pytest.raises(OSError) as caught:
            orvik.DatFile(path)
        assert (type(caught.value), caught.value.errno, caught.value.filename) == (
            kind, number, path)
    with pytest.raises(orvik.BadDatFile) as caught:
        orvik.DatFile("CUT.DAT")
    assert isinstance(caught.value, ValueError)
    assert (caught.value.filename, caught.value.member) == ("CUT.DAT", None)
    for path, kind in ((3, TypeError), ("A\0B", ValueError)):
        with pytest.raises(kind):
            orvik.DatFile(path)


def test_members_that_are_not_there_or_not_whole(work):
    (work / "G.DAT").write_bytes(raw([entry(5, "A", 56), entry(9, "B", 57)], b"alpha"))
    with orvik.DatFile("G.DAT") as dat:
        for name in ("NOPE", "a", "\u20ac", b"A\0", "A" * 20):
            for call in (dat.read, dat.getinfo, dat.open, dat.extract):
                with pytest.raises(KeyError):
                    call(name)
        for call in (dat.read, dat.open, dat.extract):
            with pytest.raises(orvik.BadDatFile) as caught:
                call("B")
            assert (caught.value.filename, caught.value.member) == ("G.DAT", "B")
            assert "'B'" in str(caught.value)
        with pytest.raises(TypeError):
            dat.read(1)
    assert tree(work) == {"G.DAT": (work / "G.DAT").read_bytes()}


def test_extraction_the_system_refuses(good, work):
    (work / "out" / "A").mkdir(parents=True)
    with orvik.DatFile(good) as dat:
        with pytest.raises(OSError) as caught:
            dat.extract("A", "out")
        assert caught.value.errno is not None
        assert caught.value.filename == os.path.join("out", "A")
        with pytest.raises(FileExistsError):
            dat.extract("A", good)
    assert os.listdir(work / "out" / "A") == []


@pytest.fixture
def nobodys_module():
    """The package and the library it loads, copied where nobody may read
    them: the build tree may lie where nobody may not enter (under /root)."""
    directory = pathlib.Path(tempfile.mkdtemp(prefix="orvik-python-module-"))
    os.chmod(directory, 0o755)
    shutil.copytree(os.path.dirname(orvik.__file__), directory / "orvik")
    os.chmod(directory / "orvik", 0o755)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        loaded = {line.split()[-1] for line in maps if "/liborvik" in line}
    assert loaded, "the module loads no liborvik"
    # The library under each name it has there, its links kept as links.
    for library in loaded:
        folder = os.path.dirname(library)
        for name in os.listdir(folder):
            if name.startswith("liborvik.so"):
                shutil.copy2(os.path.join(folder, name), directory, follow_symlinks=False)
    yield directory
    subprocess.run(["rm", "-rf", directory], check=True)


def run_as_nobody(code, directory, module):
    """Runs the Python `code` as the user nobody in `directory`, with the
    module and its library from `module`."""
    env = dict(os.environ, PYTHONPATH=str(module), LD_LIBRARY_PATH=str(module))
    return subprocess.run(
        ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
         "-c", code, str(module)], cwd=directory, env=env, stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, check=False, text=True)


@pytest.fixture
def shared_dir():
    """A directory root owns that nobody may enter and read but not write."""
    directory = tempfile.mkdtemp(prefix="orvik-python-")
    os.chmod(directory, 0o755)
    yield pathlib.Path(directory)
    subprocess.run(["rm", "-rf", directory], check=True)


def test_what_only_root_may_do_is_permission_error_for_others(shared_dir, nobodys_module):
    if os.geteuid() != 0:
        pytest.skip("needs root, to drop to nobody")
    (shared_dir / "G.DAT").write_bytes(GOOD)
    (shared_dir / "SECRET.DAT").write_bytes(GOOD)
    os.chmod(shared_dir / "SECRET.DAT", 0o600)
    code = """
import sys, orvik
assert orvik.__file__.startswith(sys.argv[1]), orvik.__file__
for call in (lambda: orvik.DatFile("SECRET.DAT"),
             lambda: orvik.DatFile("G.DAT").extract("A"),
             lambda: orvik.build("NEW.DAT", [("A", b"a")]),
             lambda: orvik.update("G.DAT", [("A", b"a")])):
    try:
        call()
    except PermissionError as e:
        print(e.errno, e.filename)
"""
    done = run_as_nobody(code, shared_dir, nobodys_module)
    assert done.stdout == "13 SECRET.DAT\n13 A\n13 NEW.DAT\n13 G.DAT\n"
    assert sorted(os.listdir(shared_dir)) == ["G.DAT", "SECRET.DAT"]
    assert (shared_dir / "G.DAT").read_bytes() == GOOD
