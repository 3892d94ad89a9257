// The optical spectrum analyser's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// Interpreter of the optical spectrum analysers, module IDs 323 and 324.
/// While interrupt mode is on, each call of IsInterRequested waits 2 s and
/// writes one sweep into the output FIFO (not the BC buffer): a block of
/// SWEEP_SIZE bytes, most significant byte first:
///
///   0..1     13,538, the bytes that follow (so a 16-bit counted read of
///            register 4 takes the rest of the block)
///   2..7     ">S1007"
///   8..9     6,748, the number of samples
///   10       0x32
///   11..14   start wavelength 1524.9993 nm, IEEE single
///   15..18   stop wavelength 1570.0015 nm, IEEE single
///   19..42   24 x "x"
///   43..     6,748 signed 16-bit samples of a three-peak spectrum with
///            noise of up to 3.3 % of each value
///   13,539   "<"
///
/// The sweep mode given with "*" (at offset 2) decides: 0 or 2 sweeps
/// repeat, 1 one sweep, 3 the count given with "M" (at offset 5; 0 counts
/// 256), above 3 none. A sweep that finds the output FIFO full is cut short,
/// byte by byte, as the module's own FIFO would overflow.
///
/// Commands (the letter at offset 1): "!" and "*" interrupt mode off and on;
/// "?", "E", "J", "N", "O", "P", "T", "l", "x" nothing; "M" the sweep
/// count; "W" blocks the module's input once (until the host writes 2 to
/// register 5); "c2" blocks 15 s; "e" echo mode; "i1" to "i3" identity;
/// "t" self test; "v" version. Anything else, "c" with another value and
/// "i" with another selector are rejected (WM_MOD_CMD_ERROR when
/// notification is asked for). ParseCommand always returns 1.
class VEXA6_API CParserOSA : public CParser {
  // The mode of the sweep under way (NO_SWEEP: none), under m_lock. First
  // of the fields, so that it lies in the base's tail padding and the
  // class keeps its size and layout.
  std::uint8_t m_sweepUnderWay = NO_SWEEP;

 public:
  /// No sweep mode chosen yet (NO_SWEEP), a sweep count of 1, input not
  /// blocked yet.
  CParserOSA(unsigned slot, CSimulMod* owner);
  /// Field-wise copy.
  CParserOSA(const CParserOSA& other);
  /// Field-wise copy.
  CParserOSA& operator=(const CParserOSA& other);
  /// Nothing to release.
  ~CParserOSA() override;

  /// Handles one frame; always 1.
  int ParseCommand(const char* frame, int notify) override;
  /// One sweep as the sweep mode says: the first call begins the sweep's
  /// time, the calls until SWEEP_WAIT_MS have passed return 0 at once, and
  /// the first one after writes the block into the output FIFO and returns
  /// SWEEP_SIZE - 1 (a new "*" begins the time again); 0 at once when the
  /// mode makes no sweeps. The sweep's start tick is kept as the last
  /// emission tick.
  unsigned IsInterRequested() override;

  /// Bytes of one sweep block.
  static constexpr unsigned SWEEP_SIZE = 13540;
  /// Samples of one sweep.
  static constexpr unsigned SAMPLE_COUNT = 6748;
  /// Time that one sweep takes.
  static constexpr std::uint32_t SWEEP_WAIT_MS = 2000;
  /// The sweep mode before the first "*": above 3, so that an interpreter
  /// made while interrupt mode is already on starts no sweep by itself.
  static constexpr std::uint8_t NO_SWEEP = 0xFF;

 protected:
  /// The spectrum without noise at x = 0 to 6,747 (sample i stands for
  /// x = 6,747 - i): straight lines between the model's breakpoints.
  static double NoiselessValue(unsigned x);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Sweep(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome SweepCount(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome BlockInput(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Calibrate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome GuardedSelfTest(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome GuardedVersion(const vexa6::simulator::CFrameArgs& args);

  void Reply(const char* text, unsigned size);  // takes m_lock
  unsigned FillFifoWithRandCurve();             // with m_lock held

  // Guards the fields and keeps a sweep whole in the output FIFO: the
  // polling thread writes it byte by byte, and a reply written by a command
  // meanwhile would land inside it.
  mutable std::mutex m_lock;
  // The settings: copied whole, under both locks.
  struct SState {
    int inputBlockSent = 0;
    std::uint8_t sweepMode = NO_SWEEP;
    std::uint8_t sweepCount = 1;
  };
  SState m_state;
};
