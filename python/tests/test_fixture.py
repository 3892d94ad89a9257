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
    window = simulated_frame.window(3)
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
    assert simulated_frame.clock is None  # the stepped clock is bound later
