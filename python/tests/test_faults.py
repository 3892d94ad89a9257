"""Faults of simulated slots, set from a Python test."""

import pytest

import vexa6

WAVE = 3
VERSION = b")ZR-8840"


@pytest.mark.parametrize("text, ok", [
    ("", True), ("drop 1", True), ("delay 20; drop 2", True), ("refuse;silence;fifo-full", True),
    ("corrupt 0.5 7", True), ("drop 0", False), ("lag 5", False), ("refuse; refuse", False),
    ("delay 3600001", False), ("unplug \udcff", False),
])
def test_fault_texts_are_checked(text, ok):
    valid, why = vexa6.check_fault_text(text)
    assert valid is ok and (why == "") is ok


@pytest.mark.vexa6_modules({WAVE: 322, 7: 1})
def test_a_slot_follows_its_faults(simulated_frame):
    frame = simulated_frame
    assert vexa6.set_simulated_fault(WAVE, "drop 1") == (True, "")
    assert vexa6.get_simulated_fault(WAVE) == "drop 1"
    lost = frame.send(WAVE, b">v<")
    assert lost.message == 0 and lost.data == b""
    assert frame.send(WAVE, b">v<").data.startswith(VERSION)  # only the next reply was lost

    assert vexa6.set_simulated_fault(WAVE, "refuse")[0]
    assert frame.send(WAVE, b">v<").message == vexa6.WM_MOD_CMD_ERROR

    assert vexa6.set_simulated_fault(WAVE, "unplug")[0]
    assert frame.sim.scan_hardware() == [7] and frame.sim.get_module_id(WAVE) == 0
    assert vexa6.clear_simulated_fault(WAVE) and vexa6.get_simulated_fault(WAVE) == ""
    assert frame.sim.scan_hardware() == [WAVE, 7]
    assert frame.send(WAVE, b">v<").data.startswith(VERSION)


@pytest.mark.vexa6_modules({WAVE: 322})
def test_silence_stops_the_stream_for_exactly_as_long_as_it_is_set(simulated_frame):
    frame = simulated_frame
    frame.sim.enable_inter_srv(WAVE)
    frame.send(WAVE, b">*<")
    frame.advance(1000)  # readings at 1 and 501 ms
    assert len(frame.take_messages(WAVE)) == 2
    vexa6.set_simulated_fault(WAVE, "silence")
    frame.read_bc(WAVE)  # the application's next read of the stream follows the fault
    frame.advance(2000)
    assert frame.take_messages(WAVE) == [] and frame.read_bc(WAVE) == b""
    vexa6.clear_simulated_fault(WAVE)
    frame.read_bc(WAVE)
    frame.advance(1000)
    assert len(frame.take_messages(WAVE)) == 2


@pytest.mark.parametrize("slot, text", [(27, "drop 1"), (WAVE, "drop")])
def test_bad_slot_or_text_is_refused_with_its_reason(simulated_frame, slot, text):
    ok, why = vexa6.set_simulated_fault(slot, text)
    assert not ok and why
    assert vexa6.get_simulated_fault(slot) == "" and not vexa6.clear_simulated_fault(27)
