"""The Python module against the standard library, as ratios.

    PYTHONPATH=build/python /usr/bin/python3 bench/python.py [--scale S] [--rounds N] [--dir DIR]

Rows, each the medians of N interleaved rounds and of the per-round ratios,
warm (every file read once before): DatFile(p).read() of a 256 MiB member
against open(f, 'rb').read() of the same bytes in a file (target: at most
1.10); namelist() of 32767 entries (target: under 20 ms); and on shapes A
(20000 members of 1 KiB), B (4 of 256 MiB) and C (2000, 5% empty, the rest
log-uniform from 1 B to 8 MiB), the module against zipfile on a stored zip
of the same files (target: faster on each): opening and listing, reading
every member into memory, reading every member of an archive held in an
io.BytesIO and of one read through the file object open(p, "rb") gives,
extracting all into an empty directory, and writing the archive with the
writer object (DatFile(p, "w").write() against ZipFile(p, "w",
ZIP_STORED).write()).

A writer's time is its durable close: the archive synced, and its
directory after the rename. zipfile syncs nothing, so a second line times
it synced so too. Each writer starts with nothing dirty (os.sync(),
untimed, before each), so that neither pays for the writeback of what the
other left.

On B and C every member is read from 4 threads sharing one DatFile against
one, which letting the GIL go makes faster. On A 8 threads read the 1 KiB
members, whose reads keep the GIL, against one thread (target: no slower
than one): each round reads them all as many times over as makes it last
at least 0.25 s, so that starting the threads, or a moment the machine
leaves the GIL's holder unscheduled, weighs little, in 3 * N rounds. A
second line runs the same over a pure-Python read(name) made to cost what
DatFile.read() does, so that it shows what the interpreter's switching of
the GIL costs any call that keeps it; a third over one that makes the
same pread() of each member, keeping the GIL as the module does, shows
what that system call adds. --scale multiplies the counts of A
and C and the sizes of B and of the big member. The data goes to DIR
(default /tmp/orvik-python-bench), deleted afterwards; it judges no time.
"""
import argparse
import ctypes
import ctypes.util
import io
import math
import os
import pathlib
import random
import shutil
import statistics
import sys
import threading
import time
import zipfile

import orvik


def shape_files(shape, scale, chooser):
    """The (name, size) of each member of `shape`."""
    if shape == "A":
        return [(f"F{i:05d}.BIN", 1024) for i in range(max(1, int(20000 * scale)))]
    if shape == "B":
        return [(f"B{i}.BIN", max(1, int(256 * 2**20 * scale))) for i in range(4)]
    files = []
    for i in range(max(1, int(2000 * scale))):
        size = 0 if chooser.random() < 0.05 else int(math.exp(chooser.uniform(0, math.log(8 * 2**20))))
        files.append((f"C{i:04d}.BIN", size))
    return files


def write_random(path, size, chooser):
    """`size` seeded, incompressible bytes in the file `path`."""
    with open(path, "wb") as f:
        while size > 0:
            piece = min(size, 1 << 20)
            f.write(chooser.randbytes(piece))
            size -= piece


def make_shape(where, files, chooser):
    """The files in where/src, the DAT archive and the stored zip of them."""
    src = os.path.join(where, "src")
    os.makedirs(src)
    for name, size in files:
        write_random(os.path.join(src, name), size, chooser)
    dat = os.path.join(where, "x.dat")
    orvik.build(dat, [(name, pathlib.Path(src, name)) for name, _ in files])
    zipped = os.path.join(where, "x.zip")
    with zipfile.ZipFile(zipped, "w", zipfile.ZIP_STORED) as z:
        for name, _ in files:
            z.write(os.path.join(src, name), name)
    return dat, zipped


def rounds(runs, contenders, before=None):
    """The seconds of each contender in each of `runs` interleaved rounds,
    after one that warms the cache; the order turns each round."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for round_ in range(runs + 1):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        for name in order:
            if before:
                before()
            start = time.perf_counter()
            contenders[name]()
            elapsed = time.perf_counter() - start
            if round_ > 0:
                times[name].append(elapsed)
    return times


def say(row, times, ours, theirs, their_name, our_name="orvik"):
    """Prints each contender's median and the median of the per-round ratios
    ours/theirs, which a machine's slower and quicker moments touch less."""
    ratio = statistics.median(a / b for a, b in zip(times[ours], times[theirs]))
    print(f"{row:<34} {our_name} {statistics.median(times[ours]) * 1000:9.1f} ms  "
          f"{their_name} {statistics.median(times[theirs]) * 1000:9.1f} ms  ratio {ratio:.3f}")


def read_all_dat(path):
    with orvik.DatFile(path) as dat:
        for name in dat.namelist():
            dat.read(name)


def read_all_through(path, read_all):
    """read_all of the file object open() gives for `path`."""
    with open(path, "rb") as f:
        read_all(f)


def read_in_threads(read, names, threads, repeat=1):
    """read(name) of every name, `repeat` times over, by `threads` threads,
    each a stretch of the names of its own, in directory order as one thread
    reads them: names dealt out in turn would have each thread's reads skip
    through the page cache, which costs one thread as much (8 % on A)."""
    def reader(part):
        stretch = names[part * len(names) // threads:(part + 1) * len(names) // threads]
        for _ in range(repeat):
            for name in stretch:
                read(name)

    workers = [threading.Thread(target=reader, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()


def read_all_dat_threads(path, threads):
    """Every member read by `threads` threads sharing one DatFile."""
    with orvik.DatFile(path) as dat:
        read_in_threads(dat.read, dat.namelist(), threads)


# A round of the small reads in threads lasts at least this long, so that
# starting and joining the threads, or one moment a holder of the GIL is
# not scheduled, weighs little in it.
ROUND_SECONDS = 0.25


def thread_rounds(runs, read, names, threads):
    """The seconds of `threads` threads and of one thread, each reading every
    name as many times over as makes a round last ROUND_SECONDS (timed by
    the quickest of three passes), in 3 * `runs` interleaved rounds."""
    passes = []
    for _ in range(3):
        # Timed without a thread's start, which at a small scale would
        # take longer than the reads.
        start = time.perf_counter()
        for name in names:
            read(name)
        passes.append(time.perf_counter() - start)
    repeat = max(1, math.ceil(ROUND_SECONDS / max(min(passes), 1e-9)))
    return rounds(3 * runs, {"n": lambda: read_in_threads(read, names, threads, repeat),
                             "1": lambda: read_in_threads(read, names, 1, repeat)})


def stand_in(path, runs):
    """A pure-Python read(name): the member's bytes sliced from the archive
    held in memory, after a loop that makes one call cost what
    DatFile.read() does. From many threads it shows what the interpreter's
    switching of the GIL costs calls that keep it, whatever they do."""
    with orvik.DatFile(path) as dat:
        names = dat.namelist()
        where = {info.filename: (info.offset, info.file_size) for info in dat.infolist()}
    with open(path, "rb") as f:
        held = f.read()

    def make(spin):
        def read(name):
            for _ in range(spin):
                pass
            offset, size = where[name]
            return held[offset:offset + size]
        return read

    def seconds(read):
        return statistics.median(rounds(runs, {"one": lambda: read_in_threads(read, names, 1)})["one"])

    ours = statistics.median(rounds(runs, {"one": lambda: read_all_dat(path)})["one"])
    bare, spun = seconds(make(0)), seconds(make(64))
    # At a tiny scale the clock may not tell the two apart.
    spin = round(64 * (ours - bare) / (spun - bare)) if spun > bare else 0
    return make(min(max(0, spin), 100000)), names
def system_stand_in(path):
    """A pure-Python read(name) that makes the system call DatFile.read()
    makes, pread() of the member, keeping the GIL through it as the module
    does (ctypes.PyDLL), and returns a copy of the bytes. The descriptor
    goes with the process."""
    with orvik.DatFile(path) as dat:
        where = {info.filename: (info.offset, info.file_size) for info in dat.infolist()}
    descriptor = os.open(path, os.O_RDONLY)
    libc = ctypes.PyDLL(ctypes.util.find_library("c"))
    libc.pread.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long]
    libc.pread.restype = ctypes.c_ssize_t
    buffer = ctypes.create_string_buffer(max((size for _, size in where.values()), default=0))

    def read(name):
        offset, size = where[name]
        if libc.pread(descriptor, buffer, size, offset) != size:
            raise OSError(f"pread of {name} fell short")
        return buffer.raw[:size]
    return read


def read_all_zip(path):
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            z.read(name)


def write_dat(path, src, files):
    with orvik.DatFile(path, "w") as dat:
        for name, _ in files:
            dat.write(os.path.join(src, name), name)


def write_zip(path, src, files, durable=False):
    """With `durable`, the zip is made to last as a DatFile's close makes its
    archive: synced, and its directory after it."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, _ in files:
            z.write(os.path.join(src, name), name)
        if durable:
            z.fp.flush()
            os.fsync(z.fp.fileno())
    if durable:
        directory = os.open(os.path.dirname(path), os.O_RDONLY)
        try:
            os.fsync(directory)
        finally:
            os.close(directory)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/tmp/orvik-python-bench")
    parser.add_argument("--shapes", default="A B C")
    args = parser.parse_args()
    if os.path.exists(args.dir):
        sys.exit(f"{args.dir} is there already: name another with --dir")
    chooser = random.Random(4)
    try:
        where = os.path.join(args.dir, "member")
        os.makedirs(where)
        big = os.path.join(where, "BIG.BIN")
        write_random(big, max(1, int(256 * 2**20 * args.scale)), chooser)
        dat = os.path.join(where, "BIG.DAT")
        orvik.build(dat, [("BIG.BIN", pathlib.Path(big))])
        with orvik.DatFile(dat) as d, open(big, "rb") as f:
            assert d.read("BIG.BIN") == f.read()
        t = rounds(args.rounds, {"orvik": lambda: orvik.DatFile(dat).read("BIG.BIN"),
                                 "open": lambda: open(big, "rb").read()})
        say(f"read a {os.path.getsize(big) >> 20} MiB member", t, "orvik", "open", "open().read()")

        many = os.path.join(where, "MANY.DAT")
        orvik.build(many, [(f"M{i:05d}", b"") for i in range(32767)])
        with orvik.DatFile(many) as d:
            t = rounds(args.rounds * 4, {"namelist": d.namelist})
        print(f"{'namelist() of 32767 entries':<34} orvik "
              f"{statistics.median(t['namelist']) * 1000:9.1f} ms")

        for shape in args.shapes.split():
            where = os.path.join(args.dir, "shape-" + shape)
            os.makedirs(where)
            files = shape_files(shape, args.scale, chooser)
            dat, zipped = make_shape(where, files, chooser)
            out = os.path.join(where, "out")

            def empty():
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)

            # The same files, once, before any is timed.
            empty()
            orvik.DatFile(dat).extractall(out)
            for name, _ in files:
                with open(os.path.join(out, name), "rb") as a, \
                     open(os.path.join(where, "src", name), "rb") as b:
                    assert a.read() == b.read()
            print(f"shape {shape}: {len(files)} members, "
                  f"{sum(s for _, s in files) / 2**20:.1f} MiB")
            t = rounds(args.rounds, {"orvik": lambda: orvik.DatFile(dat).infolist(),
                                     "zip": lambda: zipfile.ZipFile(zipped).infolist()})
            say(f"  {shape}: open and list", t, "orvik", "zip", "zipfile")
            t = rounds(args.rounds, {"orvik": lambda: read_all_dat(dat),
                                     "zip": lambda: read_all_zip(zipped)})
            say(f"  {shape}: read every member", t, "orvik", "zip", "zipfile")
            with open(dat, "rb") as f:
                dat_bytes = f.read()
            with open(zipped, "rb") as f:
                zip_bytes = f.read()
            t = rounds(args.rounds, {"orvik": lambda: read_all_dat(io.BytesIO(dat_bytes)),
                                     "zip": lambda: read_all_zip(io.BytesIO(zip_bytes))})
            say(f"  {shape}: read all from a BytesIO", t, "orvik", "zip", "zipfile")
            t = rounds(args.rounds, {"orvik": lambda: read_all_through(dat, read_all_dat),
                                     "zip": lambda: read_all_through(zipped, read_all_zip)})
            say(f"  {shape}: read all through open()", t, "orvik", "zip", "zipfile")
            if shape == "A":
                with orvik.DatFile(dat) as shared:
                    t = thread_rounds(args.rounds, shared.read, shared.namelist(), 8)
                say("  A: read every member", t, "n", "1", "1 thread", "8 threads")
                read, names = stand_in(dat, args.rounds)
                t = thread_rounds(args.rounds, read, names, 8)
                say("     the same in pure Python", t, "n", "1", "1 thread", "8 threads")
                t = thread_rounds(args.rounds, system_stand_in(dat), names, 8)
                say("     pure Python with its pread()", t, "n", "1", "1 thread", "8 threads")
            else:
                t = rounds(args.rounds, {"n": lambda: read_all_dat_threads(dat, 4),
                                         "1": lambda: read_all_dat(dat)})
                say(f"  {shape}: read every member", t, "n", "1", "1 thread", "4 threads")
            t = rounds(args.rounds, {"orvik": lambda: orvik.DatFile(dat).extractall(out),
                                     "zip": lambda: zipfile.ZipFile(zipped).extractall(out)},
                       before=empty)
            say(f"  {shape}: extract all", t, "orvik", "zip", "zipfile")
            # The writers start without the extractions' files in the cache.
            shutil.rmtree(out)
            src = os.path.join(where, "src")
            t = rounds(args.rounds,
                       {"orvik": lambda: write_dat(os.path.join(where, "w.dat"), src, files),
                        "zip": lambda: write_zip(os.path.join(where, "w.zip"), src, files),
                        "synced": lambda: write_zip(os.path.join(where, "w.zip"), src, files,
                                                    durable=True)},
                       before=os.sync)
            say(f"  {shape}: write with a writer", t, "orvik", "zip", "zipfile")
            say("     zipfile synced as orvik is", t, "orvik", "synced", "synced")
            shutil.rmtree(where)
    finally:
        shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
