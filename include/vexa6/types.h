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

/// The words of a sequence table for CBaseMod::ExecSequence. Word 0 is the
/// header: bits 0 to 15 the number of sequences N, bits 16 to 31 the number
/// of words W of the whole table. Words 1 to N give each sequence's first
/// word. A sequence word names a module register in bits 0 to 15 and says
/// with the bits below what to do with it; a word with none of the action
/// bits reads one byte (kept when SEQ_STORE is set). Bits 24 to 31 are the
/// immediate byte. A sequence ends at its first word with SEQ_END, and word
/// W - 1 must have it.
inline constexpr std::uint32_t SEQ_WRITE_IMMEDIATE = 0x10000;  ///< write the immediate byte
inline constexpr std::uint32_t SEQ_STORE = 0x20000;            ///< a single read kept in the output
inline constexpr std::uint32_t SEQ_END = 0x80000;              ///< the last word of a sequence
inline constexpr std::uint32_t SEQ_SKIP = 0x100000;            ///< the word does nothing
/// Write the next block of the write data: a 16-bit count, low byte first,
/// then that many bytes.
inline constexpr std::uint32_t SEQ_BLOCK_WRITE = 0x200000;
/// Read a count byte, then that many bytes into the output.
inline constexpr std::uint32_t SEQ_COUNT8 = 0x400000;
/// Read a 16-bit count, high byte first, then that many bytes into the output.
inline constexpr std::uint32_t SEQ_COUNT16 = 0x800000;

namespace vexa6::platform {
class CSettingsKey;
class CWorkerThread;
class CNamedMutex;
}  // namespace vexa6::platform

/// Handle of an open key of the settings store (only the library's own
/// registry members use it).
using HKEY = vexa6::platform::CSettingsKey*;
