"""The stub file names what the module holds, and every public name has its
docstring, so that an editor's completion and help(orvik) both tell it."""
import ast
import inspect
import pathlib

import orvik

STUB = pathlib.Path(__file__).resolve().parent.parent / "orvik" / "__init__.pyi"


def public(names):
    return {n for n in names if not n.startswith("_")}


def stub_names():
    tree = ast.parse(STUB.read_text())
    names, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names.add(node.name)
            classes[node.name] = public(
                n.name if isinstance(n, ast.FunctionDef) else n.target.id
                for n in node.body if isinstance(n, (ast.FunctionDef, ast.AnnAssign)))
        elif isinstance(node, ast.FunctionDef):
            names.add(node.name)
    return names, classes


def test_the_stub_names_the_module():
    names, classes = stub_names()
    module = {n for n in public(dir(orvik)) if n != "annotations"}
    assert names == module
    # BadDatFile's attributes are its instances', which the error tests see.
    for name, members in classes.items():
        if name != "BadDatFile":
            assert members == public(dir(getattr(orvik, name))), name


def documentation(thing, name):
    """The docstring of `thing` without the signature line that pybind11
    writes first."""
    lines = (thing.__doc__ or "").strip().splitlines()
    if lines and lines[0].startswith(name + "("):
        lines = lines[1:]
    return "\n".join(lines).strip()


def test_every_public_name_has_a_docstring():
    assert orvik.__doc__
    for name in public(dir(orvik)):
        thing = getattr(orvik, name)
        if isinstance(thing, str):
            continue
        assert documentation(thing, name), name
        if isinstance(thing, type) and thing is not orvik.BadDatFile:
            for member in public(vars(thing)):
                assert documentation(getattr(thing, member), member), f"{name}.{member}"


def test_signatures_read_as_python_writes_them():
    cases = [
        (orvik.build, "(path, members, *, progress=None)"),
        (orvik.update, "(path, members, *, progress=None)"),
        (orvik.delete, "(path, names, *, progress=None)"),
        (orvik.replace, "(path, name, data)"),
        (orvik.DatFile, "(file, mode='r')"),
        (orvik.DatFile.read, "(self, /, name)"),
        (orvik.DatFile(b"\0\0").read, "(name)"),
        (orvik.DatFile.extractall, "(self, path=None, members=None)"),
        (orvik.DatFile.write, "(self, filename, arcname=None)"),
        (orvik.MemberIO.seek, "(self, offset, whence=0, /)"),
    ]
    assert [str(inspect.signature(thing)) for thing, _ in cases] == [text for _, text in cases]
    # Every public method has one, so that help() shows no C++ types.
    for name in public(dir(orvik)):
        thing = getattr(orvik, name)
        if isinstance(thing, type) and not issubclass(thing, Exception):
            for member in public(vars(thing)):
                if callable(getattr(thing, member)):
                    inspect.signature(getattr(thing, member))
    assert orvik.build.__module__ == orvik.DatFile.__module__ == "orvik"
