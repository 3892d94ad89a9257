"""Decoders of the modules' replies and streamed records.

Every ``decode_*`` function takes bytes and returns ``(status, value)``: the
value is unspecified unless ``status`` is ``DecodeStatus.OK``. Records are
objects with named fields whose names carry their units (``wavelength_nm``,
``attenuation_db``) or that have a ``unit`` field; sweeps, measurement
packets, PMD scans and fast-power-meter acquisitions are numpy arrays."""
# Written by python/make_stubs.py from the compiled module: do not edit.

from typing import Any, List, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt


class DecodeStatus(int):
    """How a record decoded."""
    OK: DecodeStatus
    SHORT_RECORD: DecodeStatus
    LONG_RECORD: DecodeStatus
    MALFORMED: DecodeStatus
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

def status_text(status: DecodeStatus) -> str:
    """'ok', 'short record', 'long record' or 'malformed record'."""

POWER_PACKET_SIZE: int
PDL_PACKET_SIZE: int
FPM_RECORD_SIZE: int
WAVE_BIT_N: int
WAVE_BIT_C: int
WAVE_BIT_EVENT14: int
WAVE_BIT_EVENT15: int
MWM_BIT_N: int
MWM_BIT_EVENT14: int
MWM_BIT_LAST: int
def decode_decimal_text(data: bytes) -> Tuple[DecodeStatus, float]:
    """A decimal number filling the whole text ('+045.0', '1550.123'): (status, float)."""

def decode_counted_text(data: bytes) -> Tuple[DecodeStatus, bytes]:
    """An identity text led by four digits counting its characters: (status, the characters after them as bytes)."""

class PowerPacketKind(int):
    """What a 15-byte packet carries."""
    READING: PowerPacketKind
    REFERENCE: PowerPacketKind
    MIN_REFLECTION: PowerPacketKind
    OPTICAL_POWER: PowerPacketKind
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class WavelengthUnit(int):
    """How bytes 2 and 3 of a power packet carry the wavelength."""
    NANOMETRES: WavelengthUnit
    TENTHS_OF_NANOMETRE: WavelengthUnit
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

def power_meter_wavelength_unit(module_id: int) -> WavelengthUnit:
    """The wavelength unit of a power-meter module ID (tenths for the CPM family)."""

class ReadingField:
    """An 11-character reading field."""
    @property
    def text(self) -> bytes:
        """The field as sent."""
    @property
    def value(self) -> float:
        """Mantissa × 10^exponent."""
    @property
    def decimals(self) -> int:
        """Decimal places shown."""
    def __repr__(self) -> str:
        ...

def decode_reading_field(data: bytes) -> Tuple[DecodeStatus, ReadingField]:
    """An 11-character reading field such as b'-017.456+00'."""

class PowerPacket:
    """One 15-byte packet of the power-meter family."""
    @property
    def kind(self) -> PowerPacketKind:
        """PowerPacketKind."""
    @property
    def flagged(self) -> bool:
        """Bit 7 of byte 0."""
    @property
    def display_mode(self) -> int:
        """0 W, 1 dBm, 2 relative, 3 test reading; -1 for other kinds."""
    @property
    def channel(self) -> int:
        """The four-channel meter's channel, or the PDL channel byte."""
    @property
    def module_flags(self) -> int:
        """Bits 0-2 of byte 1."""
    @property
    def wavelength_nm(self) -> float:
        """Wavelength in nm (0 for OPTICAL_POWER)."""
    @property
    def reading(self) -> ReadingField:
        """The reading field (ReadingField)."""
    @property
    def value(self) -> float:
        """The reading's value, in unit."""
    @property
    def unit(self) -> str:
        """'W', 'dBm', 'dB', or '' for the test reading."""
    def __repr__(self) -> str:
        ...

def decode_power_packet(data: bytes, unit: WavelengthUnit = <WavelengthUnit.NANOMETRES: 0>) -> Tuple[DecodeStatus, PowerPacket]:
    """A reading, reference or minimum-reflection packet (15 bytes): (status, PowerPacket)."""

def decode_power_packets(data: bytes, unit: WavelengthUnit = <WavelengthUnit.NANOMETRES: 0>) -> Tuple[DecodeStatus, List[PowerPacket]]:
    """Consecutive 15-byte packets: (status, list of PowerPacket)."""

def decode_pdl_optical_power(data: bytes) -> Tuple[DecodeStatus, PowerPacket]:
    """The PDL meter's answer to '?' (15 bytes): (status, PowerPacket)."""

def decode_pdl_reflection_packet(data: bytes) -> Tuple[DecodeStatus, PowerPacket]:
    """A reflection-mode packet of the PDL meter (75 bytes)."""

PDL_DUT_SAMPLE: int
PDL_DUT_MEAN: int
PDL_DUT_DEVIATION: int
PDL_CPL_SAMPLE1: int
PDL_CPL_MEAN1: int
PDL_CPL_DEVIATION1: int
PDL_CPL_SAMPLE2: int
PDL_CPL_MEAN2: int
PDL_CPL_DEVIATION2: int
class PdlResult:
    """A PDL-mode result packet (DUT or CPL)."""
    @property
    def cpl(self) -> bool:
        """A CPL packet, else DUT."""
    @property
    def reference(self) -> bool:
        """A reference acquisition."""
    @property
    def last(self) -> bool:
        """The acquisition's last packet."""
    @property
    def count(self) -> int:
        """The packet's number in its acquisition."""
    @property
    def values(self) -> npt.NDArray[np.float32]:
        """The values in the order sent (float32, 5 for DUT, 13 for CPL); index with the PDL_ constants."""

def decode_pdl_result(data: bytes) -> Tuple[DecodeStatus, PdlResult]:
    """A DUT or CPL packet (75 bytes): (status, PdlResult)."""

def fpm_unit_name(unit: int) -> str:
    """'W' (1), 'dBm' (3), 'dB' (4) or '' (0, 2)."""

class FpmRecord:
    """A 7-byte power or reference record."""
    @property
    def reference(self) -> bool:
        """A reference record (watts)."""
    @property
    def channel(self) -> int:
        """1-based channel."""
    @property
    def unit_code(self) -> int:
        """The channel's unit number."""
    @property
    def unit(self) -> str:
        """The value's unit: 'W', 'dBm', 'dB' or ''."""
    @property
    def averaging(self) -> bool:
        """Averaging on."""
    @property
    def digits(self) -> int:
        """Significant digits (power records)."""
    @property
    def high_dynamic_range(self) -> bool:
        """High dynamic range."""
    @property
    def range_number(self) -> int:
        """Range number."""
    @property
    def value(self) -> float:
        """The value, in unit."""

class FpmChannelBlock:
    """A channel block of a non-continuous acquisition."""
    @property
    def channel(self) -> int:
        """1-based channel."""
    @property
    def unit_code(self) -> int:
        """The channel's unit number."""
    @property
    def unit(self) -> str:
        """The values' unit."""
    @property
    def last(self) -> bool:
        """The acquisition's last block."""
    @property
    def high_dynamic_range(self) -> bool:
        """High dynamic range."""
    @property
    def range_number(self) -> int:
        """Range number."""
    @property
    def values(self) -> npt.NDArray[np.float32]:
        """The readings (float32 numpy array), in unit."""

class FpmEmission:
    """One emission of a fast power meter."""
    @property
    def mode(self) -> int:
        """The acquisition mode."""
    @property
    def continuous(self) -> bool:
        """Continuous (records)."""
    @property
    def records(self) -> List[FpmRecord]:
        """Continuous: the records (FpmRecord), channel 1 first."""
    @property
    def readings_per_channel(self) -> int:
        """Non-continuous: the readings of each block."""
    @property
    def blocks(self) -> List[FpmChannelBlock]:
        """Non-continuous: the channel blocks (FpmChannelBlock), channel 1 first."""
    @property
    def last(self) -> bool:
        """Non-continuous: the last emission."""
    @property
    def values(self) -> npt.NDArray[Any]:
        """The values as one float32 array: continuous, one per record (shape (records,)); non-continuous, one row per block (shape (blocks, readings_per_channel))."""

def decode_fpm_record(data: bytes) -> Tuple[DecodeStatus, FpmRecord]:
    """One 7-byte record: (status, FpmRecord)."""

def decode_fpm_emission(data: bytes) -> Tuple[DecodeStatus, FpmEmission]:
    """One emission as WM_MOD_DATA_READY announced it: (status, FpmEmission)."""

def fpm_non_continuous_size(data: bytes) -> int:
    """The size of the non-continuous emission at the start of data, or 0."""

def decode_fpm_acquisition(data: bytes) -> Tuple[DecodeStatus, npt.NDArray[np.float32]]:
    """A saved non-continuous acquisition (its emissions back to back): (status, float32 array of shape (channels, readings)), each channel's readings of every emission in one row."""

class WaveReading:
    """A reading '1556.354 275.16 0x60000000'."""
    @property
    def wavelength_nm(self) -> float:
        """Wavelength in nm."""
    @property
    def power(self) -> float:
        """Power as the module shows it."""
    @property
    def status(self) -> int:
        """Status word (WAVE_BIT_ constants)."""
    def __repr__(self) -> str:
        ...

def decode_wave_reading(data: bytes) -> Tuple[DecodeStatus, WaveReading]:
    """A reading text, with or without its zero byte: (status, WaveReading)."""

def decode_length_byte_text(data: bytes) -> Tuple[DecodeStatus, bytes]:
    """A text led by a length byte ('i', 't', 'v' replies): (status, bytes)."""

class OsaSweep:
    """A sweep block of the spectrum analyser."""
    @property
    def start_nm(self) -> float:
        """First wavelength in nm."""
    @property
    def stop_nm(self) -> float:
        """Last wavelength in nm."""
    @property
    def kind(self) -> int:
        """Byte 10."""
    @property
    def samples(self) -> npt.NDArray[np.int16]:
        """The levels in hundredths of dBm (int16 numpy array), start first."""
    @property
    def levels_dbm(self) -> npt.NDArray[np.float64]:
        """The levels in dBm (float64 numpy array)."""
    @property
    def wavelengths_nm(self) -> npt.NDArray[np.float64]:
        """The wavelength of each sample in nm (float64), spread evenly from start to stop."""

def decode_osa_sweep(data: bytes) -> Tuple[DecodeStatus, OsaSweep]:
    """A whole sweep block, its count included: (status, OsaSweep)."""

class MwmPacket:
    """A measurement packet of the multi-wavelength meter."""
    @property
    def first_value(self) -> float:
        """0.0 in a dropout packet."""
    @property
    def second_value(self) -> float:
        """The second header value."""
    @property
    def status(self) -> int:
        """Status word (MWM_BIT_ constants)."""
    @property
    def samples(self) -> npt.NDArray[np.float32]:
        """The samples (float32 numpy array)."""

def decode_mwm_packet(data: bytes) -> Tuple[DecodeStatus, MwmPacket]:
    """A measurement packet, its length included: (status, MwmPacket)."""

class MwmInfo:
    """The 'i' reply of the multi-wavelength meter."""
    @property
    def sample_count(self) -> int:
        """Samples per packet."""
    @property
    def parameters(self) -> List[float[3]]:
        """The three figures after the count."""
    @property
    def walk_low(self) -> float:
        """Lower bound of the header values' walks."""
    @property
    def walk_high(self) -> float:
        """Upper bound."""
    @property
    def tail(self) -> int:
        """The last word."""

def decode_mwm_info(data: bytes) -> Tuple[DecodeStatus, MwmInfo]:
    """The 30-byte 'i' reply: (status, MwmInfo)."""

def decode_mwm_text(data: bytes) -> Tuple[DecodeStatus, bytes]:
    """The 't' and 'v' replies: (status, bytes)."""

def decode_pmd_word(data: bytes) -> Tuple[DecodeStatus, int]:
    """A 16-bit reply, most significant byte first: (status, int)."""

def decode_pmd_count(data: bytes) -> Tuple[DecodeStatus, int]:
    """The 4-byte reply of the raw acquisition start: (status, int)."""

def decode_pmd_samples(data: bytes) -> Tuple[DecodeStatus, npt.NDArray[np.uint16]]:
    """Measurement packets (a PMD scan): (status, uint16 numpy array in scan order)."""

class PmdScanSetup:
    """Setup block 4, the scan setup."""
    @property
    def wavelength_index(self) -> int:
        """Wavelength index."""
    @property
    def wavelength_nm(self) -> int:
        """Wavelength in nm."""
    @property
    def center(self) -> int:
        """Centre, motor position units."""
    @property
    def scan_start(self) -> int:
        """Scan start, motor units."""
    @property
    def scan_stop(self) -> int:
        """Scan stop, motor units."""
    @property
    def fixed1(self) -> int:
        """Bytes 17-20 (200)."""
    @property
    def range(self) -> int:
        """Range."""
    @property
    def point_count(self) -> int:
        """Points of a scan."""
    @property
    def dc_gain(self) -> int:
        """DC gain."""
    @property
    def fixed2(self) -> int:
        """Bytes 27-28 (2)."""

class PmdSetup:
    """A setup block; only the members of its block are set."""
    @property
    def block(self) -> int:
        """0, 1, 4, 6 or 7."""
    @property
    def wavelengths_nm(self) -> List[int[8]]:
        """Block 0: wavelengths."""
    @property
    def centers(self) -> List[int[8]]:
        """Block 1: centres."""
    @property
    def scan(self) -> PmdScanSetup:
        """Block 4: PmdScanSetup."""
    @property
    def max_center(self) -> int:
        """Block 6."""
    @property
    def range_count(self) -> int:
        """Block 7."""
    @property
    def lower_span(self) -> List[int[10]]:
        """Block 7."""
    @property
    def upper_span(self) -> List[int[10]]:
        """Block 7."""

def decode_pmd_setup(data: bytes) -> Tuple[DecodeStatus, PmdSetup]:
    """A setup block ('i' with 0, 1, 4, 6 or 7): (status, PmdSetup)."""

class FvaSettings:
    """The attenuator's setting text."""
    @property
    def wavelength_nm(self) -> float:
        """Wavelength in nm."""
    @property
    def attenuation_db(self) -> float:
        """Attenuation in dB."""
    @property
    def low_limit_db(self) -> float:
        """Low limit in dB."""
    @property
    def high_limit_db(self) -> float:
        """High limit in dB."""

def decode_fva_attenuation(data: bytes) -> Tuple[DecodeStatus, float]:
    """An attenuation reply such as b'-010.500': (status, dB)."""

def decode_fva_wavelength(data: bytes) -> Tuple[DecodeStatus, float]:
    """A wavelength reply (8 bytes): (status, nm)."""

def decode_fva_settings(data: bytes) -> Tuple[DecodeStatus, FvaSettings]:
    """The 33-byte setting text of command L: (status, FvaSettings)."""

def decode_tms_position(data: bytes) -> Tuple[DecodeStatus, float]:
    """The 'L?' reply such as b'1550.123': (status, float)."""

def decode_supp_position(data: bytes) -> Tuple[DecodeStatus, float]:
    """A 'd' position text such as b'+045.0': (status, float)."""

def decode_supp_a_text(data: bytes) -> Tuple[DecodeStatus, float]:
    """The 'a' text such as b'12.5': (status, float)."""

def decode_supp_calibration(data: bytes) -> Tuple[DecodeStatus, List[float]]:
    """The 'i' reply with selector 4: (status, six floats)."""
