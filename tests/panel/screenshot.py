"""Remakes docs/panel.png, the README's picture of the front panel: the
fixture's simulated frame with three modules streaming, a fault on one
slot, and the spectrum analyser's slot open, its version asked and its
live sweep drawn.

Not part of the suite (its name is no test file's); run it by name, from
the source tree, with a built vexa:

    VEXA_BIN=build/tools/vexa python3 -m pytest -q -p no:cacheprovider tests/panel/screenshot.py

It writes the picture where VEXA_SCREENSHOT says, by default docs/panel.png.
"""

import os

from panel_page import by_id, load, open_slot, slot_classes, start_browser, stop_browser, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.environ.get("VEXA_SCREENSHOT", os.path.join(HERE, "..", "..", "docs", "panel.png"))
# The README shows it; a picture bigger than this is a sign of a noisy page.
MAX_BYTES = 300 * 1024


def start_stream(browser, slot):
    open_slot(browser, slot)
    by_id(browser, "stream-start").click()
    wait_for(browser, lambda b: "streaming" in slot_classes(b, slot),
             message=f"slot {slot} did not start streaming")


def test_screenshot(panel):
    browser = start_browser(width=1280, height=1090)
    try:
        load(browser, panel)
        for slot in (3, 12):
            start_stream(browser, slot)
        open_slot(browser, 9)
        by_id(browser, "fault-input").send_keys("delay 50")
        by_id(browser, "fault-set").click()
        wait_for(browser, lambda b: "faulted" in slot_classes(b, 9), message="no fault shown")

        open_slot(browser, 7)
        by_id(browser, "frame-input").send_keys(">v<")
        by_id(browser, "send").click()
        wait_for(browser, lambda b: "decoded" in by_id(b, "reply").text, message="no reply")
        start_stream(browser, 7)
        chart = by_id(browser, "chart")
        # A whole sweep, and more takes after it: the picture is of a live
        # chart, not of a part of a sweep.
        wait_for(browser, lambda b: chart.get_attribute("data-kind") == "sweep" and
                 chart.get_attribute("data-whole") == "true" and
                 int(chart.get_attribute("data-updates")) >= 2, timeout=60,
                 message="no whole sweep on the chart")
        browser.execute_script("window.scrollTo(0, 0)")
        os.makedirs(os.path.dirname(OUT), exist_ok=True)
        assert browser.save_screenshot(OUT)
    finally:
        stop_browser(browser)
    size = os.path.getsize(OUT)
    assert size < MAX_BYTES, f"{OUT} is {size} bytes"
    print(f"wrote {OUT} ({size} bytes)")
