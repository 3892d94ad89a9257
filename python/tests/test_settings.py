"""Settings: the store as Python values."""

import pytest

from vexa6 import Settings

KEY = "SOFTWARE\\TARSEK\\TEST"


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_REGISTRY", str(tmp_path / "registry.db"))
    return tmp_path / "registry.db"


def test_values_keep_their_types(store):
    assert Settings.path() == str(store)
    assert Settings.set(KEY, "Count", 0xFFFFFFFF)
    assert Settings.set(KEY, "Name", "fibre \u00e9")
    assert Settings.set(KEY, "Blob", b"\x00\x01\xff")
    assert Settings.set(KEY, "Odd", b"\x01\x02", type=7)
    assert Settings.get(KEY, "count") == 0xFFFFFFFF  # names compared without case
    assert Settings.get(KEY, "Name") == "fibre \u00e9"
    assert Settings.get(KEY, "Blob") == b"\x00\x01\xff"
    odd = Settings.get_value(KEY, "Odd")
    assert (odd.type, odd.data, odd.value) == (7, b"\x01\x02", b"\x01\x02")
    named = Settings.get_value(KEY, "Name")
    assert named.type == Settings.TYPE_STRING and named.data == "fibre \u00e9".encode() + b"\0"
    assert [v.name for v in Settings.values(KEY)] == ["Count", "Name", "Blob", "Odd"]


def test_missing_things_are_none_or_false(store):
    assert Settings.get(KEY, "Nothing") is None
    assert Settings.get_value(KEY, "Nothing") is None
    assert Settings.values(KEY) is None
    assert Settings.list(KEY) is None
    assert Settings.export_text(KEY) is None
    assert Settings.delete(KEY) is False
    assert Settings.delete(KEY, "Nothing") is False


@pytest.mark.parametrize("value", [-1, 2**32, 1.5, None, ["x"]])
def test_values_out_of_range_are_type_errors(store, value):
    with pytest.raises(TypeError):
        Settings.set(KEY, "Bad", value)


def test_list_and_delete(store):
    Settings.set(KEY + "\\A", "x", 1)
    Settings.set(KEY + "\\B\\C", "y", 2)
    assert sorted(Settings.list(KEY)) == ["A", "B"]
    assert Settings.delete(KEY + "\\A", "x") is True
    assert Settings.values(KEY + "\\A") == []
    assert Settings.delete(KEY + "\\B") is True
    assert Settings.list(KEY) == ["A"]


def test_names_that_are_not_utf8_survive(store):
    name = b"caf\xe9".decode("utf-8", "surrogateescape")
    assert Settings.set(KEY, name, "x")
    assert [v.name for v in Settings.values(KEY)] == [name]


def test_export_then_import_reproduces_every_value(store, tmp_path, monkeypatch):
    Settings.set(KEY, "Count", 42)
    Settings.set(KEY, "Name", "a\"b\\c")
    Settings.set(KEY + "\\Sub", "Blob", b"\x00\xfe")
    text = Settings.export_text(KEY)
    assert text.startswith("REGEDIT4\r\n")
    monkeypatch.setenv("VEXA_REGISTRY", str(tmp_path / "other.db"))
    assert Settings.import_text(text) == (True, "")
    assert Settings.export_text(KEY) == text
    # Bytes are taken too: UTF-16 with its byte-order mark.
    Settings.delete(KEY)
    assert Settings.import_text(text.encode("utf-16")) == (True, "")
    assert Settings.get(KEY + "\\Sub", "Blob") == b"\x00\xfe"


def test_malformed_import_changes_nothing(store):
    ok, error = Settings.import_text(
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + KEY + "]\r\n\"A\"=dword:1\r\ngarbage\r\n")
    assert not ok and error.startswith("line ")
    assert Settings.values(KEY) is None


def test_unusable_store_says_why(tmp_path, monkeypatch):
    monkeypatch.setenv("VEXA_REGISTRY", str(tmp_path / "no" / "such" / "folder" / "r.db"))
    assert Settings.set(KEY, "x", 1) is False
    assert Settings.open_error() != ""
