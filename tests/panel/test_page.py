"""The front panel in a real browser: headless chromium through selenium,
against the `vexa panel` of the `panel` fixture (a laid-out simulated frame:
3:322 wavelength meter, 5:351 MWM, 7:323 OSA, 9:362 FPM, 12:1 power meter).

Every wait is an explicit wait on what the page shows, with room for a busy
machine; nothing sleeps and then asserts.
"""

import functools
import http.server
import json
import re
import threading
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
        box = by_id(browser, "frame-input")
        box.clear()
        box.send_keys(frame)
        by_id(browser, "send").click()
        reply = wait_for(browser, lambda b: (lambda t: t if "decoded" in t and frame in vexa_line(b)
                                             else False)(by_id(b, "reply").text),
                         message=f"no decoded reply to {frame}")
        # Text, hex and decoded: the meter's ")ZR-8840 ..." is 29 5A 52 ...
        assert "Wavelength Meter" in reply and "29 5A 52" in reply, reply
        assert vexa_line(browser).startswith("vexa query 3 "), vexa_line(browser)


def points(chart):
    return int(chart.get_attribute("data-points"))


def test_streams_started_from_the_page_grow_their_charts(browser, panel):
    load(browser, panel)
    chart = by_id(browser, "chart")
    # Two slots at once, each its own chart: the wavelength meter's
    # readings over time, then the spectrum analyser's sweep.
    for slot, kind, unit in ((3, "time", "nm"), (7, "sweep", "dBm")):
        open_slot(browser, slot)
        by_id(browser, "stream-start").click()
        wait_for(browser, lambda b: vexa_line(b).startswith(f"vexa stream {slot} "),
                 message="no console line for the stream")
        wait_for(browser, lambda b: "streaming" in slot_classes(b, slot),
                 message=f"the frame never showed slot {slot} streaming")
        wait_for(browser, lambda b: chart.get_attribute("data-kind") == kind and points(chart) >= 2,
                 timeout=60, message=f"slot {slot}'s chart drew nothing")
        assert unit in by_id(browser, "chart-values").text

    # Back on the first slot: its chart kept what came meanwhile and grows.
    open_slot(browser, 3)
    first = int(wait_for(browser, lambda b: chart.get_attribute("data-kind") == "time" and
                         points(chart), message="slot 3's chart was lost"))
    wait_for(browser, lambda b: points(chart) > first, message="the chart stopped growing")

    for slot in (3, 7):
        open_slot(browser, slot)
        by_id(browser, "stream-stop").click()
        wait_for(browser, lambda b: "streaming" not in slot_classes(b, slot),
                 message=f"the stream of slot {slot} did not stop")


def test_the_fast_power_meters_acquisition_draws_its_envelope(browser, panel):
    load(browser, panel)
    open_slot(browser, 9)
    commands = by_id(browser, "commands")
    wait_for(browser, lambda b: any(e.text == "acquisition"
                                    for e in commands.find_elements(By.TAG_NAME, "button")),
             message="no acquisition button for the fast power meter")
    next(e for e in commands.find_elements(By.TAG_NAME, "button")
         if e.text == "acquisition").click()
    wait_for(browser, lambda b: "--start '>*2<'" in vexa_line(b),
             message="no console line for the acquisition")
    chart = by_id(browser, "chart")
    wait_for(browser, lambda b: chart.get_attribute("data-kind") == "acquisition" and
             points(chart) >= 2, timeout=60, message="the acquisition drew nothing")
    wait_for(browser, lambda b: "ended" in by_id(b, "chart-values").text,
             timeout=60, message="the acquisition never ended on the page")
    by_id(browser, "stream-stop").click()
    wait_for(browser, lambda b: "streaming" not in slot_classes(b, 9),
             message="the acquisition's stream did not stop")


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
    # The settings tree below follows the change.
    browser.find_element(By.CSS_SELECTOR, "#settings-box > details > summary").click()
    wait_for(browser, lambda b: re.search(r"\bID020\s+\S+\s+322\b", by_id(b, "settings").text),
             message="the settings tree did not follow")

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


@pytest.fixture
def other_site(tmp_path):
    """Another web page on this machine: a plain server on a port of its own."""
    (tmp_path / "index.html").write_text("<!DOCTYPE html><title>another site</title>\n")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(tmp_path))
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()
    thread.join()


def frame_of(panel):
    req = urllib.request.Request(panel.base + "/api/frame", headers={"X-Vexa-Token": panel.token})
    with urllib.request.urlopen(req, timeout=WAIT_S) as r:
        return json.loads(r.read())


def test_another_site_in_the_same_browser_cannot_drive_the_panel(browser, panel, other_site):
    # The browser holds the panel's cookie (same site: only the port
    # differs, so SameSite lets it through); a page of another origin then
    # tries what a cross-site form or script can: a POST without a
    # preflight, with the cookie, the token taken from nowhere.
    load(browser, panel)
    browser.get(other_site)
    attempts = browser.execute_async_script("""
        const [base, done] = [arguments[0], arguments[arguments.length - 1]];
        const body = JSON.stringify({action: 'sim-remove', slot: 3});
        const tries = [
          fetch(base + '/api/action', {method: 'POST', mode: 'no-cors', credentials: 'include',
                                       headers: {'Content-Type': 'text/plain'}, body}),
          fetch(base + '/api/action?token=', {method: 'POST', mode: 'no-cors',
                                              credentials: 'include', body}),
        ];
        Promise.allSettled(tries).then((r) => done(r.map((x) => x.status)));
    """, panel.base)
    assert len(attempts) == 2
    # Whatever the browser let through, the module is still there.
    assert frame_of(panel)["slots"][3]["present"]

    # The page itself, from its own origin, still does what it is asked.
    load(browser, panel)
    open_slot(browser, 3)
    by_id(browser, "sim-remove").click()
    wait_for(browser, lambda b: "empty" in slot_classes(b, 3), message="the page could not remove")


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
