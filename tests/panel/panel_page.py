"""What the front panel's browser tests and its screenshot script share:
a headless chromium under selenium, explicit waits, and the page's parts
by the ids the page and the server agree on."""

import os
import shutil
import tempfile

import pytest

webdriver = pytest.importorskip(
    "selenium.webdriver", reason="python3-selenium is not installed (apt-get install python3-selenium)")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

# Generous: the sanitizer builds on a shared machine are slow.
WAIT_S = 30


def find_browser():
    """Debian's chromium and its driver, or None with the reason."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)
    if not chromium:
        return None, "no chromium on this machine (apt-get install chromium)"
    if not driver:
        return None, "no chromedriver on this machine (apt-get install chromium-driver)"
    return (chromium, driver), ""


def start_browser(width=1400, height=1000):
    """A headless chromium under selenium; skips the test where none is installed."""
    found, why = find_browser()
    if not found:
        pytest.skip(why)
    chromium, driver = found
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="vexa-panel-chromium-")
    # --no-sandbox: the suite may run as root in a container, where
    # chromium's sandbox cannot start.
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--disable-extensions", f"--user-data-dir={profile}",
                f"--window-size={width},{height}"):
        options.add_argument(arg)
    browser = webdriver.Chrome(service=Service(executable_path=driver), options=options)
    browser.implicitly_wait(0)
    browser._vexa_profile = profile
    return browser


def stop_browser(browser):
    browser.quit()
    shutil.rmtree(browser._vexa_profile, ignore_errors=True)


def wait_for(browser, what, timeout=WAIT_S, message=""):
    """Waits until what(browser) is true; gives what it last returned."""
    return WebDriverWait(browser, timeout, poll_frequency=0.1).until(lambda b: what(b), message)


def by_id(browser, id_):
    return browser.find_element(By.ID, id_)


def slot_element(browser, n):
    return browser.find_element(By.CSS_SELECTOR, f'#frame .slot[data-slot="{n}"]')


def slot_classes(browser, n):
    return set((slot_element(browser, n).get_attribute("class") or "").split())


def connected(browser):
    return by_id(browser, "conn").text == "connected"


def load(browser, panel):
    browser.get(panel.url)
    wait_for(browser, connected, message="the page never connected to its server")
    wait_for(browser, lambda b: "present" in slot_classes(b, 3), message="the frame never came")


def open_slot(browser, n):
    slot_element(browser, n).click()
    wait_for(browser, lambda b: by_id(b, "detail").is_displayed() and
             by_id(b, "detail-title").text.startswith(f"slot {n}"),
             message=f"slot {n} did not open")


def vexa_line(browser):
    return by_id(browser, "vexa-line").text
