"""The package's types as mypy sees them: its stub passes a typed program,
refuses text where a member's bytes belong, and matches the module as it
runs (mypy.stubtest, allowed only what pybind11 cannot express)."""
import os
import pathlib
import subprocess
import sys

import pytest

import orvik

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = pathlib.Path(orvik.__file__).resolve().parent.parent


def mypy(*args, cwd):
    try:
        import mypy  # noqa: F401 pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        pytest.skip("mypy is not installed (Debian: apt-get install mypy)")
    env = dict(os.environ, MYPYPATH=str(PACKAGE), PYTHONPATH=str(PACKAGE))
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, check=False,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def test_mypy_passes_a_typed_program_and_refuses_text_as_data(work):
    run = mypy("mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
               str(HERE / "typed_example.py"), cwd=work)
    assert run.returncode == 0, run.stdout
    (work / "wrong.py").write_text('import orvik\norvik.build("S.DAT", [("A.TXT", "hello")])\n'
                                   'orvik.DatFile("S.DAT", 5)\n')
    run = mypy("mypy", "--no-incremental", "--cache-dir", os.devnull, "wrong.py", cwd=work)
    assert run.returncode == 1
    assert [line.split(":")[1] for line in run.stdout.splitlines() if ": error:" in line] == \
        ["2", "3"], run.stdout


def test_stubtest_finds_the_stub_true_to_the_module(work):
    run = mypy("mypy.stubtest", "orvik", "--allowlist",
               str(HERE.parent / "stubtest-allowlist.txt"), cwd=work)
    assert run.returncode == 0, run.stdout
