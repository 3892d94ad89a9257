// Basic types shared by the whole public interface: window handles and
// messages, the driver's six-word request block, the loader reasons of the
// library entry, and the window messages that modules post.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa6/export.h"

/// A window handle: a 32-bit value naming a message window of any process of
/// the current user. 0 is the null window.
using HWND = std::uint32_t;

/// First message parameter (a count of bytes for WM_MOD_DATA_READY).
using WPARAM = std::uintptr_t;

/// Second message parameter.
using LPARAM = std::intptr_t;

/// One posted window message, as CMessageWindow::WaitMessage hands it out.
struct MSG {
  HWND hwnd = 0;              ///< the window the message was posted to
  std::uint32_t message = 0;  ///< message code, for example WM_MOD_DATA_READY
  WPARAM wParam = 0;          ///< first parameter
  LPARAM lParam = 0;          ///< second parameter
};

/// Posted to a slot's window when unsolicited data waits; wParam is the number
/// of new bytes, lParam 0.
inline constexpr std::uint32_t WM_MOD_DATA_READY = 0x560;
/// Posted to a slot's window when a command completed; both parameters 0.
inline constexpr std::uint32_t WM_MOD_CMD_DONE = 0x562;
/// Posted to a slot's window when a command was rejected; both parameters 0.
inline constexpr std::uint32_t WM_MOD_CMD_ERROR = 0x563;

/// Reasons given to LibraryEntry.
inline constexpr unsigned long DLL_PROCESS_DETACH = 0;
inline constexpr unsigned long DLL_PROCESS_ATTACH = 1;
inline constexpr unsigned long DLL_THREAD_ATTACH = 2;
inline constexpr unsigned long DLL_THREAD_DETACH = 3;

/// The request block exchanged with the module-manager driver: six unsigned
/// 32-bit words, used as input and output of one exchange. Also the register
/// image of CBaseMod::SoftInt (word 0 AX, word 1 BX, words 2 and 3 passed
/// through). Words that carry a buffer address hold only its low 32 bits; the
/// full addresses travel beside the block (see vexa6/driver_abi.h).
struct DIOC_REGS {
  std::uint32_t reg[6] = {0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(DIOC_REGS) == 24, "the driver block is six 32-bit words");

namespace vexa6::platform {
class CSettingsKey;
class CWorkerThread;
class CNamedMutex;
}  // namespace vexa6::platform

/// Handle of an open key of the settings store (only the library's own
/// registry members use it).
using HKEY = vexa6::platform::CSettingsKey*;
