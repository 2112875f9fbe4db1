"""What the module's tests share: archives made from bytes, the programs to
compare with, and a scratch directory per test.

ctest sets ORVIK_BIN and ORVIKPAK_BIN (the programs built beside the module)
and puts the module's directory on PYTHONPATH. Under CI (CI set) a test
that skips fails, as the C++ tests do.
"""
import os
import struct
import subprocess

import pytest

ORVIK = os.environ.get("ORVIK_BIN", "orvik")
ORVIKPAK = os.environ.get("ORVIKPAK_BIN", "orvikpak")


def le16(value):
    return struct.pack("<h", value)


def entry(size, name, offset, tag=5, size_copy=None):
    """One raw directory entry; the name is padded with NUL bytes (or cut) to 13."""
    if isinstance(name, str):
        name = name.encode("latin-1")
    field = name[:13].ljust(13, b"\0")
    return struct.pack("<hii", tag, size if size_copy is None else size_copy, size) + field + \
        struct.pack("<i", offset)


def raw(entries, data=b""):
    """The count, the entries as given, then `data`."""
    return le16(len(entries)) + b"".join(entries) + data


def build_bytes(members):
    """An archive laid out as the builder lays one out: count, directory, then
    the members back to back in directory order."""
    offset = 2 + 27 * len(members)
    entries = []
    for name, data in members:
        entries.append(entry(len(data), name, offset))
        offset += len(data)
    return raw(entries, b"".join(data for _, data in members))


def pattern(count, seed=1):
    """`count` bytes of a seeded pattern."""
    state = seed * 2654435761 + 1
    out = bytearray(count)
    for i in range(count):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (state >> 16) & 0xFF
    return bytes(out)


def program_env():
    """The environment for the programs: without the sanitizer runtime that an
    instrumented module needs preloaded into the interpreter, since the
    programs carry their own."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def run(program, *args, cwd=None):
    """Runs `program` with `args` (str or bytes); returns the completed process,
    standard output as bytes."""
    return subprocess.run([program, *args], cwd=cwd, stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, env=program_env(), check=False)


# Files of each kind a member may be: a name of 12 bytes, an empty one, one
# larger than a file object's buffer, a latin-1 name (byte 0xE9).
FILES = [
    ("README.TXT", b"alpha\r\n"),
    ("EMPTY", b""),
    ("BIG.BIN", pattern(70000, 7)),
    ("TWELVE_BYTES", b"twelve"),
    ("CAF\xe9.PIC", b"\x00\xff\x01"),
]


def file_name(name):
    """The file name, as the system takes it, of the member name `name`."""
    return os.fsdecode(name.encode("latin-1"))


def orvikpak_build(work, archive, files):
    """Writes `files` ((name, bytes) pairs) into `work` and builds `archive`
    of them there with `orvikpak /c`, then removes them; returns its bytes."""
    for name, data in files:
        (work / file_name(name)).write_bytes(data)
    names = [n.encode("latin-1") for n, _ in files]
    (work / "LIST.TXT").write_bytes(b"%d\r\n" % len(names) + b"".join(n + b"\r\n"
                                                                       for n in names))
    assert run(ORVIKPAK, archive, "/c", "LIST.TXT", cwd=work).returncode == 0
    for name in ["LIST.TXT"] + [file_name(n) for n, _ in files]:
        if os.path.exists(work / name):
            os.remove(work / name)
    return (work / archive).read_bytes()


def tree(directory):
    """Every file under `directory` and its bytes, by path relative to it."""
    found = {}
    for base, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, directory)] = f.read()
    return found


@pytest.fixture
def work(tmp_path, monkeypatch):
    """A fresh scratch directory, made the current one."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if os.environ.get("CI") and report.skipped:
        report.outcome = "failed"
        report.longrepr = f"skipped under CI: {report.longrepr}"
