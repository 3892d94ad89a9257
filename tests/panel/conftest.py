"""The panel's test fixture: a vexa panel over a simulated frame of its own.

`panel` lays out a frame in a scratch settings file (no driver, a runtime
folder of its own), starts `vexa panel --no-open --port 0 --token-file F`
and gives an object with
  .url    the printed address, token included
  .base   http://127.0.0.1:PORT
  .token  the token
  .port   the port
  .home   the scratch folder (the panel's working folder: saved streams)
  .env    the environment the panel runs in (for vexa commands beside it)
  .restart()  stops the panel and starts it again on the same port and token
  .stop()     stops it (SIGINT) and returns its exit status
The vexa program is VEXA_BIN (set by the test registration).
"""

import os
import secrets
import signal
import subprocess
import time

import pytest

# The frame every test sees: slot -> module ID.
FRAME = {
    3: 322,  # wavelength meter
    5: 351,  # multi-wavelength meter
    7: 323,  # spectrum analyser
    9: 362,  # fast power meter
    12: 1,  # power meter
}

# A busy machine (the sanitizer builds) starts slowly.
START_TIMEOUT = 60


def vexa_bin():
    path = os.environ.get("VEXA_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("VEXA_BIN does not name the vexa program (run the suite through ctest)")
    return path


class Panel:
    def __init__(self, home, env, token_file, token):
        self.home = home
        self.env = env
        self.token_file = token_file
        self.token = token
        self.port = 0
        self.url = self.base = None
        self.proc = None
        self.stderr_path = os.path.join(home, "panel.err")

    def vexa(self, *args, check=True):
        """Runs a vexa command on the panel's settings file."""
        run = subprocess.run([vexa_bin(), *map(str, args)], env=self.env, cwd=self.home,
                             capture_output=True, text=True, timeout=120)
        if check and run.returncode != 0:
            raise AssertionError(f"vexa {' '.join(map(str, args))}: {run.returncode}\n{run.stderr}")
        return run

    def start(self):
        args = [vexa_bin(), "panel", "--no-open", "--port", str(self.port),
                "--token-file", self.token_file]
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(args, env=self.env, cwd=self.home, stdout=subprocess.PIPE,
                                     stderr=self.stderr, stdin=subprocess.DEVNULL)
        line = self._first_line()
        prefix = "panel: "
        assert line.startswith(prefix), f"unexpected first line {line!r}"
        self.url = line[len(prefix):]
        self.base = self.url.split("/?", 1)[0]
        self.port = int(self.base.rsplit(":", 1)[1])
        return self

    def _first_line(self):
        # readline with a deadline: the panel prints one line once it listens.
        import selectors
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + START_TIMEOUT
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                self.proc.kill()
                raise AssertionError("the panel printed no address in time: " + self.errors())
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                self.proc.wait()
                raise AssertionError(
                    f"the panel ended ({self.proc.returncode}) before its address: "
                    + self.errors())
            data += chunk
        sel.close()
        return data.split(b"\n", 1)[0].decode()

    def errors(self):
        """What the panel wrote on its error output so far (every run)."""
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        """Stops the panel with SIGINT; its exit status."""
        if self.proc is None:
            return None
        proc, self.proc = self.proc, None
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=START_TIMEOUT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                raise AssertionError("the panel did not stop on SIGINT")
        proc.stdout.close()
        self.stderr.close()
        return proc.returncode

    def restart(self):
        self.stop()
        # The same port: a page open on it reconnects.
        return self.start()


@pytest.fixture
def panel(tmp_path):
    home = str(tmp_path)
    run_dir = os.path.join(home, "run")
    os.mkdir(run_dir, 0o700)
    env = dict(os.environ)
    env.update({
        "VEXA_REGISTRY": os.path.join(home, "registry.db"),
        "VEXA_DRIVER": os.path.join(home, "no-driver"),
        "XDG_RUNTIME_DIR": run_dir,
    })
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    token = secrets.token_hex(24)
    token_file = os.path.join(home, "token")
    fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (token + "\n").encode())
    os.close(fd)
    p = Panel(home, env, token_file, token)
    for slot, module in FRAME.items():
        p.vexa("sim", "add", slot, module)
    p.start()
    yield p
    # A panel that crashed, leaked or hung on its way out fails the test.
    rc = p.stop()
    assert rc in (0, None), f"the panel ended with {rc}: " + p.errors()
