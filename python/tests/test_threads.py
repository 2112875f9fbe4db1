"""Four threads reading one DatFile at once."""
import random
import threading

import orvik
from conftest import build_bytes, pattern

MEMBERS = [(f"M{i}.BIN", pattern(50000 + 7919 * i, i)) for i in range(8)]


def test_four_threads_read_one_archive(work):
    (work / "G.DAT").write_bytes(build_bytes(MEMBERS))
    failures = []
    start = threading.Barrier(4)

    def reader(seed, dat):
        chooser = random.Random(seed)
        start.wait()
        try:
            for _ in range(300):
                name, data = chooser.choice(MEMBERS)
                if chooser.random() < 0.25:
                    assert dat.read(name) == data
                    continue
                begin = chooser.randrange(len(data))
                end = chooser.randrange(begin, len(data) + 1)
                with dat.open(name) as f:
                    f.seek(begin)
                    if chooser.random() < 0.5:
                        assert f.read(end - begin) == data[begin:end]
                    else:
                        buffer = bytearray(end - begin)
                        assert f.readinto(buffer) == end - begin and buffer == data[begin:end]
                    assert f.tell() == end
        except BaseException as error:  # pylint: disable=broad-except
            failures.append(error)

    with orvik.DatFile("G.DAT") as dat:
        threads = [threading.Thread(target=reader, args=(seed, dat)) for seed in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == []

