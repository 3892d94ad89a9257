"""The test clock and the test frame, used without the pytest fixture."""

import os
import threading

import pytest

import vexa6


@pytest.fixture
def clock():
    """A TestClock installed for the test, the system clock put back after."""
    clock = vexa6.TestClock(start_tick=0xFFFFFF00, start_time=1_700_000_000)
    vexa6.set_clock(clock)
    try:
        yield clock
    finally:
        vexa6.set_clock(None)


def test_installed_clock_is_the_librarys_and_wraps(clock):
    assert vexa6.get_tick_count() == 0xFFFFFF00
    clock.advance(0x200)
    assert vexa6.get_tick_count() == clock.get_tick_count() == 0x100
    assert clock.get_time() == 1_700_000_000
    clock.sleep(15_000)  # auto-advance: at once, 15 s further
    assert clock.get_tick_count() == 0x100 + 15_000 and clock.get_time() == 1_700_000_015
    vexa6.set_clock(None)
    clock.advance(1)
    assert vexa6.get_tick_count() != clock.get_tick_count()


def test_a_sleeper_wakes_at_its_millisecond_and_holds_no_gil(clock):
    clock.set_auto_advance(False)
    woke = threading.Event()
    sleeper = threading.Thread(target=lambda: (clock.sleep(100), woke.set()))
    sleeper.start()
    while clock.slept_ms() < 100:  # this thread runs while the other sleeps
        pass
    clock.advance(99)
    assert not woke.wait(0.05)
    clock.advance(1)
    assert woke.wait(10)
    sleeper.join()


def test_frame_puts_the_process_back_when_closed():
    before = vexa6.Settings.path(), vexa6.get_tick_count() > 1_000_000
    with vexa6.TestFrame([(3, 322), (7, 1, "Power meter #41")], start_tick=5000) as frame:
        assert frame.valid and frame.slots == [3, 7] and not frame.closed
        assert vexa6.Settings.path() == frame.settings_path
        assert os.path.isdir(frame.runtime_folder)
        assert frame.window(3) != 0 and frame.window(7) != frame.window(3)
        assert frame.window(4) == 0 and frame.take_messages(4) == []
        assert frame.sim.scan_hardware() == [3, 7]
        assert frame.sim.get_module_add_infos(7)[1].startswith(b"Power meter A")
        assert vexa6.get_tick_count() == 5000 and frame.clock.is_stepped()
        assert vexa6.is_driver_present() == 0
        reply = frame.send(3, b">v<")
        assert reply.message == vexa6.WM_MOD_CMD_DONE and reply.data.startswith(b")ZR-8840")
        settings, runtime, clock = frame.settings_path, frame.runtime_folder, frame.clock
    assert frame.closed
    assert not os.path.exists(settings) and not os.path.exists(runtime)
    assert (vexa6.Settings.path(), vexa6.get_tick_count() > 1_000_000) == before
    clock.advance(10)  # the clock outlives the frame
    assert clock.get_tick_count() == 5010
    for use in (lambda: frame.sim, lambda: frame.advance(1), lambda: frame.send(3, b">v<"),
                lambda: frame.take_messages(), lambda: frame.read_bc(3), lambda: frame.valid):
        with pytest.raises(ValueError, match="closed"):
            use()
    frame.close()  # again: nothing


@pytest.mark.parametrize("modules", [{3: "322"}, [(3,)], [(3, 322, "x", 1)], 7])
def test_frame_refuses_modules_of_the_wrong_type(modules):
    with pytest.raises(TypeError):
        vexa6.TestFrame(modules)


def test_frame_classes_are_not_taken_for_tests():
    assert not vexa6.TestFrame.__test__ and not vexa6.TestClock.__test__
