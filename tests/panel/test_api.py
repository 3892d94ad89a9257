"""vexa panel over HTTP: its guards, its actions and its events."""

import http.client
import json
import os
import queue
import signal
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import START_TIMEOUT, vexa_bin

# Generous: the sanitizer builds on a busy machine are slow.
WAIT = 60


def request(panel, method, path, body=None, headers=None, token=True, host=None):
    """(status, headers, body text) of one request; token=True adds ?token=."""
    if token is True:
        token = panel.token
    if token is not None:
        path += ("&" if "?" in path else "?") + "token=" + urllib.parse.quote(token)
    conn = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=WAIT)
    all_headers = {"Host": host or f"127.0.0.1:{panel.port}"}
    all_headers.update(headers or {})
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    conn.request(method, path, body=data, headers=all_headers)
    resp = conn.getresponse()
    # An event stream never ends: its head and first bytes are enough.
    text = resp.read1(65536) if resp.getheader("Content-Type", "").startswith(
        "text/event-stream") else resp.read()
    conn.close()
    return resp.status, resp, text.decode(errors="replace")


def action(panel, body, origin=True):
    headers = {"Origin": f"http://127.0.0.1:{panel.port}"} if origin else {}
    headers["Content-Type"] = "application/json"
    status, _, text = request(panel, "POST", "/api/action", body, headers)
    return status, json.loads(text)


def frame(panel):
    status, _, text = request(panel, "GET", "/api/frame")
    assert status == 200
    return {s["slot"]: s for s in json.loads(text)["slots"]}


def state(panel):
    """What an action could change: the simulated frame and its faults."""
    return (panel.vexa("sim", "list").stdout, panel.vexa("sim", "fault").stdout,
            sorted(os.listdir(panel.home)))


ROUTES = [("GET", "/"), ("GET", "/panel.js"), ("GET", "/panel.css"), ("GET", "/api/frame"),
          ("GET", "/api/slot/3"), ("GET", "/api/settings"), ("GET", "/api/events"),
          ("POST", "/api/action"), ("GET", "/no-such-page")]


@pytest.mark.parametrize("method,path", ROUTES)
def test_every_route_refuses_a_missing_or_wrong_token(panel, method, path):
    body = {"action": "sim-remove", "slot": 3} if method == "POST" else None
    headers = {"Origin": f"http://127.0.0.1:{panel.port}"}
    before = state(panel)
    for token in (None, "", "x" * len(panel.token), panel.token[:-1], panel.token + "0"):
        status, resp, text = request(panel, method, path, body, headers, token=token)
        assert status == 403, (token, text)
        assert json.loads(text)["ok"] is False
        assert resp.getheader("Content-Type") == "application/json; charset=utf-8"
    # The token's other two ways, wrong, are refused as well.
    for extra in ({"X-Vexa-Token": "wrong"}, {"Cookie": "vexa_token=wrong"}):
        status, _, _ = request(panel, method, path, body, {**headers, **extra}, token=None)
        assert status == 403
    assert state(panel) == before


def test_the_token_in_a_header_or_the_cookie_set_by_the_page(panel):
    status, resp, _ = request(panel, "GET", "/")
    assert status == 200
    cookie = resp.getheader("Set-Cookie")
    assert cookie == f"vexa_token={panel.token}; Path=/; HttpOnly; SameSite=Strict"
    for headers in ({"Cookie": f"other=1; vexa_token={panel.token}"},
                    {"X-Vexa-Token": panel.token}):
        status, resp, text = request(panel, "GET", "/api/frame", headers=headers, token=None)
        assert status == 200, text
        assert resp.getheader("Cache-Control") == "no-store"
        assert resp.getheader("X-Content-Type-Options") == "nosniff"
        assert resp.getheader("Content-Security-Policy") == "default-src 'self'"


def test_a_foreign_origin_or_host_is_refused(panel):
    own = f"http://127.0.0.1:{panel.port}"
    cases = [
        ("GET", "/api/frame", {"Origin": "http://evil.example"}, None),
        ("GET", "/api/events", {"Origin": "http://127.0.0.1:1"}, None),
        ("POST", "/api/action", {"Origin": "null"}, None),
        ("POST", "/api/action", {"Origin": "http://evil.example", "X-Vexa-Token": panel.token},
         None),
        # A name that resolves to this machine for another site's page.
        ("GET", "/api/frame", {}, f"evil.example:{panel.port}"),
        ("POST", "/api/action", {"Origin": f"http://evil.example:{panel.port}"},
         f"evil.example:{panel.port}"),
        ("GET", "/", {}, "127.0.0.1:1"),
    ]
    before = state(panel)
    for method, path, headers, host in cases:
        body = {"action": "sim-remove", "slot": 3} if method == "POST" else None
        status, _, text = request(panel, method, path, body, headers, host=host)
        assert status == 403, (method, path, headers, host, text)
    assert state(panel) == before
    # The page's own origin, under either loopback name, is let through.
    for host in (f"127.0.0.1:{panel.port}", f"localhost:{panel.port}"):
        status, _, _ = request(panel, "GET", "/api/frame", headers={"Origin": "http://" + host},
                               host=host)
        assert status == 200
    del own


def test_a_post_needs_an_origin_or_the_token_header(panel):
    before = state(panel)
    status, _, _ = request(panel, "POST", "/api/action", {"action": "sim-remove", "slot": 3})
    assert status == 403
    assert state(panel) == before
    status, _, text = request(panel, "POST", "/api/action", {"action": "sim-remove", "slot": 3},
                              {"X-Vexa-Token": panel.token}, token=None)
    assert status == 200, text
    assert not frame(panel)[3]["present"]


def test_no_get_changes_anything(panel):
    before = state(panel)
    gets = [p for m, p in ROUTES if m == "GET"] + [
        "/api/action?action=sim-remove&slot=3", "/api/action?action=fault&slot=3&text=unplug",
        "/api/slot/3?action=sim-remove"]
    for path in gets:
        status, _, _ = request(panel, "GET", path)
        assert status in (200, 404, 405), path
    assert state(panel) == before
    assert frame(panel)[3]["present"]


BAD = [
    ("not JSON", b"action=query"),
    ("not an object", b"[1]"),
    ("nested", {"action": "query", "slot": 3, "frame": {"x": 1}}),
    ("key twice", b'{"action":"sim-remove","slot":3,"slot":4}'),
    ("trailing text", b'{"action":"sim-remove","slot":3} x'),
    ("no action", {"slot": 3}),
    ("unknown action", {"action": "reg-delete", "slot": 3}),
    ("slot too high", {"action": "sim-remove", "slot": 27}),
    ("slot negative", {"action": "sim-remove", "slot": -1}),
    ("slot fraction", {"action": "sim-remove", "slot": 3.5}),
    ("slot text", {"action": "sim-remove", "slot": "3; sim remove 4"}),
    ("slot missing", {"action": "sim-remove"}),
    ("slot huge", {"action": "sim-remove", "slot": 10 ** 30}),
    ("id too high", {"action": "sim-add", "slot": 20, "id": 65536}),
    ("id text", {"action": "sim-add", "slot": 20, "id": "0x10"}),
    ("frame too long", {"action": "query", "slot": 3, "frame": ">" + "v" * 4095 + "<"}),
    ("hex frame too long", {"action": "query", "slot": 3, "frame": "hex:" + "3E" + "76" * 4095
                            + "3C"}),
    ("frame not a frame", {"action": "query", "slot": 3, "frame": "v"}),
    ("frame control", {"action": "query", "slot": 3, "frame": ">v\n<"}),
    ("frame a number", {"action": "query", "slot": 3, "frame": 5}),
    ("ai control", {"action": "sim-ai", "id": 322, "text": "A\u001b[31m"}),
    ("ai DEL", {"action": "sim-ai", "id": 322, "text": "A\u007f"}),
    ("fault control", {"action": "fault", "slot": 3, "text": "unplug\r\n"}),
    ("fault empty", {"action": "fault", "slot": 3, "text": " "}),
    ("save parent", {"action": "stream-start", "slot": 3, "save": "../x.cap"}),
    ("save folder", {"action": "stream-start", "slot": 3, "save": "a/b.cap"}),
    ("save hidden", {"action": "stream-start", "slot": 3, "save": ".bashrc"}),
    ("save option", {"action": "stream-start", "slot": 3, "save": "--help"}),
    ("save blank", {"action": "stream-start", "slot": 3, "save": "a b"}),
    ("save exists", {"action": "stream-start", "slot": 3, "save": "token"}),
    ("stop slot", {"action": "stream-stop", "slot": 99}),
    ("start an option", {"action": "stream-start", "slot": 9, "start": "--save=x"}),
    ("setup not a frame", {"action": "stream-start", "slot": 9, "setup": "S0<"}),
    ("start a number", {"action": "stream-start", "slot": 9, "start": 2}),
]


def test_bad_inputs_are_refused_and_run_nothing(panel):
    before = state(panel)
    for name, body in BAD:
        status, reply = action(panel, body)
        assert status == 400, (name, reply)
        assert reply["ok"] is False and reply["error"], name
    assert state(panel) == before
    assert not any(s.get("streaming") for s in frame(panel).values())
    # A body past 64 KiB is refused before it is read.
    status, _, _ = request(panel, "POST", "/api/action", b'{"action":"' + b"x" * 70000 + b'"}',
                           {"Origin": f"http://127.0.0.1:{panel.port}"})
    assert status == 413
    for path in ("/api/slot/27", "/api/slot/x", "/api/slot/-1", "/api/slot/", "/api/slot/0x3"):
        status, _, text = request(panel, "GET", path)
        assert status == 404 and json.loads(text)["ok"] is False, path


def test_query_gives_the_reply_and_its_console_line(panel):
    status, reply = action(panel, {"action": "query", "slot": 3, "frame": ">i<"})
    assert status == 200
    assert reply["ok"] and reply["rc"] == 0 and reply["err"] == ""
    assert reply["line"] == "vexa query 3 '>i<'"
    assert "module ID 322 (wavelength meter), frame >i<" in reply["out"]
    assert "decoded:" in reply["out"]
    # The line is the console's: pasted, it gives the same reply.
    status, again = action(panel, {"action": "query", "slot": 3, "frame": "hex:3E693C"})
    assert again["line"] == "vexa query 3 hex:3E693C"
    assert again["out"] == reply["out"]
    # A failure is the command's own.
    status, reply = action(panel, {"action": "query", "slot": 4, "frame": ">i<"})
    assert status == 200
    assert not reply["ok"] and reply["rc"] == 1
    assert reply["err"] == "vexa: no module in slot 4\n"


def test_the_slot_and_the_settings(panel):
    status, _, text = request(panel, "GET", "/api/slot/9")
    slot = json.loads(text)
    assert slot["present"] and slot["id"] == 362 and slot["kind"] == "simulated"
    assert slot["chart"] == "fpm" and len(slot["eeprom_hex"]) == 256
    frames = [c["frame"] for c in slot["commands"]]
    assert ">*1<" in frames and ">!<" in frames and frames[0] == ">i0<"
    assert json.loads(request(panel, "GET", "/api/slot/4")[2]) == {"slot": 4, "present": False}
    status, _, text = request(panel, "GET", "/api/settings")
    tree = json.loads(text)
    assert tree["name"] == "TARSEK" and tree["path"] == "SOFTWARE\\TARSEK"
    sim = next(k for k in tree["subkeys"] if k["name"] == "SIMULATOR")
    assert {"name": "ID009", "type": "dword", "value": 362} in sim["values"]


def wait_for(predicate, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def test_simulated_frame_and_faults_round_trip(panel):
    steps = [
        ({"action": "sim-add", "slot": 20, "id": 1}, "vexa sim add 20 1",
         lambda f: f[20]["present"] and f[20]["id"] == 1),
        ({"action": "sim-ai", "id": 1, "text": "BENCH 7#2A"}, "vexa sim ai 1 'BENCH 7#2A'",
         lambda f: f[20]["info"] == "BENCH 7*" and f[12]["info"] == "BENCH 7*"),
        ({"action": "sim-remove", "slot": 20}, "vexa sim remove 20",
         lambda f: not f[20]["present"]),
        ({"action": "fault", "slot": 12, "text": "unplug"}, "vexa sim fault 12 unplug",
         lambda f: not f[12]["present"]),
        ({"action": "fault", "slot": 12, "text": "clear"}, "vexa sim fault 12 clear",
         lambda f: f[12]["present"] and f[12]["fault"] == ""),
        ({"action": "fault", "slot": 3, "text": "delay 50; drop 2"},
         "vexa sim fault 3 'delay 50; drop 2'", lambda f: f[3]["fault"] == "delay 50; drop 2"),
    ]
    for body, line, check in steps:
        status, reply = action(panel, body)
        assert status == 200 and reply["ok"], reply
        assert reply["line"] == line
        assert check(frame(panel)), body
    # A fault text the library refuses is the command's failure.
    status, reply = action(panel, {"action": "fault", "slot": 3, "text": "melt"})
    assert status == 200 and not reply["ok"] and "bad fault text" in reply["err"]


class Events:
    """An /api/events reader on its own thread: (event, data) in a queue."""

    def __init__(self, panel):
        self.conn = http.client.HTTPConnection("127.0.0.1", panel.port, timeout=WAIT)
        self.conn.request("GET", "/api/events?token=" + panel.token,
                          headers={"Host": f"127.0.0.1:{panel.port}"})
        self.resp = self.conn.getresponse()
        assert self.resp.status == 200
        assert self.resp.getheader("Content-Type").startswith("text/event-stream")
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name, data = None, []
        try:
            for raw in self.resp:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line == "" and name:
                    self.events.put((name, json.loads("\n".join(data)), time.monotonic()))
                    name, data = None, []
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            # closed by the test
            pass
        self.events.put(None)

    def next(self, wanted, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "no '%s' event in time" % wanted
            item = self.events.get(timeout=left)
            assert item is not None, "the event stream ended"
            if item[0] == wanted:
                return item

    def close(self):
        self.conn.close()


def test_a_stream_gives_coalesced_events_and_a_saved_file_keeps_every_take(panel):
    events = Events(panel)
    try:
        name, first, _ = events.next("frame")
        assert len(first["slots"]) == 27
        status, reply = action(panel, {"action": "stream-start", "slot": 9, "save": "fpm.cap"})
        assert status == 200 and reply["ok"], reply
        assert reply["line"] == "vexa stream 9 --format json --seconds 86400 --save fpm.cap"
        # A second stream of the slot, or a query to it, waits for its end.
        assert action(panel, {"action": "stream-start", "slot": 9})[0] == 409
        assert action(panel, {"action": "query", "slot": 9, "frame": ">v<"})[0] == 409
        # The slot is shown streaming.
        deadline = time.monotonic() + WAIT
        while True:
            _, f, _ = events.next("frame")
            if f["slots"][9]["streaming"]:
                break
            assert time.monotonic() < deadline
        stream = []
        while len(stream) < 40:
            _, data, at = events.next("stream")
            assert data["slot"] == 9 and data["chart"] == "fpm"
            assert data["records"], data
            for r in data["records"]:
                assert r["slot"] == 9 and r["id"] == 362 and "time_ms" in r
            assert data["takes"] >= data["shown"] and data["dropped"] == data["takes"] - data[
                "shown"]
            stream.append((at, data))
        # At most 20 updates a second for display, measured loosely.
        span = stream[-1][0] - stream[0][0]
        assert (len(stream) - 1) / span <= 25, (len(stream), span)
        shown = [d["shown"] for _, d in stream]
        assert shown == sorted(shown) and len(set(shown)) == len(shown)
        status, reply = action(panel, {"action": "stream-stop", "slot": 9})
        assert status == 200 and reply["ok"], reply
        assert reply["line"] == "# Ctrl-C ends vexa stream"
        _, stopped, _ = events.next("stopped")
        # Ended as by a Ctrl-C at the console.
        assert stopped["slot"] == 9 and stopped["rc"] == 130
        assert "streaming slot 9" in stopped["err"] and "vexa: interrupted" in stopped["err"]
        last_takes = stream[-1][1]["takes"]
    finally:
        events.close()
    assert not frame(panel)[9]["streaming"]
    # Every take is in the saved file, shown or not.
    with open(os.path.join(panel.home, "fpm.cap")) as f:
        takes = sum(1 for line in f if line.startswith("take "))
    assert takes >= last_takes
    # The slot answers again once its stream ended.
    status, reply = action(panel, {"action": "query", "slot": 9, "frame": ">v<"})
    assert status == 200 and reply["ok"]
    # Stopping a slot that does not stream says so.
    status, reply = action(panel, {"action": "stream-stop", "slot": 9})
    assert status == 200 and not reply["ok"] and "not streaming" in reply["err"]


def test_a_sweep_reaches_the_page_whole(panel):
    # Several hundred KB a sweep: the pipe from the stream command brings it
    # in many reads, and each event must still be one whole sweep.
    events = Events(panel)
    try:
        status, reply = action(panel, {"action": "stream-start", "slot": 7})
        assert status == 200 and reply["ok"], reply
        for _ in range(3):
            _, data, _ = events.next("stream")
            samples = [r["sample"] for r in data["records"]]
            assert samples == list(range(len(samples))), "a sweep cut or out of order"
            assert len(samples) > 1000
            assert len({r["time_ms"] for r in data["records"]}) == 1
        assert action(panel, {"action": "stream-stop", "slot": 7})[1]["ok"]
    finally:
        events.close()


def test_the_fast_power_meters_acquisition_streams_its_blocks(panel):
    # The family's other stream, as /api/slot offers it, run as the panel's.
    status, _, text = request(panel, "GET", "/api/slot/9")
    offered = [c for c in json.loads(text)["commands"] if c.get("start")]
    assert offered == [{"label": "acquisition", "frame": ">*2<", "setup": ">S0,,,,160<",
                        "start": ">*2<"}]
    events = Events(panel)
    try:
        status, reply = action(panel, {"action": "stream-start", "slot": 9,
                                       "setup": offered[0]["setup"], "start": offered[0]["start"]})
        assert status == 200 and reply["ok"], reply
        assert reply["line"] == ("vexa stream 9 --format json --seconds 86400"
                                 " --setup '>S0,,,,160<' --start '>*2<'")
        kinds = set()
        while "last block" not in kinds:
            _, data, _ = events.next("stream")
            kinds |= {r["kind"] for r in data["records"]}
        assert kinds <= {"block", "last block"}, kinds
        assert action(panel, {"action": "stream-stop", "slot": 9})[1]["ok"]
    finally:
        events.close()


def test_a_stream_that_cannot_begin_says_why(panel):
    status, reply = action(panel, {"action": "stream-start", "slot": 4})
    assert status == 200 and not reply["ok"]
    assert reply["err"] == "vexa: no module in slot 4\n"


def run_panel(panel, *args, env=None):
    return subprocess.run([vexa_bin(), "panel", "--no-open", *args], env=env or panel.env,
                          cwd=panel.home, capture_output=True, text=True, timeout=START_TIMEOUT)


def test_a_port_in_use_or_a_bad_bind_fails_clearly(panel):
    run = run_panel(panel, "--port", str(panel.port))
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr.startswith(
        f"vexa: cannot listen on 127.0.0.1:{panel.port}: Address already in use"), run.stderr
    run = run_panel(panel, "--port", "0", "--bind", "192.0.2.1", "--insecure")
    assert run.returncode == 1 and "vexa: cannot listen on 192.0.2.1:0: " in run.stderr
    run = run_panel(panel, "--bind", "panel.example")
    assert run.returncode == 1 and "bad address 'panel.example'" in run.stderr


def test_beyond_loopback_needs_a_token_file(panel, tmp_path):
    run = run_panel(panel, "--port", "0", "--bind", "0.0.0.0")
    assert run.returncode == 1 and "--token-file" in run.stderr and run.stdout == ""
    # With --insecure it serves, and warns.
    proc = subprocess.Popen([vexa_bin(), "panel", "--no-open", "--port", "0", "--bind", "0.0.0.0",
                             "--insecure"], env=panel.env, cwd=panel.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.startswith("panel: http://0.0.0.0:")
        url = urllib.parse.urlsplit(line.split(" ", 1)[1].strip())
        token = urllib.parse.parse_qs(url.query)["token"][0]
        wide = type("Wide", (), {"port": url.port, "token": token})
        # Reached by any address of the machine given as digits, by no
        # other site's name.
        assert request(wide, "GET", "/api/frame")[0] == 200
        assert request(wide, "GET", "/api/frame", host=f"evil.example:{url.port}")[0] == 403
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=START_TIMEOUT)
    assert "warning" in err and "not encrypted" in err
    assert proc.returncode == 0


def test_the_browser_is_opened_on_a_desktop_and_a_failure_to_is_an_error(panel, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opened = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    env = dict(panel.env, DISPLAY=":99", PATH=str(bin_dir))
    # No xdg-open at all, or one that fails: a message and a failure.
    for script in (None, "#!/bin/sh\nexit 3\n"):
        if script:
            opener.write_text(script)
            opener.chmod(0o755)
        run = subprocess.run([vexa_bin(), "panel", "--port", "0"], env=env, cwd=panel.home,
                             capture_output=True, text=True, timeout=START_TIMEOUT)
        assert run.returncode == 1, run
        assert "vexa: cannot open a browser" in run.stderr
    # One that works is given the printed address, and the panel serves on.
    opener.write_text(f"#!/bin/sh\necho \"$1\" > {opened}\n")
    proc = subprocess.Popen([vexa_bin(), "panel", "--port", "0"], env=env, cwd=panel.home,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        wait_for(opened.exists, "xdg-open")
        wait_for(lambda: opened.read_text().strip() != "", "xdg-open's argument")
        assert "panel: " + opened.read_text().strip() == line.strip()
        time.sleep(0.5)
        assert proc.poll() is None
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=START_TIMEOUT)
    assert proc.returncode == 0


def test_a_token_file_must_be_private_and_well_formed(panel, tmp_path):
    cases = [(0o640, "t" * 32 + "\n", "read or written by others"),
             (0o604, "t" * 32 + "\n", "read or written by others"),
             (0o600, "short\n", "16 to 256"),
             (0o600, "has blank " * 4 + "\n", "16 to 256"),
             (0o600, "t" * 257 + "\n", "16 to 256"),
             (0o600, "", "16 to 256")]
    for i, (mode, text, why) in enumerate(cases):
        path = tmp_path / f"token{i}"
        path.write_text(text)
        os.chmod(path, mode)
        run = run_panel(panel, "--port", "0", "--token-file", str(path))
        assert run.returncode == 1 and why in run.stderr, (mode, text, run.stderr)
    run = run_panel(panel, "--port", "0", "--token-file", str(tmp_path / "none"))
    assert run.returncode == 1 and "cannot read the token file" in run.stderr


def children(pid):
    found = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            found.update(int(p) for p in f.read().split())
    return found


def test_slots_stream_at_once_and_ctrl_c_stops_them_and_the_server(panel):
    events = Events(panel)
    slots = {3, 9, 12}
    for slot in slots:
        status, reply = action(panel, {"action": "stream-start", "slot": slot})
        assert reply["ok"], reply
    seen = set()
    while seen != slots:
        seen.add(events.next("stream")[1]["slot"])
    streams = children(panel.proc.pid)
    assert len(streams) == len(slots)
    assert panel.stop() == 0
    events.close()
    assert "vexa: panel stopped" in panel.errors()
    # No stream outlives the panel.
    for pid in streams:
        assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split(
            ")")[1].split()[0] == "Z"
    # The port is free again at once, for the same address.
    port = panel.port
    panel.start()
    assert panel.port == port
    assert frame(panel)[3]["present"]


def test_the_page_files_are_served(panel):
    for path, kind in (("/", "text/html"), ("/panel.js", "text/javascript"),
                       ("/panel.css", "text/css")):
        status, resp, _ = request(panel, "GET", path)
        assert status == 200 and resp.getheader("Content-Type").startswith(kind), path
    for path in ("/../conftest.py", "/%2e%2e/panel.h", "/..%2fpanel.h", "/index.htm"):
        assert request(panel, "GET", path)[0] == 404, path
