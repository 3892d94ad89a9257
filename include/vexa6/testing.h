// A ready fixture for tests of instrument applications without the hardware:
// a simulated frame in scratch settings, driven by a stepped test clock, so
// that streams and periods pass in exact simulated time. Works with any test
// framework; the library itself depends on none.
//
//   CTestFrame frame({{3, 322, ""}});          // a wavelength meter in slot 3
//   frame.Sim().EnableInterSrv(3, nullptr, 0);
//   frame.Send(3, ">*<");
//   frame.Advance(1500);                       // exactly three readings
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa6/clock.h"
#include "vexa6/export.h"
#include "vexa6/messages.h"
#include "vexa6/simulmod.h"
#include "vexa6/types.h"

/// One simulated module for CTestFrame.
struct STestModule {
  unsigned slot;          ///< 0 to 26
  std::uint32_t id;       ///< the module ID
  std::string addInfo{};  ///< its "AI" text ("#XX" for a byte); empty: none
};

/// What CTestFrame::Send gives back.
struct STestReply {
  std::string bytes;          ///< every reply byte waiting after the command
  std::uint32_t message = 0;  ///< WM_MOD_CMD_DONE or WM_MOD_CMD_ERROR; 0 if none came
};

/// A simulated frame for one test. While it lives, the process has:
///  - a settings file of its own (VEXA_REGISTRY) and a runtime folder of its
///    own for windows and named mutexes (XDG_RUNTIME_DIR), both fresh and
///    removed at the end, the variables put back as they were;
///  - no driver: the library is re-attached to a driver that is never
///    there, and to the character device again at the end;
///  - a stepped CTestClock (at startTick and startTime) as the process
///    clock, the clock before it put back at the end;
///  - the random generator seeded as at process start (VexaSRand(1));
///  - the simulator's interrupt mode and armed true polling off (they are
///    the process's and outlive a stop of the polling thread).
/// It lays out the modules given, in that order, and owns one CSimulMod and
/// one CMessageWindow for each slot, registered for it (the last slot given
/// is the simulator's registered slot, the one the polling thread posts
/// streamed data for). The destructor stops the polling threads before it
/// puts anything back, also when the test failed midway, so that fixtures
/// one after another in one process share nothing. One fixture at a time
/// per process: the settings file, the driver and the clock are the
/// process's. Not the fixture's: the process-wide trace settings, and the
/// table that counts settings changes, which stays in the runtime folder the
/// process used first (it only speeds up reads; without a shared one,
/// another process's writes are seen within the bound of a foreign write).
class VEXA6_API CTestFrame {
 public:
  explicit CTestFrame(std::vector<STestModule> modules, std::uint32_t startTick = 1000,
                      std::int64_t startTime = 1'700'000'000);
  ~CTestFrame();
  CTestFrame(const CTestFrame&) = delete;
  CTestFrame& operator=(const CTestFrame&) = delete;

  /// False when the scratch folders or a window could not be made; the
  /// frame is then of no use.
  bool IsValid() const;

  /// The simulator, for every other call of the library.
  CSimulMod& Sim();
  /// The clock: stepped mode is on (see CTestClock).
  CTestClock& Clock();
  /// The window registered for slot; 0 for a slot not given.
  HWND Window(unsigned slot) const;

  /// Moves simulated time by ms: returns once every polling pass due has run
  /// and what it posted waits in the windows.
  void Advance(std::uint32_t ms);

  /// Sends frame to slot with notification, as an application does. Returns
  /// the reply bytes waiting afterwards and the completion message (0 when
  /// none came yet: in true polling mode the polling thread posts it, so
  /// Advance, then look with TakeMessages). Other messages that came
  /// meanwhile stay for TakeMessages.
  STestReply Send(unsigned slot, const std::string& frame);

  /// Every message waiting in slot's window, oldest first; empty for a slot
  /// not given.
  std::vector<MSG> TakeMessages(unsigned slot);
  /// The same for every slot's window, slot after slot in the order given.
  std::vector<MSG> TakeMessages();

  /// Every byte of unsolicited data waiting (streamed readings).
  std::string ReadBC(unsigned slot);

 private:
  struct SState;
  std::unique_ptr<SState> m_state;
};
