// The tunable sweep module's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// Interpreter of the tunable sweep modules, module IDs 355 and 356. The
/// module holds a tuning position that is set directly ("LS") or swept in
/// time from one end to the other ("S" 6) at a speed in position units per
/// second, and read back with three decimals ("L?"). Replies are texts
/// without terminator, or the few bytes of "P?", "Q" and "r?".
///
/// Status bits: 3 while a sweep runs, 6 while a command is handled; bit 5 is
/// cleared by every command. A sweep is ended by the polling thread once its
/// time is over; without interrupt mode "L?" keeps reporting the end value
/// and bit 3 stays set until "P!" or "T".
///
/// A letter outside the command set, and "LS" or "S" 1 to 3 in a frame that
/// ends before the number at offset 4, or whose number does not fit a
/// double, are rejected (WM_MOD_CMD_ERROR when notification is asked for)
/// and change nothing. ParseCommand always returns 1.
class VEXA6_API CParserTMS : public CParser {
 public:
  /// Position and start at the lower limit, stop at the upper limit,
  /// direction downward, speed INITIAL_SPEED, no sweep.
  CParserTMS(unsigned slot, CSimulMod* owner);
  /// Field-wise copy.
  CParserTMS(const CParserTMS& other);
  /// Field-wise copy.
  CParserTMS& operator=(const CParserTMS& other);
  ~CParserTMS() override;

  int ParseCommand(const char* frame, int notify) override;
  /// Ends a sweep whose time is over (position at its end value, status bit
  /// 3 cleared). Produces no data: returns 0.
  unsigned IsInterRequested() override;

  /// The value that "J" 0 and 1 copy into the start of a sweep.
  static constexpr double LOWER_LIMIT = 1510.0;
  /// The value that "J" 0 and 1 copy into the stop of a sweep.
  static constexpr double UPPER_LIMIT = 1650.0;
  /// Width of the window that "J" 2 centres on the position.
  static constexpr double INITIAL_SPAN = 0.08;
  /// Sweep speed before the first "S" 3, in position units per second.
  static constexpr double INITIAL_SPEED = 1.0;

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome GText(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome SweepWindow(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Position(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Sweep(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome BlockInput(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome ZText(const vexa6::simulator::CFrameArgs& args);

  void StartSweep();                      // with m_lock held
  void ReportPosition();                  // with m_lock held
  std::uint32_t SweepDurationMs() const;  // with m_lock held

  // Guards the fields below: "L?" and "S" 6 run on the sending thread while
  // the polling thread ends a sweep.
  mutable std::mutex m_lock;
  // The settings and the state of the sweep: copied whole, under both
  // locks.
  struct SState {
    double position = LOWER_LIMIT;
    double lowerLimit = LOWER_LIMIT;
    double upperLimit = UPPER_LIMIT;
    double start = LOWER_LIMIT;
    double stop = UPPER_LIMIT;
    double speed = INITIAL_SPEED;
    double span = INITIAL_SPAN;
    int direction = 0;  // 1 upward, anything else downward
    int sweepActive = 0;
    std::uint32_t sweepDuration = 0;   // ms
    std::uint32_t sweepStartTick = 0;  // ms
    int inputBlockDone = 0;
    char gText[4] = {};  // kept, read by nothing
    char zText[6] = {};  // kept, read by nothing
  };
  SState m_state;
};
