"""A writer's files in memory stay within a quarter of the memory the process
may have: the machine's, or its cgroup's limit where that is smaller.

The test makes a cgroup with a memory limit (as root: v2 where the unified
hierarchy has the memory controller, else v1's memory hierarchy), runs a
child interpreter in a cgroup below it, and looks at what the writer put in
its staging directory.
"""
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

MIB = 1 << 20

# Staged in the child: the first 64 MiB go to disk whatever the memory; the
# next member goes to a file in memory where a quarter of the memory holds
# it, else to disk as well.
CHILD = textwrap.dedent("""
    import os, sys, tempfile, orvik
    target = sys.argv[1]
    with orvik.DatFile(target, "w") as dat:
        dat.writestr("FIRST.BIN", bytes(64 << 20))
        dat.writestr("SECOND.BIN", b"\\x07" * (65 << 20))
        (staging,) = os.listdir(tempfile.gettempdir())
        print(len(os.listdir(os.path.join(tempfile.gettempdir(), staging))))
    with orvik.DatFile(target) as dat:
        second = dat.read("SECOND.BIN")
        print([i.file_size for i in dat.infolist()], second == b"\\x07" * (65 << 20))
""")


def cgroup_mounts():
    """(type, mount point, super-options) of each cgroup file system mounted."""
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        for line in mounts:
            fields = line.split()
            dash = fields.index("-")
            if fields[dash + 1] in ("cgroup", "cgroup2"):
                yield fields[dash + 1], fields[4], fields[dash + 3].split(",")


def make_limited(limit):
    """A cgroup limited to `limit` bytes and one below it with no limit of its
    own, as (limit file's directory, the child's directory), or None where
    none can be made."""
    if os.geteuid() != 0:
        return None
    name = "orvik-test-" + uuid.uuid4().hex[:8]
    for kind, point, options in cgroup_mounts():
        try:
            if kind == "cgroup2":
                with open(os.path.join(point, "cgroup.controllers"), encoding="ascii") as f:
                    if "memory" not in f.read().split():
                        continue
                with open(os.path.join(point, "cgroup.subtree_control"), "w", encoding="ascii") as f:
                    f.write("+memory")
                parent = os.path.join(point, name)
                os.mkdir(parent)
                with open(os.path.join(parent, "cgroup.subtree_control"), "w", encoding="ascii") as f:
                    f.write("+memory")
                with open(os.path.join(parent, "memory.max"), "w", encoding="ascii") as f:
                    f.write(str(limit))
            elif "memory" in options:
                parent = os.path.join(point, name)
                os.mkdir(parent)
                with open(os.path.join(parent, "memory.limit_in_bytes"), "w", encoding="ascii") as f:
                    f.write(str(limit))
            else:
                continue
            child = os.path.join(parent, "child")
            os.mkdir(child)
            return parent, child
        except OSError:
            continue
    return None


def run_child(tmp_path, cgroup=None):
    """The child's output, run in `cgroup` (a directory) or where this test runs."""
    staging = tmp_path / "tmp"
    staging.mkdir()
    env = dict(os.environ, TMPDIR=str(staging))

    def enter():
        with open(os.path.join(cgroup, "cgroup.procs"), "w", encoding="ascii") as f:
            f.write(str(os.getpid()))

    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "OUT.DAT")], env=env,
                          preexec_fn=enter if cgroup else None, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, check=False, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_cgroup_limit_keeps_staging_on_disk(tmp_path):
    # Unlimited, the second member is in memory: one file in the directory.
    free = tmp_path / "free"
    free.mkdir()
    assert run_child(free) == f"1\n[{64 * MIB}, {65 * MIB}] True\n"

    made = make_limited(256 * MIB)
    if made is None:
        pytest.skip("no cgroup with a memory limit can be made here (root and a "
                    "writable cgroup file system with the memory controller)")
    parent, child = made
    limited = tmp_path / "limited"
    limited.mkdir()
    try:
        # A quarter of 256 MiB cannot hold 65 MiB: both members on disk.
        assert run_child(limited, child) == f"2\n[{64 * MIB}, {65 * MIB}] True\n"
    finally:
        os.rmdir(child)
        os.rmdir(parent)
