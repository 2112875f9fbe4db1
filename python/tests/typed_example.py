"""A program typed as a user of the module types one: mypy --strict passes it."""
import io
import pathlib
from typing import List

import orvik


def sizes(path: pathlib.Path) -> List[int]:
    with orvik.DatFile(path) as dat:
        return [info.file_size for info in dat.infolist() if info.extractable]


def rebuild(path: str, text: str) -> bool:
    def told(done: int, total: int) -> bool:
        return done <= total

    written = orvik.build(path, [("README.TXT", text.encode()),
                                 (b"LOGO.PIC", pathlib.Path("logo.pic"))], progress=told)
    orvik.replace(path, "README.TXT", bytearray(len(text)))
    return written and orvik.delete(path, "LOGO.PIC")


def first_problem(data: bytes) -> str:
    try:
        with orvik.DatFile(data) as dat:
            problems = dat.testdat()
            with dat.open(dat.namelist()[0]) as member:
                member.seek(0)
            return problems[0].kind if problems else "none"
    except orvik.BadDatFile as error:
        return f"{error.member}: {error}"


def copied(data: bytes) -> bytes:
    buffer = io.BytesIO()
    with orvik.DatFile(data) as old, orvik.DatFile(buffer, "w") as new:
        for name in old.namelist():
            new.writestr(name, old.read(name))
    return buffer.getvalue()
