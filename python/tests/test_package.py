"""The package as users meet it: docstrings, stubs, the installed tree."""

import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import vexa6
from vexa6 import decoders, pytest_plugin

SOURCE = pathlib.Path(__file__).resolve().parents[1]


def public_names():
    for module in (vexa6, decoders, pytest_plugin):
        yield module.__name__, module
        for name, value in vars(module).items():
            if name.startswith("_") or inspect.ismodule(value) or not callable(value):
                continue
            if getattr(value, "__module__", "").startswith(("pytest", "_pytest", "os", "shutil")):
                continue
            yield "%s.%s" % (module.__name__, name), value
            if inspect.isclass(value) and not hasattr(value, "__members__"):
                for key, member in vars(value).items():
                    if not key.startswith("_") and (callable(member) or isinstance(
                            member, (property, staticmethod))):
                        yield "%s.%s.%s" % (module.__name__, name, key), member


def test_every_name_has_a_docstring():
    missing = []
    for name, value in public_names():
        doc = value.__func__.__doc__ if isinstance(value, staticmethod) else value.__doc__
        # pybind11 puts the signature first: a docstring is what comes after it.
        text = "\n".join(l for l in (doc or "").splitlines() if " -> " not in l or "(" not in l)
        if not text.strip():
            missing.append(name)
    assert missing == []


def test_stubs_are_what_the_module_says():
    sys.path.insert(0, str(SOURCE))
    try:
        import make_stubs
    finally:
        sys.path.pop(0)
    for name, text in make_stubs.stubs().items():
        assert (SOURCE / "vexa6" / name).read_text() == text, (
            "%s is stale: run python/make_stubs.py python/vexa6" % name)


@pytest.mark.skipif("VEXA6_BUILD_DIR" not in os.environ,
                    reason="VEXA6_BUILD_DIR names no build tree to install")
def test_installed_package_imports(tmp_path):
    prefix = tmp_path / "prefix"
    # cmake itself runs without the sanitizer runtimes a suite may preload.
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(["cmake", "--install", os.environ["VEXA6_BUILD_DIR"], "--prefix", str(prefix)],
                   env=plain, check=True, capture_output=True, timeout=300)
    site = prefix / "lib" / "python3" / "dist-packages"
    assert (site / "vexa6" / "__init__.pyi").is_file() and (site / "vexa6" / "py.typed").is_file()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    out = subprocess.run(
        [sys.executable, "-c", "import vexa6, vexa6.pytest_plugin; print(vexa6.__file__)"],
        env=env, cwd=str(tmp_path), check=True, capture_output=True, text=True).stdout
    assert out.strip() == str(site / "vexa6" / "__init__.py")
