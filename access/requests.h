// The register numbers, slots and limits that the composed operations use;
// the request codes come from the driver table (platform/driver_requests.h).
#pragma once

#include <cstdint>

#include "platform/driver_requests.h"

namespace vexa6::access {

// The codes and the EEPROM sizes are the driver table's.
using namespace vexa6::driver;

// The driver keeps the shell's registration under this number in place of a
// slot.
inline constexpr std::uint32_t SHELL_SLOT = 0xFFFF;

inline constexpr std::uint32_t DEFAULT_TIMEOUT_MS = 10000;

inline constexpr unsigned short MODREG_RESET = 0;  // bit 0: reset line
inline constexpr unsigned short MODREG_LED = 3;    // bit 4: the module's LED
inline constexpr unsigned short SYSREG_UNIT_SELECT = 29;
inline constexpr unsigned short SYSREG_UNIT_LEDS = 31;
inline constexpr unsigned short VIDEO_BIOS_INTERRUPT = 0x10;

}  // namespace vexa6::access
