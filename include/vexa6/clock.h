// The one seam through which the library reads time and sleeps: the
// millisecond tick count, blocking waits and the time of day in seconds.
// Tests of long waits install a CTestClock and run without real time passing.
// The pacing of the library's worker threads (one pass about every
// millisecond: the simulator's polling thread and the driver polling thread)
// is real time, unless a CTestClock in stepped mode is installed: then they
// take one pass per simulated millisecond (see CTestClock::SetStepped). The
// thread that hands over the replies a "delay" fault holds back
// (vexa6/faults.h) is such a worker too, while it holds any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "vexa6/export.h"

/// A source of time.
class VEXA6_API CClock {
 public:
  virtual ~CClock();
  /// Milliseconds since an arbitrary start, wrapping at 32 bits.
  virtual std::uint32_t GetTickCount() = 0;
  /// Blocks the calling thread for ms milliseconds.
  virtual void Sleep(std::uint32_t ms) = 0;
  /// The current time in seconds since 1970 (as time() gives it).
  virtual std::int64_t GetTime() = 0;
};

/// Installs the clock used by the whole process; null restores the system
/// clock. Safe to call while other threads read the clock; a thread already
/// asleep on the previous clock finishes that sleep on it.
VEXA6_API void SetClock(std::shared_ptr<CClock> clock);

/// The clock in use.
VEXA6_API std::shared_ptr<CClock> GetClock();

/// Shorthands for GetClock()->GetTickCount(), ->Sleep(ms) and ->GetTime().
VEXA6_API std::uint32_t VexaGetTickCount();
VEXA6_API void VexaSleep(std::uint32_t ms);  ///< see VexaGetTickCount
VEXA6_API std::int64_t VexaGetTime();        ///< see VexaGetTickCount

namespace vexa6::platform {
class CPacer;
}

/// A clock for tests. Time stands still until the test moves it with Advance.
/// Sleep moves it by itself by default (auto-advance), so a command that
/// sleeps 15 s returns at once with the tick count 15,000 further; with
/// auto-advance off, Sleep blocks until Advance has moved time far enough.
///
/// Stepped mode (SetStepped) makes the clock pace the library's worker
/// threads as well: each takes exactly one pass per simulated millisecond,
/// and time moves one millisecond at a time, each millisecond's passes
/// complete before the next begins, so a pass reads the tick count of its
/// own millisecond. In stepped mode:
///  - Advance(ms) returns once every pass due up to the new time has run,
///    so everything those passes posted is in the windows' queues.
///  - A thread that is not a worker and sleeps (a command that waits inside
///    an interpreter) moves the clock itself, as an Advance would, and so
///    runs the passes its sleep spans, in order, before it goes on. While an
///    Advance or another sleep is already moving time, it rides along and
///    moves only what is left of its own sleep when that one ends: sleeps
///    of several threads overlap, as they would in real time. A sleeper
///    wakes at its own millisecond, and from then on goes on side by side
///    with the passes after it, as a thread of its own.
///  - Advance calls from several threads run one after the other, each
///    moving time by its own amount.
///  - A worker that sleeps inside its pass (an interpreter that waits on
///    the polling thread) stands still until time reaches the end of its
///    sleep; its loop's next pass is at the millisecond after that, as in
///    real time. Meanwhile the worker holds its loop's lock: a call that
///    needs that lock (SetInterMode, a command that switches streaming)
///    waits until time is moved from another thread. Stopping the loop
///    ends such a sleep at once, without moving the clock.
///  - A worker started while the mode is on takes its first pass at the
///    next simulated millisecond. Switching the mode on while workers run,
///    or installing a stepped clock then, takes effect at each worker's
///    next pace (within about a millisecond of real time): a test that
///    needs exact passes switches it on before it starts the threads.
///    Switching it off lets the workers go back to real time at once; an
///    Advance in progress then moves the rest of its time in one go.
///  - The thread that hands over delayed replies (vexa6/faults.h) is a
///    worker only while it holds replies: it joins before the command that
///    held the first one returns and leaves once the last is handed over.
///    Meanwhile it takes one pass per simulated millisecond like the others
///    (so a hand-over is in its window's queue when the Advance that reaches
///    its millisecond returns), and it never moves time itself.
///  - Stopping a worker in the middle of an Advance is allowed: the stop
///    ends its pace or its sleep at once and the Advance stops waiting for
///    it; its pass in progress, if any, completes first.
///  - Advance must not be called from inside a pass (it would wait for
///    itself).
/// The tick count wraps at 32 bits in every mode; the passes see it wrap
/// like any other millisecond.
///
/// What makes a run reproducible: the interpreters seed the process-wide
/// generator (VexaSRand) from the clock's time of day when they start a
/// measurement, and draw their values from it; they read no other source
/// of entropy. So with a stepped clock started at the same tick count and
/// time of day, the same modules and the same calls in the same order give
/// the same bytes in every run. Seed VexaSRand yourself for a fixed
/// sequence before the first seeding command.
class VEXA6_API CTestClock : public CClock {
 public:
  /// Starts at the given tick count (choose one near 0xFFFFFFFF to test the
  /// wrap) and time of day.
  explicit CTestClock(std::uint32_t startTick = 1000, std::int64_t startTime = 1'700'000'000);

  std::uint32_t GetTickCount() override;
  void Sleep(std::uint32_t ms) override;
  std::int64_t GetTime() override;

  /// Moves time forward by ms (the time of day by whole seconds as they pass)
  /// and wakes sleepers whose time has come.
  void Advance(std::uint32_t ms);
  /// Whether Sleep advances time by itself (default true).
  void SetAutoAdvance(bool on);
  /// Total milliseconds slept through this clock so far, counted as each sleep
  /// begins: a test can watch it to know that a thread has gone to sleep.
  std::uint64_t SleptMs() const;
  /// Whether the library's worker threads are paced by this clock, one pass
  /// per simulated millisecond (default false). Takes effect while this
  /// clock is the one installed with SetClock.
  void SetStepped(bool on);
  /// Whether stepped mode is on.
  bool IsStepped() const;
  /// The worker threads paced by this clock now (stepped mode): a test can
  /// watch it to know that a worker started before the mode has joined.
  unsigned SteppedWorkers() const;

 private:
  friend class vexa6::platform::CPacer;
  struct SStepper;
  // Runs ms stepped milliseconds; guard holds m_lock and this thread owns
  // the turn to move time.
  void StepLocked(std::unique_lock<std::mutex>& guard, std::uint64_t until);
  bool CaughtUpLocked() const;
  void Wake();

  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::uint64_t m_now;  // ms since the clock's own start, never wraps
  std::uint32_t m_startTick;
  std::int64_t m_startTime;
  bool m_auto = true;
  bool m_stepped = false;
  bool m_moving = false;       // a thread is moving time step by step
  std::uint64_t m_target = 0;  // where it moves time to
  std::uint64_t m_slept = 0;
  std::list<SStepper*> m_steppers;
  std::multiset<std::uint64_t> m_deadlines;  // ends of senders' sleeps in stepped mode
};

/// The process-wide pseudo-random generator of the simulated modules:
/// integers 0 to 32767, one sequence for the whole process, safe to call from
/// several threads.
VEXA6_API int VexaRand();
/// Seeds the generator (as srand does).
VEXA6_API void VexaSRand(unsigned seed);
