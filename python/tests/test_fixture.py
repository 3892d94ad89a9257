"""The simulated_frame fixture, used as an application's own tests would."""

import os

import pytest

import vexa6
from vexa6 import decoders


@pytest.mark.vexa6_modules({3: 322, 7: (1, "Power meter #41")})
def test_a_bench_of_two_modules(simulated_frame):
    sim = simulated_frame.sim
    assert simulated_frame.slots == [3, 7]
    assert sim.scan_hardware() == [3, 7]
    assert sim.get_module_add_infos(7)[1].startswith(b"Power meter A")
    window = simulated_frame.app_window(3)
    assert sim.get_handle_with_module(3) == window.handle
    sim.send_module_command(3, b">?<", 0, 0x80, 0x80)
    message = window.wait(2000)
    assert message is not None and message.message == vexa6.WM_MOD_CMD_DONE
    status, reading = decoders.decode_wave_reading(sim.read_bytes_from_module(3, 64)[1])
    assert status == decoders.DecodeStatus.OK and reading.wavelength_nm > 1500


@pytest.mark.parametrize("simulated_frame", [{2: 321}, {2: 56}, {2: 1}], indirect=True)
def test_every_layout_scans(simulated_frame):
    assert simulated_frame.sim.scan_hardware() == [2]
    assert vexa6.module_family(simulated_frame.modules[2]) != vexa6.ModuleFamily.NONE


def test_scratch_places_are_the_tests_own(simulated_frame):
    assert vexa6.Settings.path() == simulated_frame.settings_path
    assert os.environ["XDG_RUNTIME_DIR"] == simulated_frame.runtime_folder
    assert vexa6.Window.runtime_folder().startswith(simulated_frame.runtime_folder)
    assert simulated_frame.sim.scan_hardware() == []
    clock = simulated_frame.clock
    assert clock.is_stepped() and vexa6.get_tick_count() == clock.get_tick_count() == 1000


def wave_readings(bc):
    """The readings in a BC buffer's content, each ending with a zero byte."""
    readings = []
    for record in bc.split(b"\0")[:-1]:
        status, reading = decoders.decode_wave_reading(record)
        if status == decoders.DecodeStatus.OK:
            readings.append(reading)
    return readings


@pytest.mark.vexa6_modules({3: 322})
def test_wavelength_logger_streams_one_reading_every_half_second(simulated_frame):
    frame = simulated_frame
    assert frame.valid
    assert frame.sim.enable_inter_srv(3) == 1
    assert frame.send(3, b">*<").message == vexa6.WM_MOD_CMD_DONE

    frame.advance(1500)  # readings at 1, 501 and 1001 ms
    messages = frame.take_messages(3)
    assert [m.message for m in messages] == [vexa6.WM_MOD_DATA_READY] * 3
    readings = wave_readings(frame.read_bc(3))
    assert len(readings) == 3 and all(1500 < r.wavelength_nm < 1600 for r in readings)

    frame.advance(1)  # the fourth, at 1501 ms
    assert len(frame.take_messages(3)) == 1
    assert frame.clock.get_tick_count() == 1000 + 1501

    assert frame.send(3, b">!<").message == vexa6.WM_MOD_CMD_DONE
    frame.advance(10_000)
    assert frame.take_messages() == []


@pytest.mark.vexa6_modules({3: 322})
def test_the_same_calls_give_the_same_bytes(simulated_frame):
    """Two runs of one stream, here and in a frame of its own after it, read
    the same bytes: the fixture starts clock and generator alike."""

    def run(frame):
        frame.sim.enable_inter_srv(3)
        frame.send(3, b">*<")
        frame.advance(2000)
        return frame.read_bc(3)

    first = run(simulated_frame)
    simulated_frame.close()
    with vexa6.TestFrame({3: 322}) as again:
        assert run(again) == first and len(wave_readings(first)) == 4
