"""The driver seam: a scripted FakeDriver and the replay of a recording."""

import os
import subprocess
import sys
import threading

import pytest

import vexa6

GET_MODULE_ID = 42
POLL_PROCESS_STATE = 4


@pytest.fixture
def attach():
    """use_driver for the test; the character device is attached again after
    (it is absent: conftest.py points VEXA_DRIVER nowhere)."""
    try:
        yield vexa6.use_driver
    finally:
        assert vexa6.use_driver(None) == 0


def answer_id(code, regs):
    if code == GET_MODULE_ID:
        regs[1] = 300 + regs[0]  # slot n answers the ID 300 + n
    return 1


def test_fake_driver_answers_and_records(attach):
    fake = vexa6.FakeDriver()
    fake.set_handler(answer_id)
    assert attach(fake) == 1 and vexa6.is_driver_present() == 1
    frame = vexa6.Frame()
    assert frame.get_module_id(3) == 303 and frame.get_module_id(22) == 322
    assert [e.sent[0] for e in fake.exchanges(GET_MODULE_ID)] == [3, 22]
    assert fake.open_count() == 1
    fake.clear_exchanges()
    fake.set_handler(lambda code, regs: 0)  # every request fails
    assert frame.get_module_id(3) == 0 and len(fake.exchanges()) == 1
    fake.set_handler(None)  # the block comes back as sent: ID 0
    assert frame.get_module_id(3) == 0


def test_fake_driver_handler_errors_fail_the_request(attach, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    fake = vexa6.FakeDriver()
    fake.set_handler(lambda code, regs: 1 // 0)
    attach(fake)
    assert vexa6.Frame().get_module_id(3) == 0
    fake.set_handler(lambda code, regs: regs.pop())  # a block of five words
    assert vexa6.Frame().get_module_id(3) == 0
    assert seen == [ZeroDivisionError, TypeError]


def test_absent_fake_driver(attach):
    fake = vexa6.FakeDriver()
    fake.set_present(False)
    assert attach(fake) == 0 and fake.open_count() == 1
    assert vexa6.Frame().get_module_id(3) == 0 and fake.exchanges() == []


RECORD = """
import vexa6
def answer(code, regs):
    if code == 42:
        regs[1] = 322
    return 1
fake = vexa6.FakeDriver()
fake.set_handler(answer)
vexa6.use_driver(fake)
frame = vexa6.Frame()
print(frame.get_module_id(3), frame.get_module_id(3))
"""


def test_a_recorded_session_replays(attach, tmp_path):
    recording = tmp_path / "bug.rec"
    env = {"VEXA_RECORD": str(recording), "VEXA_DRIVER": "/nonexistent/modmng"}
    out = subprocess.run([sys.executable, "-c", RECORD], check=True, capture_output=True,
                         text=True, env=dict(os.environ, **env)).stdout
    assert out.split() == ["322", "322"]

    replay = vexa6.ReplayDriver(str(recording))
    replay.set_reporting(False)
    assert attach(replay) == 1 and replay.error() == ""
    assert replay.remaining() == 2
    frame = vexa6.Frame()
    assert frame.get_module_id(3) == 322 and replay.remaining() == 1
    assert frame.get_module_id(4) == 0  # not what the recording holds: fails
    assert frame.get_module_id(3) == 322 and replay.remaining() == 0
    assert frame.get_module_id(3) == 0  # past the recording
    got = [(d.thread, d.code) for d in replay.divergences()]
    assert got == [("T1", GET_MODULE_ID), ("T1", GET_MODULE_ID)]
    assert replay.divergences()[0].line > 0 and replay.divergences()[1].line == 0
    assert "slot 4" in replay.divergences()[0].text


@pytest.mark.parametrize("match", list(vexa6.ReplayMatch.__members__.values()))
def test_what_is_not_a_recording_is_no_driver(attach, tmp_path, match):
    bad = tmp_path / "bad.rec"
    bad.write_text("not a recording\n")
    for path in (bad, tmp_path / "missing.rec"):
        replay = vexa6.ReplayDriver(str(path), match)
        assert replay.open() is False and replay.error() != ""
        assert attach(replay) == 0


def test_advance_runs_the_driver_polling_passes_without_the_gil(attach):
    """Each pass of the driver polling thread asks the driver once, here a
    Python handler: an advance that kept the GIL would wait for a pass that
    waits for the GIL."""
    threads = []
    fake = vexa6.FakeDriver()
    fake.set_handler(lambda code, regs: threads.append(threading.get_ident()) or 1)
    attach(fake)
    clock = vexa6.TestClock()
    clock.set_stepped(True)
    vexa6.set_clock(clock)
    frame = vexa6.Frame()
    try:
        assert frame.start_polling_thread() == 1
        clock.advance(250)
        assert len(threads) == 250 and threading.get_ident() not in threads
        clock.advance(1)
        assert len(threads) == 251
    finally:
        frame.stop_polling_thread()
        vexa6.set_clock(None)
    assert [e.code for e in fake.exchanges()] == [POLL_PROCESS_STATE] * 251


STEPPED_SESSION = """
import vexa6
clock = vexa6.TestClock()
clock.set_stepped(True)
vexa6.set_clock(clock)
frame = vexa6.Frame()
frame.start_polling_thread()
clock.advance(100)
frame.get_module_id(3)
clock.advance(50)
frame.stop_polling_thread()
"""


def test_a_stepped_session_replays_pass_for_pass(attach, tmp_path):
    """Recorded under the stepped clock with the driver polling thread
    running, the same calls replayed under it meet every exchange."""
    recording = tmp_path / "stepped.rec"
    record = STEPPED_SESSION.replace("frame = ", "vexa6.use_driver(vexa6.FakeDriver())\nframe = ")
    subprocess.run([sys.executable, "-c", record], check=True, capture_output=True,
                   env=dict(os.environ, VEXA_RECORD=str(recording)))
    replay = vexa6.ReplayDriver(str(recording))
    attach(replay)
    passes = replay.remaining() - 1  # all but the main thread's one request
    assert passes == 150  # one a simulated millisecond
    try:
        exec(STEPPED_SESSION, {})
    finally:
        vexa6.set_clock(None)
    assert replay.divergences() == [] and replay.remaining() == 0
