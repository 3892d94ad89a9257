"""pytest plugin of vexa6: the ``simulated_frame`` fixture.

Enable it with ``pytest -p vexa6.pytest_plugin`` or with the line
``pytest_plugins = ["vexa6.pytest_plugin"]`` in a conftest.py. Each test that
asks for ``simulated_frame`` gets a TestFrame of its own: a simulator over a
scratch settings file and a scratch runtime folder (the user's settings and
windows are never touched), no driver, and a stepped TestClock, so that
streams and periods pass in exact simulated time, with the modules laid out
that the test names::

    @pytest.mark.vexa6_modules({3: 322})             # slot 3: wavelength meter
    def test_three_readings(simulated_frame):
        simulated_frame.sim.enable_inter_srv(3)
        simulated_frame.send(3, b">*<")
        simulated_frame.advance(1500)
        assert len(simulated_frame.take_messages(3)) == 3

or, for one test over several layouts, by indirect parametrization::

    @pytest.mark.parametrize("simulated_frame", [{3: 322}, {3: 1}], indirect=True)

A module is a module ID, or a pair (module ID, additional-information text).
Without either, the frame is empty.
"""

import pytest

from . import SIMULATOR_KEY, Settings, TestFrame, Window

MARKER = "vexa6_modules"


def pytest_configure(config):
    """Registers the marker that names the fixture's modules."""
    config.addinivalue_line(
        "markers",
        MARKER + "(modules): the modules of simulated_frame, {slot: module_id} or "
        "{slot: (module_id, additional_information)}",
    )


class SimulatedFrame(TestFrame):
    """What the ``simulated_frame`` fixture gives a test: a TestFrame
    (``sim``, ``clock``, ``advance``, ``send``, ``take_messages``,
    ``read_bc``, ``settings_path``, ``runtime_folder``) with ``modules``, the
    slots laid out ({slot: module_id}), and Windows of the test's own for
    what wants one (waits, selectors, asyncio). The fixture closes it when
    the test ends.
    """

    def __init__(self, modules):
        super().__init__(modules)
        self.modules = {s: (m[0] if isinstance(m, tuple) else m) for s, m in modules.items()}
        self._windows = []

    def app_window(self, slot):
        """A new Window registered as the slot's application window in place
        of the frame's own: the slot's messages go to it from then on, and no
        longer to take_messages."""
        window = Window()
        self.sim.register_app(slot, window.handle)
        self._windows.append(window)
        return window

    def stream(self, slot):
        """app_window(slot) with interrupt service on (the polling thread
        runs, one pass per simulated millisecond): unsolicited data is
        announced to the Window as advance() moves time."""
        window = self.app_window(slot)
        self.sim.enable_inter_srv(slot)
        return window

    def close(self):
        """Drops the test's Windows and closes the TestFrame."""
        self._windows.clear()
        super().close()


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
def simulated_frame(request, monkeypatch):
    """A SimulatedFrame with the modules of the ``vexa6_modules`` marker or
    of the fixture's parameter, closed when the test ends."""
    frame = SimulatedFrame(_modules_of(request))
    try:
        if not frame.valid:
            pytest.fail("simulated_frame: the scratch folders or a window could not be made")
        # Python's copy of the environment follows the frame's, so that
        # processes the test starts use the same scratch places.
        monkeypatch.setenv("VEXA_REGISTRY", frame.settings_path)
        monkeypatch.setenv("XDG_RUNTIME_DIR", frame.runtime_folder)
        yield frame
    finally:
        frame.close()
