"""Reading and writing DAT archives.

The calls and classes are the extension orvik._orvik's; this package gives
them their public home, so that help(), pickling and error messages name
them orvik.DatFile and not orvik._orvik.DatFile.
"""
from orvik import _orvik
from orvik._orvik import (BadDatFile, DatFile, DatInfo, MemberIO, Problem, __version__, build,
                          delete, replace, update)

__doc__ = _orvik.__doc__
__all__ = ["BadDatFile", "DatFile", "DatInfo", "MemberIO", "Problem", "build", "delete",
           "replace", "update"]

for _name in __all__:
    getattr(_orvik, _name).__module__ = __name__
del _name
