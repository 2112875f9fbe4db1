"""Reading and writing DAT archives.

The calls and classes are the extension orvik._orvik's; this package gives
them their public home, so that help(), pickling and error messages name
them orvik.DatFile and not orvik._orvik.DatFile.
"""
import functools as _functools
import inspect as _inspect

from orvik import _orvik
from orvik._orvik import BadDatFile, DatFile, DatInfo, MemberIO, Problem, __version__

__doc__ = _orvik.__doc__
__all__ = ["BadDatFile", "DatFile", "DatInfo", "MemberIO", "Problem", "build", "delete",
           "replace", "update"]


def _function(extension_function):
    """The extension's function as a Python one: help() then tells a function
    of this module, not a method of the capsule pybind11 binds it to."""
    @_functools.wraps(extension_function)
    def call(*args, **kwargs):
        return extension_function(*args, **kwargs)

    call.__signature__ = _inspect.signature(extension_function)
    call.__module__ = __name__
    return call


build = _function(_orvik.build)
update = _function(_orvik.update)
delete = _function(_orvik.delete)
replace = _function(_orvik.replace)

for _class in (DatFile, DatInfo, MemberIO, Problem):
    _class.__module__ = __name__
del _class
