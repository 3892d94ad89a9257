"""The front panel in a real browser: headless chromium through selenium,
against the `vexa panel` of the `panel` fixture (a laid-out simulated frame:
3:322 wavelength meter, 5:351 MWM, 7:323 OSA, 9:362 FPM, 12:1 power meter).

Every wait is an explicit wait on what the page shows, with room for a busy
machine; nothing sleeps and then asserts.
"""

import json
import urllib.error
import urllib.request

import pytest

from panel_page import (WAIT_S, By, by_id, connected, load, open_slot, slot_classes, slot_element,
                        start_browser, stop_browser, vexa_line, wait_for)

LAID_OUT = {
    3: (322, "wavelength meter"),
    5: (351, "multi-wavelength meter"),
    7: (323, "spectrum analyser"),
    9: (362, "fast power meter"),
    12: (1, "power meter"),
}


@pytest.fixture(scope="module")
def browser():
    b = start_browser()
    yield b
    stop_browser(b)


def test_the_frame_shows_every_slot_of_the_laid_out_frame(browser, panel):
    load(browser, panel)
    slots = browser.find_elements(By.CSS_SELECTOR, "#frame .slot")
    assert len(slots) == 27
    assert [s.get_attribute("data-slot") for s in slots] == [str(n) for n in range(27)]
    for n in range(27):
        classes = slot_classes(browser, n)
        text = slot_element(browser, n).get_attribute("textContent")
        if n in LAID_OUT:
            module_id, family = LAID_OUT[n]
            assert {"present", "simulated"} <= classes, (n, classes)
            assert str(module_id) in text and family in text, (n, text)
        else:
            assert "empty" in classes and "present" not in classes, (n, classes)


def test_a_frame_sent_from_the_page_shows_its_decoded_reply(browser, panel):
    load(browser, panel)
    open_slot(browser, 3)
    # The same question as text and as hex gets the same decoded answer.
    for frame in (">v<", "hex:3E763C"):
        by_id(browser, "reply").get_attribute("textContent")  # the box exists
        box = by_id(browser, "frame-input")
        box.clear()
        box.send_keys(frame)
        by_id(browser, "send").click()
        reply = wait_for(browser, lambda b: (lambda t: t if "decoded" in t and frame in vexa_line(b)
                                             else False)(by_id(b, "reply").text),
                         message=f"no decoded reply to {frame}")
        assert "Wavelength Meter" in reply, reply
        assert "hex" in reply and "3E 76 3C" not in reply  # the reply's hex, not the frame's
        assert vexa_line(browser).startswith("vexa query 3 "), vexa_line(browser)


def test_a_stream_started_from_the_page_grows_its_chart(browser, panel):
    load(browser, panel)
    open_slot(browser, 3)
    chart = by_id(browser, "chart")
    by_id(browser, "stream-start").click()
    wait_for(browser, lambda b: vexa_line(b).startswith("vexa stream 3 "),
             message="no console line for the stream")
    wait_for(browser, lambda b: "streaming" in slot_classes(b, 3),
             message="the frame never showed slot 3 streaming")
    first = int(wait_for(browser, lambda b: (lambda p: p if p >= 2 else False)(
        int(chart.get_attribute("data-points"))), message="the chart drew no points"))
    wait_for(browser, lambda b: int(chart.get_attribute("data-points")) > first,
             message="the chart stopped growing")
    assert chart.get_attribute("data-kind") == "time"
    values = by_id(browser, "chart-values").text
    assert "nm" in values, values  # the wavelength with its unit
    by_id(browser, "stream-stop").click()
    wait_for(browser, lambda b: "streaming" not in slot_classes(b, 3),
             message="the stream did not stop")


def test_faults_set_from_the_page_unplug_and_plug_the_module(browser, panel):
    load(browser, panel)
    open_slot(browser, 5)
    try:
        browser.find_element(By.CSS_SELECTOR, '.fault-word[data-word="unplug"]').click()
        wait_for(browser, lambda b: "empty" in slot_classes(b, 5),
                 message="the unplugged module stayed in the frame")
        assert "vexa sim fault 5 unplug" in vexa_line(browser)
        assert "351" not in slot_element(browser, 5).get_attribute("textContent")

        browser.find_element(By.CSS_SELECTOR, '.fault-word[data-word="plug"]').click()
        wait_for(browser, lambda b: "present" in slot_classes(b, 5),
                 message="the plugged module did not come back")
        assert "351" in slot_element(browser, 5).get_attribute("textContent")

        # A fault with arguments goes through the text box.
        box = by_id(browser, "fault-input")
        box.clear()
        box.send_keys("delay 100")
        by_id(browser, "fault-set").click()
        wait_for(browser, lambda b: "faulted" in slot_classes(b, 5),
                 message="the slot shows no fault")
        assert "vexa sim fault 5" in vexa_line(browser) and "delay 100" in vexa_line(browser)
    finally:
        by_id(browser, "fault-clear").click()
    wait_for(browser, lambda b: "faulted" not in slot_classes(b, 5) and
             "present" in slot_classes(b, 5), message="clear left a fault on the slot")


def test_the_simulated_frame_is_edited_from_the_page(browser, panel):
    load(browser, panel)
    open_slot(browser, 20)
    by_id(browser, "sim-id").send_keys("322")
    by_id(browser, "sim-add").click()
    wait_for(browser, lambda b: "present" in slot_classes(b, 20),
             message="the added module did not appear")
    assert "322" in slot_element(browser, 20).get_attribute("textContent")
    assert vexa_line(browser) == "vexa sim add 20 322"

    # Additional information belongs to the module ID: text with a space
    # comes back whole, and its line can be pasted into a shell.
    box = by_id(browser, "ai-input")
    wait_for(browser, lambda b: box.is_enabled(), message="the slot's module controls stayed off")
    box.clear()
    box.send_keys("bench A")
    by_id(browser, "ai-set").click()
    wait_for(browser, lambda b: by_id(b, "ai").text == "bench A",
             message="the additional information did not change")
    assert vexa_line(browser) == "vexa sim ai 322 'bench A'"

    by_id(browser, "sim-remove").click()
    wait_for(browser, lambda b: "empty" in slot_classes(b, 20),
             message="the removed module stayed")
    assert vexa_line(browser) == "vexa sim remove 20"


def request(panel, path, method="GET", headers=None, body=None, token=True):
    """(status, JSON body or None) of one request beside the browser."""
    url = panel.base + path
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("X-Vexa-Token", panel.token)
    try:
        with urllib.request.urlopen(req, timeout=WAIT_S) as r:
            status, raw = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, raw = e.code, e.read()
    try:
        return status, json.loads(raw)
    except ValueError:
        return status, None


def test_requests_without_the_token_or_from_another_origin_are_refused(panel):
    foreign = {"Origin": "http://evil.example"}
    remove = {"action": "sim-remove", "slot": 3}
    cases = [
        ("no token", "/api/frame", "GET", {}, None, False),
        ("wrong token", "/api/frame?token=" + "0" * 64, "GET", {}, None, False),
        ("wrong token header", "/api/frame", "GET", {"X-Vexa-Token": "0" * 64}, None, False),
        ("no token, the page", "/", "GET", {}, None, False),
        ("foreign origin", "/api/frame", "GET", foreign, None, True),
        ("foreign origin, an action", "/api/action", "POST", foreign, remove, True),
        ("an action with the cookie alone and no origin", "/api/action", "POST",
         {"Cookie": "vexa_token=" + panel.token}, remove, False),
    ]
    for name, path, method, headers, body, token in cases:
        status, reply = request(panel, path, method, headers, body, token)
        assert status == 403, (name, status, reply)
        assert reply and reply.get("ok") is False and reply.get("error"), (name, reply)

    # Nothing refused ran: slot 3 still holds its module, and the right
    # token from the page's own origin gets through.
    own = {"Origin": panel.base}
    status, frame = request(panel, "/api/frame", headers=own)
    assert status == 200, frame
    assert frame["slots"][3]["present"] and frame["slots"][3]["id"] == 322


def test_the_page_reconnects_and_refreshes_after_the_server_restarts(browser, panel):
    load(browser, panel)
    conn = by_id(browser, "conn")
    frames = by_id(browser, "frame")
    connects = int(conn.get_attribute("data-connects"))
    renders = int(frames.get_attribute("data-frames"))
    panel.restart()
    wait_for(browser, lambda b: int(conn.get_attribute("data-connects")) > connects and connected(b),
             timeout=60, message="the page did not reconnect to the restarted server")
    wait_for(browser, lambda b: int(frames.get_attribute("data-frames")) > renders,
             message="the page did not read the frame again")
    assert "present" in slot_classes(browser, 12)

    # And an action works again against the new server.
    open_slot(browser, 12)
    box = by_id(browser, "frame-input")
    box.clear()
    box.send_keys(">v<")
    by_id(browser, "send").click()
    wait_for(browser, lambda b: "decoded" in by_id(b, "reply").text and
             vexa_line(b).startswith("vexa query 12 "), message="no reply after the restart")
