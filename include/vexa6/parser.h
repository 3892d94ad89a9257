// CParser: the base of the command interpreters of the simulated modules.
#pragma once

#include <cstdint>

#include "vexa6/export.h"
#include "vexa6/types.h"

class CSimulMod;

/// A simulated module's command interpreter. The simulator holds one at a
/// time, made by its factory for the slot that received the last command.
///
/// Threads: ParseCommand runs on the thread that sends the command;
/// IsInterRequested runs on the simulator's polling thread, under the
/// polling lock. The two may run at the same time on one interpreter, so an
/// interpreter guards the state they share with a lock of its own. Lock
/// order: the polling lock, then the interpreter's lock, then the
/// simulator's channel lock (taken inside InsertFifoOut, AppendBC and the
/// like). An interpreter therefore never calls SetInterMode or
/// SetPollingState while it holds its own lock.
class VEXA6_API CParser {
 public:
  /// Serves slot for owner (not owned); the last emission tick starts at 0.
  CParser(unsigned slot, CSimulMod* owner);
  /// Field-wise copy.
  CParser(const CParser&) = default;
  /// Field-wise copy.
  CParser& operator=(const CParser&) = default;
  /// The base owns nothing.
  virtual ~CParser();

  /// Handles one command frame: ">" letter arguments "<". The letter is at
  /// offset 1; arguments at fixed offsets. The frame lies in a work area that
  /// is zero-filled for at least FRAME_PAD bytes past its end, so reading an
  /// argument past a short frame reads zeros; FrameLength() gives its length.
  /// notify is 1 when the sender asked for WM_MOD_CMD_DONE / WM_MOD_CMD_ERROR.
  /// Returns nonzero when the frame was taken.
  virtual int ParseCommand(const char* frame, int notify) = 0;

  /// Called about once a millisecond by the polling thread while interrupt
  /// mode is on; returns the number of bytes of unsolicited data this call
  /// produced (0: none). The base produces none.
  virtual unsigned IsInterRequested();

  /// Zero bytes that follow every frame handed to ParseCommand.
  static constexpr unsigned FRAME_PAD = 512;

  /// The slot served.
  unsigned GetSlot() const { return m_slot; }

 protected:
  /// Length of the frame being parsed (valid inside ParseCommand).
  static unsigned FrameLength() { return t_frameLength; }

  /// The throttle of the streaming interpreters: true when an emission is
  /// due at tick now (a period or more since the last one, or the tick
  /// count below the stored one, as after a wrap), and then stores now as
  /// the last emission tick.
  bool EmissionDue(std::uint32_t now, std::uint32_t period);

  /// Posts WM_MOD_CMD_DONE (handled) or WM_MOD_CMD_ERROR to window when
  /// notify is set.
  static void Notify(HWND window, int notify, bool handled);

  unsigned m_slot;
  CSimulMod* m_owner;
  std::uint32_t m_lastEmissionTick;

 private:
  friend class CSimulMod;
  // Per thread: commands for one interpreter may be parsed on several
  // threads at once.
  static thread_local unsigned t_frameLength;
};
