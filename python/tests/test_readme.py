"""The README's Python examples, run from the README's own text."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def examples():
    text = README.read_text()
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def scratch_env(tmp_path):
    env = dict(os.environ)
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env.update(VEXA_REGISTRY=str(tmp_path / "registry.db"), XDG_RUNTIME_DIR=str(runtime))
    return env


def test_the_section_has_its_two_examples():
    assert len(examples()) == 2


def test_scan_and_stream_script(tmp_path):
    env = scratch_env(tmp_path)
    setup = ("import vexa6.pytest_plugin as p; p.lay_out({3: 322})")
    subprocess.run([sys.executable, "-c", setup], env=env, check=True)
    script = tmp_path / "scan.py"
    script.write_text(examples()[0])
    out = subprocess.run([sys.executable, str(script)], env=env, check=True, timeout=60,
                         capture_output=True, text=True).stdout.splitlines()
    assert out[0] == "3 322 SIM03_0322"
    readings = [line for line in out[1:] if re.fullmatch(r"1[56]\d\d\.\d{3} nm -?\d+\.\d\d", line)]
    assert len(readings) >= 2 and len(readings) == len(out) - 1


def test_fixture_example(tmp_path):
    (tmp_path / "test_example.py").write_text(examples()[1])
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(tmp_path)], cwd=str(tmp_path), env=scratch_env(tmp_path),
                            timeout=120, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout
