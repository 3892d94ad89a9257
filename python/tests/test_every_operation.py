"""Every operation of Frame and Simulator is reachable from Python and gives
a value of the C++ kind; a binding added without a row here fails."""

import pytest

import vexa6

S = 3  # the wavelength meter's slot

# (name, arguments); "W" stands for the handle of a fresh window.
CALLS = [
    ("get_version", ()), ("detect_hardware", ()), ("scan_hardware", ()),
    ("is_module_on", (S,)), ("is_module_detected", (S,)), ("get_nb_modules", ()),
    ("start_reset_module", (S,)), ("stop_reset_module", (S,)), ("turn_module_on", (S, 1)),
    ("turn_module_off", (S,)), ("reboot_processor", ()), ("unmask_module_inter", ()),
    ("mask_module_inter", ()), ("enable_inter_srv", (S,)), ("disable_inter_srv", (S,)),
    ("get_inter_load", ()), ("start_polling_thread", ()), ("stop_polling_thread", ()),
    ("write_io", (S, 5, 2)), ("read_io", (S, 2)), ("write_io_word", (S, 0, 0)),
    ("read_io_word", (S, 0)), ("syst_io", (0, 0, 0)), ("write_direct_io", (0x80, 0)),
    ("read_direct_io", (0x80,)), ("read_ram", (0, 4)), ("exec_sequence", (S, [], 1)),
    ("enable_polling", (S, 0x80, 0, 0x80)), ("send_module_command", (S, b">v<")),
    ("read_bytes_from_module", (S, 64)), ("write_bytes_to_module", (S, b">v<")),
    ("read_string_from_module", (S, 64)), ("wait_for_available", (S,)),
    ("wait_empty_fifo_in", (S,)), ("is_empty_fifo", (S,)), ("clean_fifo", (S,)),
    ("xfer_otdr_trace", (S, 4, 0, 0)), ("register_shell", ("W",)), ("register_app", (S, "W")),
    ("get_module_with_handle", ("W",)), ("get_handle_with_module", (S,)),
    ("unregister_shell", ()), ("unregister_app", (S,)), ("read_bc", (S, 10)),
    ("nb_bytes_bc", (S,)), ("clean_bc", (S,)), ("get_module_id", (S,)),
    ("get_module_version", (S,)), ("get_module_serial_num", (S,)),
    ("get_module_add_infos", (S,)), ("get_standard_ee_infos", (S,)),
    ("read_standard_eeprom", (S,)), ("read_extended_eeprom", (S,)),
    ("write_standard_eeprom", (S, bytes(128))), ("write_extended_eeprom", (S, bytes(2048))),
    ("is_unit", (0,)), ("is_module", (S,)), ("set_led_module", (S, 1)), ("set_leds_units", (1,)),
    ("set_lcd_back_light", (1,)), ("set_display_mode", (0,)), ("get_monitor_id", ()),
    ("detect_crt", ()), ("soft_int", (0x10, [0, 0, 0, 0])), ("wait_for_milli", (1,)),
    ("wait_for_micro", (1,)), ("get_nb_modules_detected", ()), ("set_bios_pwr_mng_level", (0,)),
    ("poll_process_state", ()),
]
SIMULATOR_CALLS = [
    ("read_modules_bitmap", ()), ("pop_fifo_out", ()), ("push_fifo_out", (0x41,)),
    ("insert_fifo_out", (b"ab",)), ("push_fifo_in", (0x41,)), ("append_bc", (b"x",)),
    ("set_echo_mode", (0,)), ("set_inter_mode", (0,)), ("set_polling_state", (0,)),
    ("set_true_polling_mode", (0,)), ("is_true_polling_mode", ()), ("get_status", ()),
    ("set_status_bits", (0x10,)), ("clear_status_bits", (0x10,)), ("set_input_blocked", (False,)),
    ("get_registered_module_id", ()), ("get_input_count", ()), ("get_output_count", ()),
]


def public_methods(cls):
    return {n for n in dir(cls) if not n.startswith("_")}


def test_every_operation_has_a_row():
    assert public_methods(vexa6.Frame) == {n for n, _ in CALLS}
    assert public_methods(vexa6.Simulator) == {n for n, _ in CALLS + SIMULATOR_CALLS}


@pytest.mark.vexa6_modules({S: 322})
@pytest.mark.parametrize("kind", ["frame", "simulator"])
def test_every_operation_answers_with_a_plain_value(simulated_frame, kind):
    target = vexa6.Frame() if kind == "frame" else simulated_frame.sim
    window = vexa6.Window()
    calls = CALLS if kind == "frame" else CALLS + SIMULATOR_CALLS
    for name, args in calls:
        args = tuple(window.handle if a == "W" else a for a in args)
        result = getattr(target, name)(*args)
        assert isinstance(result, (int, bool, bytes, list, tuple, type(None))), name


def test_simulator_services_do_what_the_interpreters_rely_on(simulated_frame):
    sim = simulated_frame.sim
    sim.push_fifo_out(0x41)
    sim.insert_fifo_out(b"bc")
    assert sim.get_output_count() == 3
    assert [sim.pop_fifo_out() for _ in range(4)] == [0x41, ord("b"), ord("c"), 0xFF]
    sim.set_status_bits(0x10)
    assert sim.get_status() & 0x10
    sim.clear_status_bits(0x10)
    assert not sim.get_status() & 0x10
