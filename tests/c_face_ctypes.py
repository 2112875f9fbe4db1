"""The C interface as another language binds it: Python's ctypes loads the
built shared library and calls orvik.h's functions with no compiled glue.

    python3 c_face_ctypes.py LIBRARY DEMO.DAT SCRATCH VERSION
"""
import ctypes
import errno
import os
import struct
import sys
import tempfile
import unittest

LIBRARY, DEMO, SCRATCH, VERSION = sys.argv[1:5]
os.makedirs(SCRATCH, exist_ok=True)

ORVIK_OK, ORVIK_OPEN, ORVIK_READ, ORVIK_PACK = 0, 1, 2, 4


class Entry(ctypes.Structure):
    _fields_ = [("tag", ctypes.c_int16), ("size_copy", ctypes.c_int32),
                ("size", ctypes.c_int32), ("name", ctypes.c_char * 14),
                ("offset", ctypes.c_int32)]


class Member(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("path", ctypes.c_char_p),
                ("bytes", ctypes.c_void_p), ("size", ctypes.c_size_t)]


def bind():
    lib = ctypes.CDLL(LIBRARY)
    handle = ctypes.c_void_p
    calls = {
        "orvik_version": (ctypes.c_char_p, []),
        "orvik_error_new": (handle, []),
        "orvik_error_free": (None, [handle]),
        "orvik_error_kind": (ctypes.c_int, [handle]),
        "orvik_error_subject": (ctypes.c_char_p, [handle]),
        "orvik_error_errno": (ctypes.c_int, [handle]),
        "orvik_error_message": (ctypes.c_char_p, [handle]),
        "orvik_open": (ctypes.c_int, [ctypes.c_char_p, handle, ctypes.POINTER(handle), handle]),
        "orvik_close": (None, [handle]),
        "orvik_entry_count": (ctypes.c_size_t, [handle]),
        "orvik_get_entry": (ctypes.c_int, [handle, ctypes.c_size_t, ctypes.POINTER(Entry),
                                           handle]),
        "orvik_find": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.POINTER(ctypes.c_size_t),
                                      handle]),
        "orvik_read_member": (ctypes.c_int, [handle, ctypes.c_size_t, ctypes.c_void_p,
                                             ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t),
                                             handle]),
        "orvik_build": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(Member), ctypes.c_size_t,
                                       handle, handle]),
    }
    for name, (restype, argtypes) in calls.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


lib = bind()


class CFaceThroughCtypes(unittest.TestCase):
    def setUp(self):
        self.error = lib.orvik_error_new()
        self.assertTrue(self.error)
        self.dir = tempfile.mkdtemp(dir=SCRATCH)

    def tearDown(self):
        lib.orvik_error_free(self.error)

    def open(self, path):
        archive = ctypes.c_void_p()
        code = lib.orvik_open(os.fsencode(path), None, ctypes.byref(archive), self.error)
        return code, archive

    def test_version(self):
        self.assertEqual(lib.orvik_version(), VERSION.encode())

    def test_lists_and_reads_the_demo(self):
        code, archive = self.open(DEMO)
        self.assertEqual(code, ORVIK_OK)
        try:
            entries = []
            for i in range(lib.orvik_entry_count(archive)):
                entry = Entry()
                self.assertEqual(lib.orvik_get_entry(archive, i, ctypes.byref(entry), self.error),
                                 ORVIK_OK)
                entries.append((entry.name, entry.size, entry.offset, entry.tag))
            self.assertEqual(entries, [(b"README.TXT", 81, 110, 5), (b"TITLE.PIC", 4000, 191, 5),
                                       (b"LEVEL1.MAP", 1050, 4191, 5),
                                       (b"SCORES.TXT", 45, 5241, 5)])
            index = ctypes.c_size_t()
            self.assertEqual(lib.orvik_find(archive, b"LEVEL1.MAP", ctypes.byref(index),
                                            self.error), ORVIK_OK)
            self.assertEqual(index.value, 2)
            buffer = ctypes.create_string_buffer(1050)
            length = ctypes.c_size_t()
            self.assertEqual(lib.orvik_read_member(archive, 2, buffer, len(buffer),
                                                   ctypes.byref(length), self.error), ORVIK_OK)
            with open(DEMO, "rb") as demo:
                self.assertEqual(buffer.raw[:length.value], demo.read()[4191:4191 + 1050])
        finally:
            lib.orvik_close(archive)

    def test_builds_from_memory(self):
        path = os.path.join(self.dir, "MEM.DAT")
        data = [b"hello", b""]
        kept = [ctypes.create_string_buffer(d, len(d)) for d in data]
        members = (Member * 2)(Member(b"HELLO.TXT", None, ctypes.cast(kept[0], ctypes.c_void_p), 5),
                               Member(b"EMPTY", None, None, 0))
        self.assertEqual(lib.orvik_build(os.fsencode(path), members, 2, None, self.error),
                         ORVIK_OK)

        def entry(size, name, offset):
            return struct.pack("<hii13si", 5, size, size, name, offset)

        with open(path, "rb") as built:
            self.assertEqual(built.read(), struct.pack("<h", 2) + entry(5, b"HELLO.TXT", 56) +
                             entry(0, b"EMPTY", 61) + b"hello")

        bad = Member(b"BAD/NAME", None, None, 0)
        self.assertEqual(lib.orvik_build(os.fsencode(path), ctypes.byref(bad), 1, None,
                                         self.error), ORVIK_PACK)
        self.assertEqual(lib.orvik_error_subject(self.error), b"BAD/NAME")

    def test_an_error_has_kind_subject_and_errno(self):
        path = os.path.join(self.dir, "NONE.DAT")
        code, archive = self.open(path)
        self.assertEqual((code, archive.value), (ORVIK_OPEN, None))
        self.assertEqual(lib.orvik_error_kind(self.error), ORVIK_OPEN)
        self.assertEqual(lib.orvik_error_subject(self.error), os.fsencode(path))
        self.assertEqual(lib.orvik_error_errno(self.error), errno.ENOENT)
        self.assertEqual(lib.orvik_error_message(self.error),
                         b"can't open " + os.fsencode(path) + b" (" +
                         os.strerror(errno.ENOENT).encode() + b")")

        cut = os.path.join(self.dir, "CUT.DAT")
        with open(DEMO, "rb") as demo, open(cut, "wb") as out:
            out.write(demo.read()[:50])
        code, archive = self.open(cut)
        self.assertEqual((code, lib.orvik_error_kind(self.error), lib.orvik_error_errno(self.error)),
                         (ORVIK_READ, ORVIK_READ, 0))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
