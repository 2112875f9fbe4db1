"""Reading and writing DAT archives: an entry count, a directory of 27-byte
entries and the members' bytes. Reading follows zipfile; writing rewrites
an archive atomically. Names are str (one latin-1 character per stored
byte) or bytes; paths are str, bytes or os.PathLike; a member's data is
bytes-like, or os.PathLike for a file to read."""

import io
import os
from types import TracebackType
from typing import (IO, Callable, Iterable, Iterator, List, Literal, Optional, Tuple, Type, TypeAlias,
                    Union)

__version__: str
__all__ = ["BadDatFile", "DatFile", "DatInfo", "MemberIO", "Problem", "build", "delete",
           "replace", "update"]

# Aliases of the stub alone: the module has no such names.
_StrPath: TypeAlias = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Name: TypeAlias = Union[str, bytes]
# bytes-like: the member's bytes; os.PathLike: a file to read. Never str.
_Data: TypeAlias = Union[bytes, bytearray, memoryview, "os.PathLike[str]", "os.PathLike[bytes]"]
# What DatFile opens: a path, an archive's bytes, or a binary file object.
_Archive: TypeAlias = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray,
                            memoryview, IO[bytes]]
# False stops the call, which then returns False.
_Progress: TypeAlias = Callable[[int, int], object]

class BadDatFile(ValueError):
    """Not a DAT archive, or a damaged one. A ValueError, where
    zipfile.BadZipFile derives from Exception alone."""

    filename: Optional[_StrPath]
    """The archive, as it was given, or None."""
    member: Optional[str]
    """The entry at fault, or None."""

class DatInfo:
    """One directory entry, all of its fields as stored."""

    @property
    def filename(self) -> str:
        """The member's name, each byte one latin-1 character."""
    @property
    def file_size(self) -> int:
        """The size field: the member's length (negative in a damaged archive)."""
    @property
    def offset(self) -> int:
        """Where the member's bytes begin in the archive."""
    @property
    def tag(self) -> int:
        """The entry's tag as stored (the builder writes 5)."""
    @property
    def size_copy(self) -> int:
        """The second size field as stored."""
    @property
    def index(self) -> int:
        """The entry's position in the directory, from 0."""
    @property
    def extractable(self) -> bool:
        """Whether extraction accepts it: a plain file name, bytes in the archive."""

class Problem:
    """A problem testdat() found: an entry's first one, or the count's."""

    @property
    def index(self) -> Optional[int]:
        """The entry's position, or None for the count."""
    @property
    def filename(self) -> Optional[str]:
        """The entry's name, or None for the count."""
    @property
    def kind(self) -> str:
        """'bad_name', 'negative', 'past_end', 'in_directory', 'repeated_name',
        'shared_bytes', 'unreadable' or 'negative_count'."""
    @property
    def other(self) -> Optional[int]:
        """The earlier entry a repeated name or shared bytes point to."""

class MemberIO:
    """The raw reader of one member under DatFile.open()'s BufferedReader."""

    def readable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def writable(self) -> bool: ...
    def isatty(self) -> bool: ...
    def flush(self) -> None: ...
    def fileno(self) -> int:
        """Raises io.UnsupportedOperation."""
    def readinto(self, buffer: Union[bytearray, memoryview], /) -> int:
        """Reads up to len(buffer) bytes into it; returns how many."""
    def read(self, size: Optional[int] = -1, /) -> bytes: ...
    def readall(self) -> bytes: ...
    def seek(self, offset: int, whence: int = 0, /) -> int: ...
    def tell(self) -> int: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def name(self) -> str: ...
    @property
    def mode(self) -> str: ...

class DatFile:
    """A DAT archive read or written (zipfile's ZipFile). Read from a path,
    it holds a shared lock on the archive while open (a rewrite of it by
    this process raises OSError EDEADLK; a child of os.fork() holds no lock
    through it, and its reads raise OSError EBADF there); an archive's bytes
    and file objects lock nothing. Its reads are safe from many threads.
    A writer takes each member's bytes when it is added and writes on
    close(): a path atomically, a file object from its start."""

    def __init__(self, file: _Archive, mode: Literal["r", "w", "a"] = "r") -> None:
        """Opens the archive to read it ("r": a path, an archive's bytes
        lent until close, or a seekable binary file object read through;
        OSError for what is not a regular file, BadDatFile for a directory
        cut short), to write it anew ("w") or to update it ("a"), at a path
        or into a seekable binary file object open for writing, on
        close()."""
    def close(self) -> None:
        """A reader lets the archive go; a writer writes it."""
    def write(self, filename: _StrPath, arcname: Optional[_Name] = None) -> None:
        """Adds the file as the member `arcname` (its file name when None),
        its bytes taken now."""
    def writestr(self, name: _Name, data: Union[bytes, bytearray, memoryview, str]) -> None:
        """Adds the member with `data`: bytes-like, or str (UTF-8)."""
    @property
    def mode(self) -> str: ...
    def __enter__(self) -> "DatFile": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc_value: Optional[BaseException],
                 traceback: Optional[TracebackType], /) -> None: ...
    @property
    def filename(self) -> Optional[_StrPath]:
        """The archive's path, as it was given (a file object's name, or None)."""
    @property
    def closed(self) -> bool: ...
    def namelist(self) -> List[str]:
        """The names in directory order."""
    def infolist(self) -> List[DatInfo]:
        """A DatInfo for every entry, in directory order."""
    def getinfo(self, name: Union[_Name, DatInfo]) -> DatInfo:
        """The first entry named `name` (KeyError when there is none), or a
        DatInfo's own (ValueError for one of another DatFile)."""
    def read(self, name: Union[_Name, DatInfo]) -> bytes:
        """The member's bytes: KeyError for a missing name, BadDatFile for
        bytes not all in the archive."""
    def open(self, name: Union[_Name, DatInfo], mode: str = "r") -> io.BufferedReader:
        """A seekable read-only binary file of the member, read on demand."""
    def extract(self, member: Union[_Name, DatInfo],
                path: Optional[_StrPath] = None) -> Union[str, bytes]:
        """Extracts the member into `path` (or the current directory);
        returns the path of the file made."""
    def extractall(self, path: Optional[_StrPath] = None,
                   members: Optional[Iterable[Union[_Name, DatInfo]]] = None) -> None:
        """Extracts every entry (or `members`) as `orvik /n` does, after
        checking each."""
    def testdat(self) -> List[Problem]:
        """The problems `orvikpak /t` finds; empty for a sound archive."""
    def __len__(self, /) -> int: ...
    def __iter__(self, /) -> Iterator[str]: ...
    def __contains__(self, name: object, /) -> bool: ...

def build(path: _StrPath, members: Iterable[Tuple[_Name, _Data]], *,
          progress: Optional[_Progress] = None) -> bool:
    """Builds the archive from (name, data) pairs, atomically. progress(done,
    total) may raise to stop; Ctrl-C stops it too, the target unchanged."""

def update(path: _StrPath, members: Iterable[Tuple[_Name, _Data]], *,
           progress: Optional[_Progress] = None) -> bool:
    """Replaces the first entry of each name, or adds it, atomically."""

def delete(path: _StrPath, names: Union[_Name, Iterable[_Name]], *,
           progress: Optional[_Progress] = None) -> bool:
    """Drops the first entry of each name, atomically."""

def replace(path: _StrPath, name: _Name, data: _Data) -> None:
    """Overwrites a member's bytes in place with as many new ones."""
