"""Frame and Simulator: the class interface from Python."""

import threading
import time

import numpy as np
import pytest

import vexa6

WAVE = 3  # slot of the wavelength meter
FVA = 5  # slot of the attenuator

pytestmark = pytest.mark.vexa6_modules({WAVE: (322, "Lab bench"), FVA: 56})


def test_scan_and_identity(simulated_frame):
    sim = simulated_frame.sim
    assert sim.scan_hardware() == [WAVE, FVA]
    assert sim.get_module_id(WAVE) == 322
    assert sim.is_module_detected(FVA) == 1
    assert sim.is_module_detected(4) == 0
    assert sim.get_module_serial_num(WAVE) == (1, b"SIM03_0322")
    assert sim.read_modules_bitmap() == (1 << WAVE) | (1 << FVA)


def test_command_and_reply_as_bytes(simulated_frame):
    sim = simulated_frame.sim
    # Any buffer goes in; the reply comes back as bytes.
    for frame in (b">v<", bytearray(b">v<"), memoryview(b"x>v<")[1:], np.frombuffer(b">v<", "u1")):
        assert sim.send_module_command(WAVE, frame) == 1
        result, reply = sim.read_bytes_from_module(WAVE, 64)
        assert result == 1
        assert reply == b")ZR-8840 Wavelength Meter Simulator v.1.0\x00"
    # A capacity shorter than the reply gives that many bytes.
    sim.send_module_command(WAVE, b">v<")
    assert sim.read_bytes_from_module(WAVE, 5) == (1, b")ZR-8")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.get_module_serial_num(WAVE, 9), (0, b"")),  # too short for the text
        (lambda s: s.read_standard_eeprom(WAVE, 64)[0], 0),
        (lambda s: s.get_module_id(27), 0),
        (lambda s: s.send_module_command(27, b">v<"), 0),
        (lambda s: s.read_bc(27, 10), b""),
        (lambda s: s.get_module_with_handle(12345), 0xFFFF),
        (lambda s: s.write_bytes_to_module(WAVE, b""), 0),
        (lambda s: s.get_handle_with_module(28), 0),
    ],
)
def test_failures_keep_their_cpp_values(simulated_frame, call, expected):
    assert call(simulated_frame.sim) == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.send_module_command(WAVE, ">v<"),  # a str is not bytes
        lambda s: s.send_module_command(WAVE, 3),
        lambda s: s.get_module_id(-1),
        lambda s: s.read_io(WAVE, 0x10000),
        lambda s: s.soft_int(0x10, [0] * 7),
        lambda s: s.exec_sequence(WAVE, [1.5], 1),
    ],
)
def test_only_type_errors_raise(simulated_frame, call):
    with pytest.raises(TypeError):
        call(simulated_frame.sim)


def test_hardware_path_without_a_driver_fails_quietly():
    frame = vexa6.Frame()
    assert frame.get_nb_modules() == 27
    assert frame.is_module_detected(27) == 0
    assert frame.read_io(99, 4) == (0, 0)
    assert frame.get_version() == 0
    assert frame.scan_hardware() == []
    assert frame.read_ram(0, 16) == b""


def test_exec_sequence_on_a_simulated_module(simulated_frame):
    sim = simulated_frame.sim
    # One sequence of two words: write 0x02 to register 5, then read register
    # 6 and keep the byte.
    table = [(4 << 16) | 1, 2, vexa6.SEQ_WRITE_IMMEDIATE | (0x02 << 24) | 5,
             vexa6.SEQ_STORE | vexa6.SEQ_END | 6]
    result, output = sim.exec_sequence(FVA, table, 1)
    assert result == 1
    assert len(output) == 1
    # Entry 0 and an empty table are refused as in C++.
    assert sim.exec_sequence(FVA, table, 0)[0] == 0
    assert sim.exec_sequence(FVA, [], 1)[0] == 0
    # A block write whose count runs past the write data reads no further
    # than what was handed over.
    block = [(3 << 16) | 1, 2, vexa6.SEQ_BLOCK_WRITE | vexa6.SEQ_END | 4]
    assert sim.exec_sequence(FVA, block, 1, write_data=b"\xff\xff\x01")[0] in (0, 1)


def test_otdr_trace_is_a_numpy_array(simulated_frame):
    result, trace = simulated_frame.sim.xfer_otdr_trace(WAVE, 16, 0, 0)
    assert trace.dtype == np.uint32 and trace.shape == (16,)
    assert result in (0, 1)


def test_sleeping_command_releases_the_gil(simulated_frame):
    """One thread blocked in a command that sleeps (an attenuator move of
    4.6 dB), the other makes progress meanwhile: with the clock's time moved
    by hand only, the move returns once the main thread has advanced it by
    every millisecond the move sleeps, and not before."""
    sim, clock = simulated_frame.sim, simulated_frame.clock
    clock.set_stepped(False)
    clock.set_auto_advance(False)
    done = threading.Event()

    def move():
        sim.send_module_command(FVA, b">A-005.000<")
        done.set()

    worker = threading.Thread(target=move)
    worker.start()
    advanced = 0
    deadline = time.monotonic() + 60
    while not done.is_set() and time.monotonic() < deadline:
        asleep = clock.slept_ms()
        if asleep > advanced:
            assert not done.is_set()
            clock.advance(asleep - advanced)
            advanced = asleep
        else:
            time.sleep(0.001)
    worker.join(10)
    assert done.is_set() and not worker.is_alive()
    assert advanced == clock.slept_ms() >= 400  # about 570 ms of moving
    assert clock.get_tick_count() == 1000 + advanced
    assert sim.read_string_from_module(FVA, 64)[0] == 1
