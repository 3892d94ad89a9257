"""Window: waits, selectors and asyncio."""

import asyncio
import selectors

import pytest

import vexa6

WAVE = 3


def test_posted_message_is_taken_once(simulated_frame):
    window = vexa6.Window()
    assert window.valid and window.handle != 0
    assert window.wait(0) is None
    vexa6.post_message(window.handle, vexa6.WM_MOD_CMD_DONE, 7, -2)
    message = window.wait(1000)
    assert message == vexa6.Message(window.handle, vexa6.WM_MOD_CMD_DONE, 7, -2)
    assert window.wait(0) is None


def test_selector_sees_a_waiting_message(simulated_frame):
    window = vexa6.Window()
    with selectors.DefaultSelector() as sel:
        sel.register(window, selectors.EVENT_READ)  # through fileno()
        assert sel.select(0) == []
        vexa6.post_message(window.handle, vexa6.WM_MOD_DATA_READY, 3, 0)
        assert len(sel.select(5)) == 1
    assert window.wait(0).wparam == 3


def test_invalid_window_gives_nothing(monkeypatch, tmp_path):
    folder = tmp_path / "open"
    folder.mkdir(mode=0o777)
    (folder / "vexa6").mkdir()
    (folder / "vexa6").chmod(0o777)  # open to others: not used
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(folder))
    window = vexa6.Window()
    if window.valid:
        pytest.skip("the runtime folder was used all the same")
    assert window.handle == 0 and window.fileno() == -1 and window.wait(10) is None
    folder_now, why = vexa6.Window.runtime_folder(with_reason=True)
    assert folder_now == "" and why


@pytest.mark.vexa6_modules({WAVE: 322})
def test_asyncio_delivers_the_stream(simulated_frame):
    sim = simulated_frame.sim
    window = simulated_frame.stream(WAVE)

    async def two_readings():
        readings = []
        async for message in window:
            if message.message == vexa6.WM_MOD_DATA_READY:
                status, reading = vexa6.decoders.decode_wave_reading(
                    sim.read_bc(WAVE, message.wparam))
                assert status == vexa6.decoders.DecodeStatus.OK
                readings.append(reading)
                if len(readings) == 2:
                    return readings

    assert sim.send_module_command(WAVE, b">*<") == 1
    simulated_frame.advance(600)  # readings at 1 and 501 ms, announced to the window
    readings = asyncio.run(asyncio.wait_for(two_readings(), 10))
    sim.send_module_command(WAVE, b">!<")
    assert all(1500 < r.wavelength_nm < 1600 for r in readings)
