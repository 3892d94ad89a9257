"""Decoders: named fields, units, numpy arrays of the right shape and type."""

import struct

import numpy as np
import pytest

from vexa6 import decoders as d

OK = d.DecodeStatus.OK


def little(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def test_osa_sweep_is_three_arrays():
    sweep = (bytes([0, 48]) + b">S1007" +
             bytes([0, 3, 0x32, 0x44, 0xBE, 0x9F, 0xFA, 0x44, 0xC4, 0x40, 0x0C]) + b"x" * 24 +
             bytes([0xEB, 0x4C, 0xF9, 0x5C, 0x00, 0x01]) + b"<")
    status, s = d.decode_osa_sweep(sweep)
    assert status == OK
    assert s.samples.dtype == np.int16 and s.samples.tolist() == [-5300, -1700, 1]
    assert not s.samples.flags.writeable
    assert s.levels_dbm.dtype == np.float64
    np.testing.assert_allclose(s.levels_dbm, [-53.0, -17.0, 0.01])
    assert s.wavelengths_nm.shape == (3,)
    assert s.wavelengths_nm[0] == pytest.approx(1524.9993, abs=1e-3)
    assert s.wavelengths_nm[2] == pytest.approx(1570.0015, abs=1e-3)
    # The array keeps the record alive after the record's name is gone.
    samples = s.samples
    del s
    assert samples.tolist() == [-5300, -1700, 1]


def test_mwm_packet_and_pmd_scan():
    packet = bytes([0, 20]) + little(0.00999, 0.0035) + bytes([0, 0x41, 0, 0x04]) + little(2e-6, 0.002)
    status, p = d.decode_mwm_packet(packet)
    assert status == OK
    assert p.status == d.MWM_BIT_LAST | d.MWM_BIT_EVENT14 | d.MWM_BIT_N
    assert p.samples.dtype == np.float32 and p.samples.shape == (2,)
    status, scan = d.decode_pmd_samples(bytes([0x4A, 0x3D, 0x00, 0x01]))
    assert status == OK and scan.dtype == np.uint16 and scan.tolist() == [19005, 1]
    assert scan.flags.writeable  # owned by the caller
    status, _ = d.decode_pmd_samples(b"\x4a")
    assert status == d.DecodeStatus.SHORT_RECORD


def test_fpm_emission_and_acquisition():
    block = (bytes([2, 2, 0, 0x83, 0x60, 0x0C]) + little(-17.0, -17.5) +
             bytes([0x81, 0x61, 0x0C]) + little(2e-5, 3e-5))
    status, e = d.decode_fpm_emission(block)
    assert status == OK and not e.continuous and e.last
    assert [b.channel for b in e.blocks] == [1, 2]
    assert [b.unit for b in e.blocks] == ["dBm", "W"]
    assert e.blocks[0].values.dtype == np.float32
    assert e.values.shape == (2, 2)
    np.testing.assert_allclose(e.values[0], [-17.0, -17.5])
    assert d.fpm_non_continuous_size(block + block) == len(block)
    status, acquisition = d.decode_fpm_acquisition(block + block)
    assert status == OK and acquisition.shape == (2, 4) and acquisition.dtype == np.float32
    np.testing.assert_allclose(acquisition[1], [2e-5, 3e-5, 2e-5, 3e-5])
    status, _ = d.decode_fpm_acquisition(block + block[:5])
    assert status == d.DecodeStatus.SHORT_RECORD

    status, r = d.decode_fpm_record(bytes([0x0B, 0x61, 0x4C]) + little(-17.25))
    assert status == OK
    assert (r.channel, r.unit, r.digits, r.range_number, r.value) == (2, "dBm", 3, 3, -17.25)


def test_power_packets_carry_units():
    status, p = d.decode_power_packet(bytes([0, 0, 0x03, 0x52]) + b"-017.456+00")
    assert status == OK
    assert (p.kind, p.unit, p.wavelength_nm) == (d.PowerPacketKind.READING, "W", 850)
    assert p.value == pytest.approx(-17.456) and p.reading.decimals == 3
    status, packets = d.decode_power_packets(bytes([0, 0, 0x03, 0x52]) + b"-017.456+00")
    assert status == OK and len(packets) == 1


@pytest.mark.parametrize(
    "decoder, data, value",
    [
        (d.decode_decimal_text, b"+045.0", 45.0),
        (d.decode_counted_text, b"0003abc", b"abc"),
        (d.decode_length_byte_text, b"\x04abc\x00", b"abc"),
        (d.decode_fva_attenuation, b"-010.500", -10.5),
        (d.decode_tms_position, b"1550.123", 1550.123),
        (d.decode_supp_position, b"+045.0", 45.0),
        (d.decode_supp_a_text, b"12.5", 12.5),
        (d.decode_pmd_word, b"\x0e\x00", 3584),
        (d.decode_pmd_count, b"\x00\x00\x0e\x00", 3584),
    ],
)
def test_plain_replies(decoder, data, value):
    assert decoder(data) == (OK, pytest.approx(value))


def test_texts_that_are_not_utf8_stay_bytes():
    assert d.decode_counted_text(b"0002\xff\xfe") == (OK, b"\xff\xfe")


@pytest.mark.parametrize("decoder", [d.decode_wave_reading, d.decode_osa_sweep,
                                     d.decode_mwm_packet, d.decode_fpm_emission,
                                     d.decode_pdl_result, d.decode_pmd_setup])
def test_nothing_is_never_ok(decoder):
    assert decoder(b"")[0] != OK
    assert decoder(b"\xff" * 3)[0] != OK


def test_decoders_of_what_the_simulator_sends(simulated_frame):
    from vexa6.pytest_plugin import lay_out
    lay_out({4: 5, 11: 351, 12: 285})
    sim = simulated_frame.sim

    def query(slot, frame, capacity=65536):
        sim.clean_fifo(slot)
        sim.send_module_command(slot, frame)
        return sim.read_bytes_from_module(slot, capacity)[1]

    status, packets = d.decode_power_packets(query(4, b">?4<"))
    assert status == OK and [p.channel for p in packets] == [0, 1, 2, 3]
    status, packet = d.decode_mwm_packet(query(11, b">?<"))
    assert status == OK and packet.samples.shape == (8193,) and packet.samples.dtype == np.float32
    status, setup = d.decode_pmd_setup(query(12, b">i7<"))
    assert status == OK and setup.range_count == 8 and setup.upper_span[9] == 16000
