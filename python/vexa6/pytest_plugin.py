"""pytest plugin of vexa6: the ``simulated_frame`` fixture.

Enable it with ``pytest -p vexa6.pytest_plugin`` or with the line
``pytest_plugins = ["vexa6.pytest_plugin"]`` in a conftest.py. Each test that
asks for ``simulated_frame`` gets a simulator over a scratch settings file
and a scratch runtime folder of its own (the user's settings and windows are
never touched), with the modules laid out that the test names::

    @pytest.mark.vexa6_modules({3: 322})             # slot 3: wavelength meter
    def test_version(simulated_frame):
        frame = simulated_frame.sim
        frame.send_module_command(3, b">v<")
        ...

or, for one test over several layouts, by indirect parametrization::

    @pytest.mark.parametrize("simulated_frame", [{3: 322}, {3: 1}], indirect=True)

A module is a module ID, or a pair (module ID, additional-information text).
Without either, the frame is empty.
"""

import os
import shutil
import tempfile

import pytest

from . import SIMULATOR_KEY, Settings, Simulator, Window

MARKER = "vexa6_modules"


def pytest_configure(config):
    """Registers the marker that names the fixture's modules."""
    config.addinivalue_line(
        "markers",
        MARKER + "(modules): the modules of simulated_frame, {slot: module_id} or "
        "{slot: (module_id, additional_information)}",
    )


class SimulatedFrame:
    """What the ``simulated_frame`` fixture gives a test.

    ``sim`` is the Simulator, ``modules`` the slots laid out ({slot:
    module_id}), ``settings_path`` and ``runtime_folder`` the scratch
    settings file and runtime folder. ``window(slot)`` makes a Window
    registered for a slot; interrupt service started through ``stream``
    is stopped when the test ends.
    """

    def __init__(self, sim, modules, settings_path, runtime_folder):
        self.sim = sim
        self.modules = dict(modules)
        self.settings_path = settings_path
        self.runtime_folder = runtime_folder
        #: The stepped test clock of this frame; None until the library's
        #: stepped clock is bound (it will be installed here, per test).
        self.clock = None
        self._windows = []
        self._serviced = set()

    @property
    def slots(self):
        """The simulated slots, in ascending order."""
        return sorted(self.modules)

    def window(self, slot):
        """A new Window registered as the slot's application window."""
        window = Window()
        self.sim.register_app(slot, window.handle)
        self._windows.append(window)
        return window

    def stream(self, slot):
        """A Window registered for the slot, with interrupt service on (the
        polling thread runs): unsolicited data is announced to it."""
        window = self.window(slot)
        self.sim.enable_inter_srv(slot)
        self._serviced.add(slot)
        return window

    def close(self):
        """Stops interrupt service and drops the simulator and windows."""
        for slot in sorted(self._serviced):
            self.sim.disable_inter_srv(slot)
        self._serviced.clear()
        self.sim.stop_polling_thread()
        self._windows.clear()


def lay_out(modules):
    """Writes a simulated frame into the settings store in use: MODULES, the
    IDnnn values and the AIxxxx additional information."""
    Settings.delete(SIMULATOR_KEY)
    bitmap = 0
    for slot, module in modules.items():
        module_id, info = module if isinstance(module, tuple) else (module, None)
        bitmap |= 1 << slot
        Settings.set(SIMULATOR_KEY, "ID%03u" % slot, module_id)
        if info is not None:
            Settings.set(SIMULATOR_KEY, "AI%04X" % (module_id & 0xFFFF), info)
    Settings.set(SIMULATOR_KEY, "MODULES", bitmap)


def _modules_of(request):
    if hasattr(request, "param"):
        return dict(request.param)
    marker = request.node.get_closest_marker(MARKER)
    if marker is None:
        return {}
    return dict(marker.args[0] if marker.args else marker.kwargs.get("modules", {}))


@pytest.fixture
def simulated_frame(request, tmp_path, monkeypatch):
    """A Simulator over scratch settings and a scratch runtime folder, with
    the modules of the ``vexa6_modules`` marker or of the fixture's
    parameter (see SimulatedFrame)."""
    modules = _modules_of(request)
    # Window names must fit a socket address: the runtime folder is kept
    # short, away from the test's own (long) temporary path.
    runtime = tempfile.mkdtemp(prefix="vexa6-")
    os.chmod(runtime, 0o700)
    settings_path = str(tmp_path / "registry.db")
    monkeypatch.setenv("VEXA_REGISTRY", settings_path)
    monkeypatch.setenv("XDG_RUNTIME_DIR", runtime)
    lay_out(modules)
    # The stepped clock is to be installed here, before the simulator is
    # made, and removed after close().
    frame = SimulatedFrame(
        Simulator(), {s: (m[0] if isinstance(m, tuple) else m) for s, m in modules.items()},
        settings_path, runtime)
    try:
        yield frame
    finally:
        frame.close()
        del frame
        shutil.rmtree(runtime, ignore_errors=True)
