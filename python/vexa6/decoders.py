"""Decoders of the modules' replies and streamed records.

Every ``decode_*`` function takes bytes and returns ``(status, value)``: the
value is unspecified unless ``status`` is ``DecodeStatus.OK``. Records are
objects with named fields whose names carry their units (``wavelength_nm``,
``attenuation_db``) or that have a ``unit`` field; sweeps, measurement
packets, PMD scans and fast-power-meter acquisitions are numpy arrays.
"""

from ._vexa6 import decoders as _compiled

__all__ = sorted(name for name in vars(_compiled) if not name.startswith("_"))
globals().update({name: getattr(_compiled, name) for name in __all__})
del _compiled
