// Faults of simulated modules: a slot that answers late, loses or garbles
// its replies, refuses every command, falls silent or leaves the frame, so
// that an application's error paths can be tested without the hardware.
#pragma once

#include <string>

#include "vexa6/export.h"

/// The settings key of the faults: one text value per simulated slot,
/// "FAULT000" to "FAULT026". Empty or missing: no fault.
inline constexpr const char* SIM_FAULTS_KEY = "SOFTWARE\\TARSEK\\SIMULATOR\\FAULTS";

/// The longest fault text (what a settings text value holds).
inline constexpr unsigned SIM_FAULT_TEXT_MAX = 255;

/// Checks a fault text. A text is one or more faults separated by ";", each
/// a word and its numbers separated by blanks, each fault named at most once:
///  - "delay MS": replies and their completion messages come MS milliseconds
///    (0 to 3,600,000; 0 is no delay) after the command, on the library's
///    clock (vexa6/clock.h), handed over by a thread of the library; the call
///    itself returns at once. A reply never overtakes an earlier one of its
///    slot. Under a stepped CTestClock that thread is one of the clock's
///    workers while it holds replies (one pass per simulated millisecond):
///    its waits never move time, and the reply and its completion message
///    are in the window's queue once an Advance (or a sender's sleep)
///    reaches MS after the command, not a millisecond before. Under a
///    CTestClock with auto-advance off they come when the test has advanced
///    the clock by MS; with auto-advance on (not stepped), that thread's own
///    wait moves the clock;
///  - "drop N": the next N replies (1 to 1,000,000,000) are lost: the command
///    is carried out, nothing reaches the output FIFO and no completion
///    message comes (a command that makes neither is not counted);
///  - "corrupt P SEED": each reply byte has one bit flipped with probability P
///    (a decimal number from 0 to 1), drawn from a generator of its own seeded
///    with SEED (0 to 4,294,967,295), so a run can be repeated exactly;
///  - "refuse": every command is rejected and changes nothing;
///  - "silence": the module streams nothing (no data, no WM_MOD_DATA_READY);
///    commands still answer;
///  - "unplug": the slot looks and behaves empty; "plug": it is present (as
///    with no fault at all); a module plugged again starts afresh;
///  - "fifo-full": the output FIFO behaves as full: reply bytes are lost as
///    past the 65,533-byte rule, completion messages still come.
/// Returns true for a valid text (the empty text is valid: no fault); false
/// with the reason in *error (may be null) otherwise.
VEXA6_API bool CheckFaultText(const std::string& text, std::string* error);

/// Sets the faults of a simulated slot (0 to 26) in the settings store,
/// replacing any it had. Every simulator in every process of the user
/// follows at its next call on the slot. The drop count and the corrupt
/// generator start again whenever the slot's text changes. False, with the
/// reason in *error (may be null), for a bad slot or text, or when the store
/// cannot be written.
VEXA6_API bool SetSimulatedFault(unsigned slot, const std::string& text,
                                 std::string* error = nullptr);

/// Removes the faults of a slot; false for a bad slot or an unusable store.
VEXA6_API bool ClearSimulatedFault(unsigned slot);

/// The fault text of a slot, as stored (empty for none or a bad slot).
VEXA6_API std::string GetSimulatedFault(unsigned slot);
