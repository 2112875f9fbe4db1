"""Writing: orvik.build, update, delete and replace against orvikpak byte for
byte, their progress, and what stopping or failing leaves."""
import contextlib
import errno
import os
import pathlib
import shutil
import signal
import threading
import time

import pytest

import orvik
from conftest import FILES, ORVIKPAK, build_bytes, file_name, orvikpak_build, pattern, run, tree

@contextlib.contextmanager
def ends_any_wait():
    """Ends every wait for a lock within, after 5 s each, with a TimeoutError
    (an OSError whose errno is None): a call that waits for a lock of this
    very process fails instead of hanging the run."""
    def waited_too_long(signum, frame):
        raise TimeoutError("a call waited for a lock of this process")
    previous = signal.signal(signal.SIGALRM, waited_too_long)
    signal.setitimer(signal.ITIMER_REAL, 5, 5)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# A name given twice is stored twice.
TWICE = FILES + FILES[:1]


def test_build_equals_orvikpak_c(work):
    expected = orvikpak_build(work, "PAK.DAT", TWICE)
    for name, data in TWICE:
        (work / file_name(name)).write_bytes(data)
    # Files by os.PathLike, and bytes-like objects of each kind.
    sources = [
        [(n.encode("latin-1"), pathlib.Path(file_name(n))) for n, _ in TWICE],
        [(n, d) for n, d in TWICE],
        [(n, bytearray(d)) for n, d in TWICE],
        [(n, memoryview(d)) for n, d in TWICE],
    ]
    for members in sources:
        orvik.build("PY.DAT", members)
        assert (work / "PY.DAT").read_bytes() == expected
    assert expected == build_bytes(TWICE)


@pytest.fixture
def game(work):
    (work / "G.DAT").write_bytes(build_bytes([("A", b"alpha"), ("B", b"beta"), ("C", b"gamma"),
                                              ("B", b"second b")]))
    return work / "G.DAT"


def twin(work):
    """A copy of G.DAT for orvikpak, and the member files it reads."""
    shutil.copy(work / "G.DAT", work / "PAK.DAT")


@pytest.mark.parametrize("option, names, call", [
    ("/u", ["B", "D"], lambda p, d: orvik.update(p, [("B", d["B"]), ("D", d["D"])])),
    ("/u", ["C"], lambda p, d: orvik.update(p, [("C", pathlib.Path("C"))])),
    ("/d", ["B", "A"], lambda p, d: orvik.delete(p, ["B", b"A"])),
    ("/d", ["C"], lambda p, d: orvik.delete(p, "C")),
    ("/r", ["C"], lambda p, d: orvik.replace(p, "C", d["C"])),
    ("/r", ["A"], lambda p, d: orvik.replace(p, b"A", pathlib.Path("A"))),
], ids=["update", "update from a file", "delete", "delete one name", "replace",
        "replace from a file"])
def test_rewrites_equal_orvikpak(game, work, option, names, call):
    data = {"B": b"new b, longer", "D": b"added", "C": b"GAMMA", "A": b"ALPHA"}
    for name in names:
        (work / name).write_bytes(data[name])
    twin(work)
    assert run(ORVIKPAK, "PAK.DAT", option, *names, cwd=work).returncode == 0
    call("G.DAT", data)
    assert game.read_bytes() == (work / "PAK.DAT").read_bytes()


def test_progress_counts_the_bytes_of_the_whole_call(game, work):
    seen = []
    big = pattern(200000, 5)
    orvik.build("NEW.DAT", [("X", big), ("Y", b"yy")], progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (200002, 200002) and all(t == 200002 for _, t in seen)
    assert [d for d, _ in seen] == sorted(set(d for d, _ in seen))
    seen.clear()
    orvik.update("G.DAT", [("C", big)], progress=lambda d, t: seen.append((d, t)))
    # The kept members (alpha, beta, second b) and the new one.
    assert seen[-1] == (5 + 4 + 8 + 200000,) * 2
    seen.clear()
    orvik.delete("G.DAT", ["C"], progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (17, 17)
    # A repeated name: only its first entry is replaced or dropped, so the
    # second "B" is kept and counted.
    seen.clear()
    orvik.update("G.DAT", [("B", b"x")], progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (5 + 1 + 8,) * 2 and all(t == 5 + 1 + 8 for _, t in seen)
    seen.clear()
    orvik.delete("G.DAT", ["B"], progress=lambda d, t: seen.append((d, t)))
    assert seen[-1] == (5 + 8,) * 2 and all(t == 5 + 8 for _, t in seen)


class Stop(Exception):
    pass


def stop_at_once(done, total):
    raise Stop(done, total)


@pytest.mark.parametrize("call", [
    lambda: orvik.build("G.DAT", [("X", pattern(100000))], progress=stop_at_once),
    lambda: orvik.update("G.DAT", [("X", b"x")], progress=stop_at_once),
    lambda: orvik.delete("G.DAT", ["A"], progress=stop_at_once),
], ids=["build", "update", "delete"])
def test_raising_from_progress_leaves_the_target_as_it_was(game, work, call):
    before = tree(work)
    with pytest.raises(Stop):
        call()
    assert tree(work) == before


def open_files():
    """The files this process holds open."""
    fds = "/proc/self/fd"
    found = set()
    for fd in os.listdir(fds):
        try:
            found.add(os.readlink(os.path.join(fds, fd)))
        except OSError:
            pass
    return found


def test_ctrl_c_during_a_build_of_a_large_sparse_file(game, work):
    # 2 GiB - 1 bytes, the largest member, all of them holes.
    with open("SPARSE.BIN", "wb") as f:
        f.truncate(2**31 - 1)
    before = tree_names(work)
    held = open_files()
    interrupted = threading.Event()

    def interrupt():
        # The new archive is a file without a name in this directory until
        # it is complete: Ctrl-C comes once it is being written.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if any(str(work) in f and f not in held for f in open_files()):
                os.kill(os.getpid(), signal.SIGINT)
                interrupted.set()
                return
            time.sleep(0.001)

    killer = threading.Thread(target=interrupt)
    killer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            orvik.build("G.DAT", [("A", b"a"), ("SPARSE.BIN", pathlib.Path("SPARSE.BIN"))])
    finally:
        killer.join()
    assert interrupted.is_set()
    assert tree_names(work) == before
    assert game.read_bytes() == build_bytes([("A", b"alpha"), ("B", b"beta"), ("C", b"gamma"),
                                             ("B", b"second b")])
    assert open_files() == held


def tree_names(work):
    return sorted(os.listdir(work))


def test_refusals_before_anything_is_written(game, work):
    (work / "DIR").mkdir()
    shutil.copy(game, work / "LINKED.DAT")
    os.link(work / "LINKED.DAT", work / "OTHER_NAME.DAT")
    (work / "FILE").write_bytes(b"f")
    (work / "LINK.DAT").symlink_to("FILE")
    cases = [
        (lambda: orvik.build("N.DAT", [("", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [("THIRTEEN_NAME", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [("A/B", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [("..", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [("\u20ac", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [(b"A\0B", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [("A\n", b"")]), ValueError, None),
        (lambda: orvik.build("N.DAT", [("A", pathlib.Path("MISSING"))]), FileNotFoundError,
         pathlib.Path("MISSING")),
        (lambda: orvik.build("N.DAT", [("A", pathlib.Path("DIR"))]), IsADirectoryError,
         pathlib.Path("DIR")),
        (lambda: orvik.build("N.DAT", [("A", 5)]), TypeError, None),
        # Text is not taken for a file's name, even where one has that name.
        (lambda: orvik.build("N.DAT", [("A", "DIR")]), TypeError, None),
        (lambda: orvik.update("G.DAT", [("A", "hello")]), TypeError, None),
        (lambda: orvik.replace("G.DAT", "A", "a"), TypeError, None),
        (lambda: orvik.build("N.DAT", ["AB"]), TypeError, None),
        (lambda: orvik.build("N.DAT", [b"AB"]), TypeError, None),
        (lambda: orvik.build("N.DAT", [("A", b"")] * 32768), ValueError, None),
        (lambda: orvik.build("DIR", [("A", b"")]), IsADirectoryError, "DIR"),
        (lambda: orvik.build("LINK.DAT", [("A", b"")]), OSError, "LINK.DAT"),
        (lambda: orvik.build("LINKED.DAT", [("A", b"")]), OSError, "LINKED.DAT"),
        (lambda: orvik.update("MISSING.DAT", [("A", b"")]), FileNotFoundError, "MISSING.DAT"),
        (lambda: orvik.update("FILE", [("A", b"")]), orvik.BadDatFile, "FILE"),
        (lambda: orvik.update("LINKED.DAT", [("A", b"")]), OSError, "LINKED.DAT"),
        (lambda: orvik.delete("G.DAT", ["A", "NOPE"]), KeyError, None),
        (lambda: orvik.delete("G.DAT", ["\u20ac"]), KeyError, None),
        (lambda: orvik.replace("G.DAT", "A", b"four"), ValueError, None),
        (lambda: orvik.replace("G.DAT", "NOPE", b"four"), KeyError, None),
    ]
    before = tree(work)
    for call, kind, filename in cases:
        with pytest.raises(kind) as caught:
            call()
        if filename is not None:
            assert caught.value.filename == filename
        assert tree(work) == before


def test_a_rewrite_of_an_archive_this_process_holds_open_is_refused(game, work):
    before = game.read_bytes()
    with orvik.DatFile("G.DAT") as dat:
        for call in (lambda: orvik.update("G.DAT", [("A", b"a")]),
                     lambda: orvik.delete(str(game), ["A"]),
                     lambda: orvik.build("G.DAT", [("A", b"a")])):
            with pytest.raises(OSError) as caught, ends_any_wait():
                call()
            assert caught.value.errno == errno.EDEADLK
        assert dat.read("A") == b"alpha"
    assert game.read_bytes() == before
    orvik.update("G.DAT", [("A", b"a")])
    with orvik.DatFile("G.DAT") as dat:
        assert dat.read("A") == b"a"


def test_a_progress_callback_that_opens_or_rewrites_the_archive_being_written_is_refused(game):
    seen = []

    def reentering(done, total):
        if not seen:
            for call in (lambda: orvik.DatFile("G.DAT"),
                         lambda: orvik.update("G.DAT", [("B", b"b")]),
                         lambda: orvik.replace("G.DAT", "A", b"ALPHA")):
                try:
                    call()
                    seen.append(None)
                except OSError as e:
                    seen.append(e.errno)
    with ends_any_wait():
        orvik.update("G.DAT", [("N", b"new")], progress=reentering)
    assert seen == [errno.EDEADLK] * 3
    assert game.read_bytes() == build_bytes([("A", b"alpha"), ("B", b"beta"), ("C", b"gamma"),
                                             ("B", b"second b"), ("N", b"new")])


def test_a_child_forked_with_a_datfile_open_holds_off_no_writer_and_reads_nothing_through_it(
        game):
    dat = orvik.DatFile("G.DAT")
    told, tell = os.pipe()
    heard, say = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(say)
            os.write(tell, b"r")
            os.read(heard, 1)
            try:
                dat.read("A")
                verdict = b"read"
            except OSError as e:
                verdict = errno.errorcode.get(e.errno, "none").encode()
            with orvik.DatFile("G.DAT") as again:
                verdict += b" " + again.read("A")
            os.write(tell, verdict)
        finally:
            os._exit(0)
    try:
        assert os.read(told, 1) == b"r"
        dat.close()
        with ends_any_wait():
            orvik.update("G.DAT", [("A", b"changed")])
        os.write(say, b"g")
        assert os.read(told, 100) == b"EBADF changed"
    finally:
        os.close(say)
        os.waitpid(pid, 0)


def test_the_most_members_there_can_be(work):
    members = [(f"M{i:05d}", b"") for i in range(32767)]
    orvik.build("MANY.DAT", members)
    assert (work / "MANY.DAT").read_bytes() == build_bytes(members)
    with orvik.DatFile("MANY.DAT") as dat:
        assert dat.namelist() == [n for n, _ in members] and "M32766" in dat
    with pytest.raises(ValueError):
        orvik.update("MANY.DAT", [("ONE_MORE", b"")])
    assert (work / "MANY.DAT").read_bytes() == build_bytes(members)
