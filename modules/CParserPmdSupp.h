// The PMD support module's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>
#include <vexa6/types.h>

/// Interpreter of the PMD support module, module ID 352. It keeps three
/// settable positions, "d" 1 and "d" 2 (six-character texts such as
/// "+045.0") and "a" (four characters such as "12.5"); reaching a new one
/// blocks the sending thread 10 ms per unit of distance. It also runs one
/// timed operation ("l" "S" with any character but "0") that the polling
/// thread completes after 200 polls. It streams no data.
///
/// Messages go to the slot's window: WM_MOD_CMD_DONE for an accepted command
/// and WM_MOD_CMD_ERROR for a rejected one when notification is asked for.
/// A position change instead posts WM_MOD_CMD_DONE as soon as it has begun
/// and WM_MOD_DATA_READY (wParam 0) once the position is reached, whatever
/// notify is; the start of the timed operation posts nothing, and its end
/// posts WM_MOD_CMD_DONE. Status bit 3 is set while a position is being
/// reached, bit 6 while a change begins and while the timed operation runs.
///
/// Commands (letter at offset 1): "C" "+24.7"; "S" "0" when the frame holds
/// "SCP0000?"; "W" block input; "a" "?" or a value at offset 2; "d" n (1 or
/// 2) at offset 2, then "?" or a separator at offset 3 and a value at offset
/// 4; "e" echo; "i" identity record 1 to 4 (selector at offset 3); "l" "S"
/// and "0" (stop) or another character (start); "r" "00000088"; "t" self
/// test; "v" "LE0139SM". ParseCommand always returns 1.
class VEXA6_API CParserPmdSupp : public CParser {
 public:
  /// Positions 0, texts "+000.0", "+000.0" and "00.0", no operation.
  CParserPmdSupp(unsigned slot, CSimulMod* owner);
  /// Copies every field.
  CParserPmdSupp(const CParserPmdSupp& other);
  /// Copies every field.
  CParserPmdSupp& operator=(const CParserPmdSupp& other);
  /// Owns nothing beyond the base.
  ~CParserPmdSupp() override;

  /// Handles one frame; always returns 1.
  int ParseCommand(const char* frame, int notify) override;
  /// Counts the polls of the running timed operation and completes it at
  /// the 200th; never produces data (returns 0).
  unsigned IsInterRequested() override;

  /// Polls after which the timed operation completes.
  static constexpr std::uint32_t POLLS_TO_COMPLETE = 200;
  /// Time taken per unit of distance by a position change.
  static constexpr std::uint32_t MS_PER_UNIT = 10;

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome APosition(const vexa6::simulator::CFrameArgs& args, HWND window);
  vexa6::simulator::EOutcome DPosition(const vexa6::simulator::CFrameArgs& args, HWND window);
  vexa6::simulator::EOutcome LCommand(const vexa6::simulator::CFrameArgs& args, HWND window);

  // Position changes: which is 0 for "a", 1 or 2 for "d" n. False when the
  // frame is too short to hold the value.
  bool ChangePosition(const vexa6::simulator::CFrameArgs& args, unsigned which, HWND window);
  // "l" "S": starts the timed operation (ch not "0") or stops it. Returns
  // +1 when interrupt mode must go on, -1 when off, 0 to leave it.
  int TimedOperation(char ch, bool* silent);

  // Guards the fields below: the polling thread counts and completes the
  // operation while commands start, stop and change positions.
  mutable std::mutex m_lock;
  // The positions and the timed operation: copied whole, under both locks.
  struct SState {
    int operationRunning = 0;
    int operationDone = 0;
    std::uint32_t pollCount = 0;
    double position1 = 0.0;
    double position2 = 0.0;
    char text1[10] = "+000.0";
    char text2[10] = "+000.0";
    char aText[5] = "00.0";
  };
  SState m_state;
};
