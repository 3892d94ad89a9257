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
``vexa6.pytest_plugin`` brings the ``simulated_frame`` fixture."""
# Written by python/make_stubs.py from the compiled module: do not edit.

from typing import Any, List, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from . import decoders as decoders

SIMULATOR_KEY: str
__version__: str

WM_MOD_DATA_READY: int
WM_MOD_CMD_DONE: int
WM_MOD_CMD_ERROR: int
SEQ_WRITE_IMMEDIATE: int
SEQ_STORE: int
SEQ_END: int
SEQ_SKIP: int
SEQ_BLOCK_WRITE: int
SEQ_COUNT8: int
SEQ_COUNT16: int
class ModuleFamily(int):
    """The family of a module: which command interpreter serves it."""
    NONE: ModuleFamily
    WAVELENGTH_METER: ModuleFamily
    TUNABLE_SWEEP: ModuleFamily
    MULTI_WAVELENGTH_METER: ModuleFamily
    VARIABLE_ATTENUATOR: ModuleFamily
    SPECTRUM_ANALYSER: ModuleFamily
    POLARIZATION_MODULE: ModuleFamily
    FAST_POWER_METER: ModuleFamily
    PMD_ANALYSER: ModuleFamily
    PMD_SUPPORT_MODULE: ModuleFamily
    POWER_METER: ModuleFamily
    FOUR_CHANNEL_POWER_METER: ModuleFamily
    CPM_POWER_METER: ModuleFamily
    RETURN_LOSS_METER: ModuleFamily
    PDL_METER: ModuleFamily
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

def module_family(module_id: int) -> ModuleFamily:
    """The family of a module ID (the whole 32-bit value), or ModuleFamily.NONE."""

def family_name(family: ModuleFamily) -> str:
    """The family's name as the vexa console shows it."""

class Frame:
    """
    The module access interface on the hardware path: every operation goes to the
    frame's kernel driver (VEXA_DRIVER, default /dev/modmng) as one request.

    Each method is the C++ operation of the same name in Python form (CBaseMod::
    ScanHardware is scan_hardware): results are the C++ ones (1 success, 0
    failure, the fixed failure values 0xFF, 0xFFFF, 0), a slot is checked first,
    bytes go in and come back as bytes. Operations that fill a caller's buffer
    take its capacity and give the bytes; those that also answer 1 or 0 give a
    tuple (result, bytes). Nothing raises but a TypeError for an argument of the
    wrong type or range. Every call runs without the GIL, so other Python threads
    go on while one waits for the driver or a module.
    """
    def __init__(self) -> None:
        """A frame object; creating one touches no hardware."""
    def get_version(self) -> int:
        """Version number of the driver; 0 on failure."""
    def detect_hardware(self) -> int:
        """Hardware type of the frame (0: no frame answered) and sets the number of slots."""
    def scan_hardware(self) -> List[int]:
        """The detected slots in ascending order; [] when the scan fails."""
    def is_module_on(self, slot: int) -> int:
        """1 if the module in the slot is powered."""
    def is_module_detected(self, slot: int) -> int:
        """1 if a module sits in the slot."""
    def get_nb_modules(self) -> int:
        """Number of module slots (27 until detect_hardware says otherwise)."""
    def start_reset_module(self, slot: int) -> int:
        """Asserts the module's reset line; 1 for any valid slot."""
    def stop_reset_module(self, slot: int) -> int:
        """Releases the module's reset line; 1 for any valid slot."""
    def turn_module_on(self, slot: int, led: int = 0) -> int:
        """Powers the module and, with led nonzero, lights its LED."""
    def turn_module_off(self, slot: int) -> int:
        """Removes the module's power."""
    def reboot_processor(self) -> int:
        """Asks the driver to reboot the processor."""
    def unmask_module_inter(self) -> int:
        """Lets module interrupts through."""
    def mask_module_inter(self) -> int:
        """Holds module interrupts back."""
    def enable_inter_srv(self, slot: int, table: Optional[List[int]] = None) -> int:
        """Starts interrupt service for the slot: unsolicited data is collected for read_bc and announced to the slot's window. table (32-bit words) goes to the driver with its length; on a simulated slot this starts the polling thread."""
    def disable_inter_srv(self, slot: int) -> int:
        """Stops interrupt service (on a simulated slot, the polling thread)."""
    def get_inter_load(self) -> int:
        """Interrupt load; always 0."""
    def start_polling_thread(self) -> int:
        """Starts the process's polling thread; 1, also when it already runs."""
    def stop_polling_thread(self) -> int:
        """Stops the polling thread and waits for it; 1, also when none runs."""
    def write_io(self, slot: int, reg: int, value: int) -> int:
        """Writes a module register."""
    def read_io(self, slot: int, reg: int) -> Tuple[int, int]:
        """Reads a module register: (result, value); value 0xFF when the request fails, 0 for a bad slot."""
    def write_io_word(self, slot: int, reg: int, value: int) -> int:
        """Writes a 16-bit module register."""
    def read_io_word(self, slot: int, reg: int) -> Tuple[int, int]:
        """Reads a 16-bit module register: (result, value); value 0xFFFF when the request fails."""
    def syst_io(self, reg: int, value: int, write: int) -> int:
        """Writes (write=1) or reads (write=0) system register 0 to 31 and returns its byte."""
    def write_direct_io(self, port: int, value: int) -> int:
        """Writes a byte to an I/O port of the frame."""
    def read_direct_io(self, port: int) -> Tuple[int, int]:
        """Reads a byte from an I/O port: (result, value); value 0xFF on failure."""
    def read_ram(self, address: int, length: int) -> bytes:
        """Up to length bytes of frame memory at address; b'' on failure."""
    def exec_sequence(self, slot: int, table: List[int], entry: int, write_data: Optional[bytes] = None, capacity: Optional[int] = None) -> Tuple[int, bytes]:
        """Runs entry (1 to N) of a sequence table (32-bit words, see the SEQ_ constants) on the module: (result, output). output holds capacity bytes, by default as many as the sequence can keep (each counted read counts its largest block); [] gives a null table."""
    def enable_polling(self, slot: int, status_mask: int, timeout_ms: int, expected_status: int) -> int:
        """Notifies the slot's window when (status & status_mask) matches expected_status; 0 for a zero mask."""
    def send_module_command(self, slot: int, command: bytes, timeout_ms: int = 0, status_mask: int = 0, expected_status: int = 0) -> int:
        """Sends a command frame such as b'>v<'. A nonzero status_mask asks for the slot's window to be told when the module's status matches expected_status."""
    def read_bytes_from_module(self, slot: int, capacity: int, timeout_ms: int = 0) -> Tuple[int, bytes]:
        """Reads up to capacity reply bytes: (result, bytes)."""
    def write_bytes_to_module(self, slot: int, data: bytes) -> int:
        """Writes bytes to the module; b'' gives 0."""
    def read_string_from_module(self, slot: int, capacity: int, timeout_ms: int = 0) -> Tuple[int, bytes]:
        """Reads a reply text of up to capacity bytes: (result, bytes)."""
    def wait_for_available(self, slot: int, timeout_ms: int = 0) -> int:
        """Waits until the module has reply data."""
    def wait_empty_fifo_in(self, slot: int) -> int:
        """Waits until the module has taken all written bytes."""
    def is_empty_fifo(self, slot: int) -> int:
        """1 if no reply bytes wait (also for a bad slot or a failed request)."""
    def clean_fifo(self, slot: int) -> None:
        """Discards waiting reply bytes."""
    def xfer_otdr_trace(self, slot: int, count: int, first_param: int, second_param: int) -> tuple:
        """Transfers a trace of count 32-bit words from the module: (result, numpy uint32 array)."""
    def register_shell(self, window: int) -> int:
        """Registers the shell's window (a Window's handle)."""
    def register_app(self, slot: int, window: int) -> int:
        """Registers the window (a Window's handle) that receives the slot's messages."""
    def unregister_shell(self) -> int:
        """Removes the shell's registration."""
    def unregister_app(self, slot: int) -> int:
        """Removes the slot's registration."""
    def get_module_with_handle(self, window: int) -> int:
        """Slot registered for the window; 0xFFFF if none or on failure."""
    def get_handle_with_module(self, slot: int) -> int:
        """Window handle registered for the slot; 0 if none or on failure."""
    def read_bc(self, slot: int, count: int) -> bytes:
        """Takes up to count bytes of unsolicited data; b'' on failure."""
    def nb_bytes_bc(self, slot: int) -> int:
        """Number of bytes of unsolicited data waiting; 0 on failure."""
    def clean_bc(self, slot: int) -> int:
        """Discards the unsolicited data."""
    def get_module_id(self, slot: int) -> int:
        """Module ID; 0 on failure."""
    def get_module_version(self, slot: int) -> int:
        """Module version; 0 on failure."""
    def get_module_serial_num(self, slot: int, length: int = 32) -> Tuple[int, bytes]:
        """Serial number text of at most length bytes: (result, bytes)."""
    def get_module_add_infos(self, slot: int, length: int = 114) -> Tuple[int, bytes]:
        """Additional information of the module: (result, length bytes, unused ones 0)."""
    def get_standard_ee_infos(self, slot: int, length: int = 128) -> Tuple[int, bytes]:
        """The information block of the standard EEPROM: (result, length bytes)."""
    def read_standard_eeprom(self, slot: int, length: int = 128) -> Tuple[int, bytes]:
        """Reads the standard EEPROM (128 bytes; a smaller length gives 0): (result, bytes)."""
    def read_extended_eeprom(self, slot: int, length: int = 2048) -> Tuple[int, bytes]:
        """Reads the extended EEPROM (2048 bytes): (result, bytes)."""
    def write_standard_eeprom(self, slot: int, data: bytes) -> int:
        """Writes the standard EEPROM from 128 bytes."""
    def write_extended_eeprom(self, slot: int, data: bytes) -> int:
        """Writes the bytes to the extended EEPROM."""
    def is_unit(self, unit: int) -> int:
        """1 if unit 0 to 4 is present."""
    def is_module(self, slot: int) -> int:
        """Reserved; always 0."""
    def set_led_module(self, slot: int, on: int) -> int:
        """Lights (on nonzero) or puts out the module's LED."""
    def set_leds_units(self, on: int) -> None:
        """Lights (on nonzero) or puts out the LEDs of the units."""
    def set_lcd_back_light(self, on: int) -> None:
        """Switches the display's backlight."""
    def set_display_mode(self, mode: int) -> int:
        """Selects the display output (modes 0, 1, other); always 1."""
    def get_monitor_id(self) -> Tuple[int, int]:
        """Identifies the attached monitor: (result, id)."""
    def detect_crt(self) -> int:
        """1 if a monitor other than the built-in panel is attached."""
    def soft_int(self, interrupt: int, regs: List[int] = []) -> Tuple[int, List[int]]:
        """Has the driver run a software interrupt with the register images regs (words 0 to 3, up to 6, missing ones 0): (result, the 6 words as they came back)."""
    def wait_for_milli(self, ms: int) -> None:
        """Waits ms milliseconds (through the driver on the hardware path)."""
    def wait_for_micro(self, us: int) -> None:
        """Waits us microseconds (through the driver on the hardware path)."""
    def get_nb_modules_detected(self) -> int:
        """Number of modules the driver detected; 0xFFFF on failure."""
    def set_bios_pwr_mng_level(self, level: int) -> int:
        """Reserved; does nothing and returns 0."""
    def poll_process_state(self) -> int:
        """Lets the driver process its pending module events once."""

class Simulator(Frame):
    """
    The module simulator: the modules laid out in the settings key
    SOFTWARE\\TARSEK\\SIMULATOR (see Settings and the pytest fixture simulated_frame)
    behave as if present, each answered by the command interpreter of its family;
    a slot where the driver really detected a module goes to the hardware.

    It has every operation of Frame, with the simulator's behaviour, and the
    channel services that interpreters use. One simulator has one current
    interpreter for all its slots: use one object per module when threads talk
    to several modules at once. Stop the polling thread (disable_inter_srv) before
    dropping the simulator that started it; dropping it stops the thread too.
    """
    def __init__(self) -> None:
        """A simulator; reads nothing from the settings store yet."""
    def read_modules_bitmap(self) -> int:
        """The MODULES bitmap of the simulated slots."""
    def read_string_from_module(self, slot: int, capacity: int, timeout_ms: Optional[int] = None) -> Tuple[int, bytes]:
        """Reads one reply frame b'>...<' of up to capacity bytes: (result, bytes). With a timeout_ms, the operation of the hardware path is called instead, as in C++."""
    def wait_for_available(self, slot: int, timeout_ms: Optional[int] = None) -> int:
        """1 for a simulated slot. With a timeout_ms, the operation of the hardware path is called instead, as in C++."""
    def pop_fifo_out(self) -> int:
        """The next reply byte; 0xFF when none waits."""
    def push_fifo_out(self, byte: int) -> None:
        """Appends a reply byte and sets status bit 0."""
    def insert_fifo_out(self, data: bytes) -> None:
        """Appends reply bytes as one piece, or nothing if they do not fit."""
    def push_fifo_in(self, byte: int) -> None:
        """A byte written to the module: echoed in echo mode, else appended to the input FIFO."""
    def append_bc(self, data: bytes) -> None:
        """Appends unsolicited data (dropped whole when it does not fit or there is no BC buffer)."""
    def set_echo_mode(self, on: int) -> None:
        """Echo mode on (nonzero) or off."""
    def set_inter_mode(self, on: int) -> None:
        """Interrupt mode on or off; nothing while no polling thread runs."""
    def set_polling_state(self, state: int) -> None:
        """Polling armed on or off; nothing while no polling thread runs."""
    def set_true_polling_mode(self, on: int) -> None:
        """True polling mode of this simulator on or off."""
    def is_true_polling_mode(self) -> int:
        """Whether true polling mode is on."""
    def get_status(self) -> int:
        """The status byte: bit 0 reply waiting, bit 7 flips at every frame, bits 2 to 6 module events."""
    def set_status_bits(self, mask: int) -> None:
        """Sets the bits of mask in the status byte."""
    def clear_status_bits(self, mask: int) -> None:
        """Clears the bits of mask in the status byte."""
    def set_input_blocked(self, blocked: int) -> None:
        """Makes writes to register 4 ignored until 2 is written to register 5."""
    def get_registered_module_id(self) -> int:
        """The module ID of the registered slot (0 after unregister_app)."""
    def get_input_count(self) -> int:
        """Bytes waiting in the input FIFO."""
    def get_output_count(self) -> int:
        """Reply bytes waiting in the output FIFO."""

class Message:
    """One posted window message."""
    def __init__(self, hwnd: int = 0, message: int = 0, wparam: int = 0, lparam: int = 0) -> None:
        """A message with the given fields."""
    @property
    def hwnd(self) -> int:
        """The window the message was posted to."""
    @property
    def message(self) -> int:
        """Message code, for example WM_MOD_DATA_READY."""
    @property
    def wparam(self) -> int:
        """First parameter (the number of new bytes for WM_MOD_DATA_READY)."""
    @property
    def lparam(self) -> int:
        """Second parameter."""
    def __eq__(self, arg0: Message) -> bool:
        ...
    def __repr__(self) -> str:
        ...

def post_message(window: int, message: int, wparam: int = 0, lparam: int = 0) -> None:
    """Posts a message to a window of any process of the user. Never blocks and reports nothing: a message to a window that does not exist is dropped."""

class Window:
    """
    A window that receives posted messages. Give its handle to register_app or
    register_shell and take what modules post with wait(), or watch fileno() in
    a selector or an asyncio loop (loop.add_reader), or iterate over it with
    `async for`. A window that could not be made (no usable runtime folder) has
    handle 0, fileno() -1 and never gives a message. One thread at a time may
    wait on a window.
    """
    def __init__(self) -> None:
        """Creates the window in the user's runtime folder."""
    @property
    def handle(self) -> int:
        """The window's handle (an HWND), nonzero while it is valid."""
    @property
    def valid(self) -> bool:
        """True when the window was created."""
    def wait(self, timeout_ms: int = 0) -> Optional[Message]:
        """Waits up to timeout_ms (0: just look) for the next message and takes it; None on time-out or for a window that is not valid. Other Python threads run meanwhile."""
    def fileno(self) -> int:
        """A file descriptor that is readable while messages wait (-1 when not valid); take them with wait(0)."""
    def __aiter__(self) -> object:
        """An async iterator of the window's messages, through the running loop's add_reader."""
    @staticmethod
    def runtime_folder(with_reason: bool = False) -> object:
        """The folder windows are made in now ('' when none can be used); with_reason=True gives (folder, why XDG_RUNTIME_DIR was passed over or the folder cannot be used)."""

class SettingsValue:
    """One value of a settings key."""
    @property
    def name(self) -> str:
        """The value's name ('' for the key's unnamed value)."""
    @property
    def type(self) -> int:
        """The registry type: Settings.TYPE_STRING, TYPE_BINARY, TYPE_DWORD or other."""
    @property
    def data(self) -> bytes:
        """The stored bytes (a string's with its terminating zero; a number's, low byte first)."""
    @property
    def value(self) -> object:
        """str for a string, int for a number, bytes for the others."""
    def __repr__(self) -> str:
        ...

class Settings:
    """
    The settings store: the stand-in of the local-machine registry that the
    library reads its settings from. Keys are backslash paths
    ('SOFTWARE\\\\TARSEK\\\\SIMULATOR') compared without regard to case. The file
    is VEXA_REGISTRY if set, else $XDG_CONFIG_HOME/vexa6/registry.db. Every
    method is static and looks at the store anew; failures give None or False
    (open_error() tells why a store could not be opened), nothing raises but a
    TypeError.
    """
    TYPE_STRING: int
    TYPE_BINARY: int
    TYPE_DWORD: int
    @staticmethod
    def path() -> str:
        """The path of the store file in use now."""
    @staticmethod
    def open_error() -> str:
        """Why this thread's last attempt to open the store failed; '' when it opened."""
    @staticmethod
    def get(key: str, name: str = '') -> object:
        """A value: str, int or bytes; None when it or its key is missing."""
    @staticmethod
    def get_value(key: str, name: str = '') -> Optional[SettingsValue]:
        """A value with its type and bytes (SettingsValue); None when missing."""
    @staticmethod
    def set(key: str, name: str, value: Union[int, str, bytes], type: Optional[int] = None) -> bool:
        """Stores a value, creating the key and those above it: an int (0 to 2**32-1) as a number, a str as a string, bytes as binary data; with type, the value's bytes are stored under that type. True on success."""
    @staticmethod
    def list(key: str) -> Optional[List[str]]:
        """The names of the key's direct subkeys; None when the key is missing."""
    @staticmethod
    def values(key: str) -> Optional[List[SettingsValue]]:
        """The key's values (SettingsValue) in creation order; None when the key is missing."""
    @staticmethod
    def delete(key: str, name: Optional[str] = None) -> bool:
        """Removes the named value, or without a name the key with everything below it; False when it was not there."""
    @staticmethod
    def export_text(key: str) -> Optional[str]:
        """The key and everything below it as a registry export file (REGEDIT4, CR LF line ends); None when the key is missing or the store fails."""
    @staticmethod
    def import_text(text: Union[str, bytes]) -> Tuple[bool, str]:
        """Applies a registry export file (str, or bytes such as UTF-16 with its byte-order mark) as one transaction: (True, '') or (False, 'line N: what')."""

class TestClock:
    """
    A clock for tests (install it with set_clock). Time stands still until
    advance() moves it; sleep() moves it by itself unless set_auto_advance(False),
    so a command that sleeps 15 s returns at once with the tick count 15000
    further. set_stepped(True) paces the library's worker threads by it as well:
    each takes one pass per simulated millisecond, and advance(ms) returns once
    every pass due has run, so everything those passes posted waits in the
    windows. Commands that sleep inside an interpreter move a stepped clock
    themselves. advance() and sleep() run without the GIL.
    """
    def __init__(self, start_tick: int = 1000, start_time: int = 1700000000) -> None:
        """A clock at the given tick count (near 0xFFFFFFFF to test the wrap) and time of day (seconds since 1970)."""
    def get_tick_count(self) -> int:
        """Milliseconds since an arbitrary start, wrapping at 32 bits."""
    def get_time(self) -> int:
        """The time of day in seconds since 1970."""
    def sleep(self, ms: int) -> None:
        """Sleeps ms simulated milliseconds (see the class: at once with auto-advance, else until advance() has moved time far enough)."""
    def advance(self, ms: int) -> None:
        """Moves time forward by ms and wakes the sleepers due; in stepped mode returns once every worker pass due up to the new time has run. Not from inside a pass."""
    def set_auto_advance(self, on: bool) -> None:
        """Whether sleep() moves time by itself (default True)."""
    def slept_ms(self) -> int:
        """Milliseconds slept through this clock so far, counted as each sleep begins: watch it to know that a thread has gone to sleep."""
    def set_stepped(self, on: bool) -> None:
        """Whether the library's worker threads are paced by this clock, one pass per simulated millisecond (default False); switch it on before the threads start."""
    def is_stepped(self) -> bool:
        """Whether stepped mode is on."""
    def stepped_workers(self) -> int:
        """The worker threads this clock paces now (stepped mode)."""

def set_clock(clock: Optional[TestClock]) -> None:
    """Installs the clock of the whole process; None puts the system clock back. A thread already asleep on the previous clock finishes that sleep on it."""

def get_tick_count() -> int:
    """The tick count of the clock in use (milliseconds, wrapping at 32 bits)."""

def seed_random(seed: int) -> None:
    """Seeds the generator the simulated modules draw their values from (a test frame seeds it with 1; the modules seed it from the clock when a measurement starts)."""

class TestReply:
    """What TestFrame.send gives back."""
    @property
    def data(self) -> bytes:
        """Every reply byte waiting after the command."""
    @property
    def message(self) -> int:
        """WM_MOD_CMD_DONE or WM_MOD_CMD_ERROR; 0 when none came (yet)."""
    def __repr__(self) -> str:
        ...

class TestFrame:
    """
    A simulated frame for one test. While it is open, the process has a settings
    file and a runtime folder of its own (VEXA_REGISTRY and XDG_RUNTIME_DIR point
    there), no driver, a stepped TestClock as its clock and the modules' generator
    seeded with 1; the frame owns a Simulator and one registered window per slot.
    close() (or the end of a with block) stops the polling thread and puts all of
    it back, also when the test failed midway. One test frame at a time per
    process. The simulator, like the frame, must not be used after close().

    modules is {slot: module_id} or {slot: (module_id, additional_information)},
    or a sequence of (slot, module_id[, additional_information]); the last slot
    given is the one the polling thread posts streamed data for.
    """
    def __init__(self, modules: object = None, start_tick: int = 1000, start_time: int = 1700000000) -> None:
        """Lays out the modules and installs everything (see the class); the clock starts at start_tick and start_time."""
    @property
    def valid(self) -> bool:
        """False when the scratch folders or a window could not be made."""
    @property
    def sim(self) -> Simulator:
        """The frame's Simulator, for every other call of the library."""
    @property
    def clock(self) -> TestClock:
        """The frame's TestClock (stepped); it stays usable after close()."""
    @property
    def slots(self) -> List[int]:
        """The slots laid out, in the order given."""
    @property
    def settings_path(self) -> str:
        """The scratch settings file (removed by close())."""
    @property
    def runtime_folder(self) -> str:
        """The scratch runtime folder for windows and named mutexes (removed by close())."""
    @property
    def closed(self) -> bool:
        """Whether close() has run."""
    def window(self, slot: int) -> int:
        """The handle of the window registered for slot; 0 for a slot not given."""
    def advance(self, ms: int) -> None:
        """Moves simulated time by ms: returns once every polling pass due has run and what it posted waits in the windows."""
    def send(self, slot: int, command: bytes) -> TestReply:
        """Sends a command frame to slot with notification, as an application does: the reply bytes waiting afterwards and the completion message (0 when none came yet: in true polling mode, advance() and look with take_messages). Other messages stay for take_messages."""
    def take_messages(self, slot: Optional[int] = None) -> List[Message]:
        """Every message waiting in slot's window, oldest first ([] for a slot not given); without a slot, those of every slot's window, slot after slot in the order given."""
    def read_bc(self, slot: int) -> bytes:
        """Every byte of unsolicited data waiting (streamed readings)."""
    def close(self) -> None:
        """Stops the polling thread and puts back the settings file, runtime folder, driver and clock the process had; nothing when already closed."""
    def __enter__(self) -> TestFrame:
        """The frame itself."""
    def __exit__(self, *args) -> None:
        """close()."""

DLL_PROCESS_DETACH: int
DLL_PROCESS_ATTACH: int
class DriverDevice:
    """A device that takes the library's driver requests: FakeDriver or ReplayDriver. Give one to use_driver (or set_driver_device)."""

def set_driver_device(device: Optional[DriverDevice]) -> None:
    """Makes the next process attach (library_entry(DLL_PROCESS_ATTACH)) open the device instead of the character device; None goes back to the character device."""

def library_entry(reason: int) -> int:
    """The library entry: DLL_PROCESS_ATTACH opens the device once (1), DLL_PROCESS_DETACH closes an opened device (1, or 0 when the close failed)."""

def is_driver_present() -> int:
    """1 while the process attach opened the device."""

def use_driver(device: Optional[DriverDevice]) -> int:
    """Detaches the library from its device and attaches it to the given one (None: the character device again): set_driver_device between two library_entry calls. Objects made before keep the device they copied. Returns is_driver_present()."""

class FakeExchange:
    """One exchange a FakeDriver recorded."""
    @property
    def code(self) -> int:
        """The request code."""
    @property
    def sent(self) -> List[int]:
        """The six words of the block as the library sent it."""
    @property
    def buffer(self) -> int:
        """Full address beside word 4 (0 if none)."""
    @property
    def data(self) -> int:
        """Full address beside word 5 (0 if none)."""
    def __repr__(self) -> str:
        ...

class FakeDriver(DriverDevice):
    """
    An in-process driver for tests: it records every exchange and answers through
    a handler, so that driver presence, every answer word and every failure can be
    scripted. Install it with use_driver(fake).

    The handler is called as handler(code, regs) with regs a list of the block's
    six words; it answers by changing regs in place and returns 1 (or None) for
    success, 0 for failure. It runs on the thread that made the request; an
    exception in it is printed and fails the request. The caller's buffers are not
    reachable from Python.
    """
    def __init__(self) -> None:
        """A present driver whose every exchange succeeds unchanged."""
    def set_present(self, present: bool) -> None:
        """Whether open succeeds (default True: the driver is present)."""
    def set_close_result(self, ok: bool) -> None:
        """Whether close succeeds (default True)."""
    def set_handler(self, handler: Optional[function]) -> None:
        """The handler that answers every exchange (see the class); None restores the default."""
    def exchanges(self, code: Optional[int] = None) -> List[FakeExchange]:
        """Every exchange so far, oldest first; with a code, those with that request code."""
    def clear_exchanges(self) -> None:
        """Forgets the recorded exchanges."""
    def open_count(self) -> int:
        """Number of open calls so far."""
    def close_count(self) -> int:
        """Number of close calls so far."""

class Divergence:
    """One exchange that the recording did not foresee."""
    @property
    def thread(self) -> str:
        """'P' (the driver polling thread), 'T1', ... as the recording names it."""
    @property
    def code(self) -> int:
        """The request code that came."""
    @property
    def line(self) -> int:
        """Line of the exchange expected; 0 for none."""
    @property
    def text(self) -> str:
        """Which request, what was expected, what came."""
    def __repr__(self) -> str:
        ...

class ReplayDriver(DriverDevice):
    """
    A driver that answers from a recording of driver exchanges (written by a
    process run with VEXA_RECORD=FILE), so that a session seen on a real frame
    runs again without the hardware: use_driver(ReplayDriver("bug.rec")).

    Each exchange is matched against the recording, by default with the next
    recorded exchange of the same thread (ReplayMatch.IN_ORDER_PER_THREAD), or
    with the next one of the same request code and slot whatever its thread
    (BY_CODE_AND_SLOT), and answered as recorded. Anything else is a divergence:
    the request fails, the recording is not advanced, divergences() lists it and
    the first of each thread goes to standard error unless set_reporting(False).
    """
    def __init__(self, path: str, match: ReplayMatch = <ReplayMatch.IN_ORDER_PER_THREAD: 0>) -> None:
        """Reads nothing yet: the recording is read when the library attaches (or by open)."""
    def open(self) -> bool:
        """Reads the recording: False when it cannot be read or is not a recording this library reads (error() says why)."""
    def error(self) -> str:
        """Why open failed, or what it left out (a cut last line); '' otherwise."""
    def divergences(self) -> List[Divergence]:
        """The divergences so far, oldest first (the first 1000)."""
    def remaining(self) -> int:
        """Recorded exchanges not answered yet."""
    def set_reporting(self, on: bool) -> None:
        """Whether the first divergence of each thread goes to standard error (default True)."""

class ReplayMatch(int):
    """How a ReplayDriver finds an exchange's recorded counterpart."""
    IN_ORDER_PER_THREAD: ReplayMatch
    BY_CODE_AND_SLOT: ReplayMatch
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

SIM_FAULTS_KEY: str
SIM_FAULT_TEXT_MAX: int
def check_fault_text(text: str) -> Tuple[bool, str]:
    """Checks a fault text: (True, '') for a valid one (the empty text too: no fault), else (False, why). A text is one or more of 'delay MS', 'drop N', 'corrupt P SEED', 'refuse', 'silence', 'unplug', 'plug' and 'fifo-full', separated by ';', each at most once."""

def set_simulated_fault(slot: int, text: str) -> Tuple[bool, str]:
    """Sets the faults of a simulated slot (0 to 26) in the settings store, replacing any it had; every simulator follows at its next call on the slot, and a new text starts the drop count and the corrupt generator again. (True, '') or (False, why) for a bad slot or text, or a store that cannot be written."""

def clear_simulated_fault(slot: int) -> bool:
    """Removes the faults of a slot; False for a bad slot or an unusable store."""

def get_simulated_fault(slot: int) -> str:
    """The fault text of a slot, as stored ('' for none or a bad slot)."""
