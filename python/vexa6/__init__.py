"""vexa6: the module-access library of the modular optical test instrument.

A thin binding over the C++ library. ``Frame`` is the hardware path (the
frame's kernel driver), ``Simulator`` the module simulator; both have every
operation of the class interface under its Python name (``ScanHardware`` is
``scan_hardware``), with the C++ results: 1 or 0, the fixed failure values,
bytes for the bytes. ``Window`` receives the messages that modules post,
``Settings`` is the settings store and ``vexa6.decoders`` turns the modules'
records into objects and numpy arrays. For tests without the hardware:
``TestFrame`` (a simulated frame in scratch settings on a stepped
``TestClock``), ``FakeDriver`` and ``ReplayDriver`` (a driver scripted or
answering from a recording, installed with ``use_driver``) and the faults
of simulated slots (``set_simulated_fault``);
``vexa6.pytest_plugin`` brings the ``simulated_frame`` fixture.
"""

from ._vexa6 import (
    DLL_PROCESS_ATTACH,
    DLL_PROCESS_DETACH,
    SEQ_BLOCK_WRITE,
    SEQ_COUNT8,
    SEQ_COUNT16,
    SEQ_END,
    SEQ_SKIP,
    SEQ_STORE,
    SEQ_WRITE_IMMEDIATE,
    SIM_FAULT_TEXT_MAX,
    SIM_FAULTS_KEY,
    WM_MOD_CMD_DONE,
    WM_MOD_CMD_ERROR,
    WM_MOD_DATA_READY,
    Divergence,
    DriverDevice,
    FakeDriver,
    FakeExchange,
    Frame,
    Message,
    ModuleFamily,
    Settings,
    SettingsValue,
    ReplayDriver,
    ReplayMatch,
    Simulator,
    TestClock,
    TestFrame,
    TestReply,
    Window,
    __version__,
    check_fault_text,
    clear_simulated_fault,
    family_name,
    get_simulated_fault,
    get_tick_count,
    is_driver_present,
    library_entry,
    module_family,
    post_message,
    seed_random,
    set_clock,
    set_driver_device,
    set_simulated_fault,
    use_driver,
)
from . import decoders

#: The settings key the simulator reads its modules from.
SIMULATOR_KEY = "SOFTWARE\\TARSEK\\SIMULATOR"

__all__ = [
    "DLL_PROCESS_ATTACH",
    "DLL_PROCESS_DETACH",
    "Divergence",
    "DriverDevice",
    "FakeDriver",
    "FakeExchange",
    "Frame",
    "Message",
    "ModuleFamily",
    "SEQ_BLOCK_WRITE",
    "SEQ_COUNT16",
    "SEQ_COUNT8",
    "SEQ_END",
    "SEQ_SKIP",
    "SEQ_STORE",
    "SEQ_WRITE_IMMEDIATE",
    "SIMULATOR_KEY",
    "SIM_FAULTS_KEY",
    "SIM_FAULT_TEXT_MAX",
    "Settings",
    "SettingsValue",
    "ReplayDriver",
    "ReplayMatch",
    "Simulator",
    "TestClock",
    "TestFrame",
    "TestReply",
    "WM_MOD_CMD_DONE",
    "WM_MOD_CMD_ERROR",
    "WM_MOD_DATA_READY",
    "Window",
    "check_fault_text",
    "clear_simulated_fault",
    "decoders",
    "family_name",
    "get_simulated_fault",
    "get_tick_count",
    "is_driver_present",
    "library_entry",
    "module_family",
    "post_message",
    "seed_random",
    "set_clock",
    "set_driver_device",
    "set_simulated_fault",
    "use_driver",
]
