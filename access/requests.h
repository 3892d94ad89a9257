// Request codes of the module-manager driver and the register numbers that
// the composed operations use.
#pragma once

#include <cstdint>

namespace vexa6::access {

enum : std::uint32_t {
  REQ_GET_VERSION = 1,
  REQ_DETECT_HARDWARE = 2,  // also GetDriverFormat
  REQ_SCAN_HARDWARE = 3,
  REQ_POLL_PROCESS_STATE = 4,
  REQ_UNMASK_MODULE_INTER = 5,
  REQ_MASK_MODULE_INTER = 6,
  REQ_SOFT_INT = 7,
  REQ_WAIT_FOR_MILLI = 8,
  REQ_WAIT_FOR_MICRO = 9,
  REQ_WRITE_IO = 10,
  REQ_READ_IO = 11,
  REQ_SYST_IO = 12,
  REQ_READ_RAM = 13,
  REQ_WRITE_DIRECT_IO = 14,
  REQ_READ_DIRECT_IO = 15,
  REQ_EXEC_SEQUENCE = 16,
  REQ_EXEC_SEQUENCE_DATA = 17,  // first exchange of ExecSequence
  REQ_SEND_MODULE_COMMAND = 18,
  REQ_READ_BYTES = 19,
  REQ_READ_STRING = 20,
  REQ_WRITE_BYTES = 21,
  REQ_ENABLE_POLLING = 22,
  REQ_WAIT_EMPTY_FIFO_IN = 23,
  REQ_IS_EMPTY_FIFO = 24,
  REQ_CLEAN_FIFO = 25,
  REQ_WAIT_FOR_AVAILABLE = 26,
  REQ_WRITE_IO_WORD = 27,
  REQ_READ_IO_WORD = 28,
  REQ_XFER_OTDR_TRACE = 29,
  REQ_ENABLE_INTER_SRV = 30,
  REQ_DISABLE_INTER_SRV = 31,
  REQ_READ_BC = 33,
  REQ_NB_BYTES_BC = 34,
  REQ_CLEAN_BC = 35,
  REQ_REGISTER = 36,
  REQ_GET_MODULE_WITH_HANDLE = 37,
  REQ_GET_HANDLE_WITH_MODULE = 38,
  REQ_READ_STANDARD_EEPROM = 39,
  REQ_WRITE_STANDARD_EEPROM = 40,
  REQ_GET_STANDARD_EE_INFOS = 41,
  REQ_GET_MODULE_ID = 42,
  REQ_GET_MODULE_SERIAL_NUM = 43,
  REQ_GET_MODULE_VERSION = 44,
  REQ_GET_MODULE_ADD_INFOS = 45,
  REQ_READ_EXTENDED_EEPROM = 46,
  REQ_WRITE_EXTENDED_EEPROM = 47,
  REQ_TURN_MODULE_ON = 48,
  REQ_TURN_MODULE_OFF = 49,
  REQ_IS_MODULE_ON = 50,
  REQ_IS_MODULE_DETECTED = 51,
  REQ_REBOOT_PROCESSOR = 52,
  REQ_GET_NB_MODULES_DETECTED = 53,
};

// The driver keeps the shell's registration under this number in place of a
// slot.
inline constexpr std::uint32_t SHELL_SLOT = 0xFFFF;

inline constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 10000;
inline constexpr unsigned STANDARD_EEPROM_SIZE = 128;
inline constexpr unsigned EXTENDED_EEPROM_SIZE = 2048;

inline constexpr unsigned short MODREG_RESET = 0;  // bit 0: reset line
inline constexpr unsigned short MODREG_LED = 3;    // bit 4: the module's LED
inline constexpr unsigned short SYSREG_UNIT_SELECT = 29;
inline constexpr unsigned short SYSREG_UNIT_LEDS = 31;
inline constexpr unsigned short VIDEO_BIOS_INTERRUPT = 0x10;

}  // namespace vexa6::access
