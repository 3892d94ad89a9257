"""Writes the type stubs of the package (vexa6/__init__.pyi, vexa6/decoders.pyi)
from the compiled module's own signatures and docstrings:

    PYTHONPATH=build/python /usr/bin/python3 python/make_stubs.py python/vexa6

The suite checks that the stubs in the tree are what this writes, so a
binding that changes without its stub fails there.
"""

import inspect
import os
import re
import sys

SIGNATURE = re.compile(r"^(?:\d+\. )?(\w*)\((.*)\) -> (.*)$")


def clean(text):
    text = re.sub(r"\bvexa6\._vexa6\.(decoders\.)?", "", text)
    text = re.sub(r"numpy\.ndarray\[numpy\.(\w+)\]", r"npt.NDArray[np.\1]", text)
    text = text.replace("numpy.ndarray", "npt.NDArray[Any]")
    return text


def signatures(obj):
    doc = obj.__doc__ or ""
    found, rest = [], []
    for line in doc.splitlines():
        m = SIGNATURE.match(line.strip())
        if m:
            found.append((clean(m.group(2)), clean(m.group(3))))
        elif line.strip() != "Overloaded function.":
            rest.append(line)
    return found, "\n".join(rest).strip()


def arguments(args, method):
    parts = split(args)
    if method and parts and parts[0].startswith("self"):
        parts[0] = "self"
    return ", ".join(parts)


def split(args):
    parts, depth, cur = [], 0, ""
    for ch in args:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def quoted(doc, indent):
    doc = doc.replace("\\", "\\\\").replace('"""', "'''")
    if "\n" in doc:
        body = "\n".join((indent + l) if l.strip() else "" for l in doc.splitlines())
        return indent + '"""\n' + body + "\n" + indent + '"""'
    return indent + '"""' + doc + '"""'


# The value a decoder gives beside its status.
DECODED = {
    "decode_decimal_text": "float", "decode_counted_text": "bytes",
    "decode_reading_field": "ReadingField", "decode_power_packet": "PowerPacket",
    "decode_power_packets": "List[PowerPacket]", "decode_pdl_optical_power": "PowerPacket",
    "decode_pdl_reflection_packet": "PowerPacket", "decode_pdl_result": "PdlResult",
    "decode_fpm_record": "FpmRecord", "decode_fpm_emission": "FpmEmission",
    "decode_fpm_acquisition": "npt.NDArray[np.float32]", "decode_wave_reading": "WaveReading",
    "decode_length_byte_text": "bytes", "decode_osa_sweep": "OsaSweep",
    "decode_mwm_packet": "MwmPacket", "decode_mwm_info": "MwmInfo", "decode_mwm_text": "bytes",
    "decode_pmd_word": "int", "decode_pmd_count": "int",
    "decode_pmd_samples": "npt.NDArray[np.uint16]", "decode_pmd_setup": "PmdSetup",
    "decode_fva_attenuation": "float", "decode_fva_wavelength": "float",
    "decode_fva_settings": "FvaSettings", "decode_tms_position": "float",
    "decode_supp_position": "float", "decode_supp_a_text": "float",
    "decode_supp_calibration": "List[float]",
}


def function(name, obj, indent, method=False, static=False):
    found, doc = signatures(obj)
    lines = []
    for args, result in found:
        if name in DECODED:
            result = "Tuple[DecodeStatus, %s]" % DECODED[name]
        if len(found) > 1:
            lines.append(indent + "@overload")
        if static:
            lines.append(indent + "@staticmethod")
        lines.append("%sdef %s(%s) -> %s:" % (indent, name, arguments(args, method), result))
        lines.append(quoted(doc, indent + "    ") if doc else indent + "    ...")
    return lines


def enum(name, cls):
    lines = ["class %s(int):" % name, quoted(cls.__doc__.split("\n\nMembers:")[0].strip(), "    ")]
    for member in cls.__members__:
        lines.append("    %s: %s" % (member, name))
    lines += ["    @property", "    def name(self) -> str: ...",
              "    @property", "    def value(self) -> int: ..."]
    return lines


def klass(name, cls):
    if hasattr(cls, "__members__"):
        return enum(name, cls)
    bases = [b.__name__ for b in cls.__bases__ if b.__name__ != "pybind11_object"]
    title = "class %s(%s):" % (name, ", ".join(bases)) if bases else "class %s:" % name
    lines = [title, quoted(inspect.cleandoc(cls.__doc__ or ""), "    ")]
    for key, value in cls.__dict__.items():
        if key.startswith("_") and key not in ("__init__", "__aiter__", "__eq__", "__repr__",
                                                "__enter__", "__exit__"):
            continue
        if isinstance(value, property):
            found, doc = signatures(value.fget)
            kind = found[0][1] if found else "Any"
            doc = doc or (value.__doc__ or "").strip()
            lines += ["    @property", "    def %s(self) -> %s:" % (key, kind),
                      quoted(doc, "        ")]
        elif isinstance(value, staticmethod):
            lines += function(key, value.__func__, "    ", static=True)
        elif callable(value):
            lines += function(key, value, "    ", method=True)
        else:
            lines.append("    %s: %s" % (key, type(value).__name__))
    return lines


def stub(module, header, skip=()):
    out = [header, ""]
    for key, value in vars(module).items():
        if key.startswith("_") or key in skip or inspect.ismodule(value):
            continue
        if inspect.isclass(value):
            out += klass(key, value) + [""]
        elif callable(value):
            out += function(key, value, "") + [""]
        else:
            out.append("%s: %s" % (key, type(value).__name__))
    return "\n".join(out).rstrip() + "\n"


HEADER = '''"""%s"""
# Written by python/make_stubs.py from the compiled module: do not edit.

from typing import Any, List, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt
'''


def stubs():
    # The source package beside this file has no compiled part: the package
    # comes from PYTHONPATH (a build tree's python/ folder).
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
    import vexa6
    from vexa6 import _vexa6, decoders

    main = stub(_vexa6, HEADER % vexa6.__doc__.strip().replace("\\", "\\\\") +
                "\nfrom . import decoders as decoders\n\nSIMULATOR_KEY: str\n__version__: str",
                skip=("__version__",))
    return {"__init__.pyi": main,
            "decoders.pyi": stub(_vexa6.decoders, HEADER % decoders.__doc__.strip())}


def main():
    folder = sys.argv[1]
    for name, text in stubs().items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
