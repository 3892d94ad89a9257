// The one seam through which the library reads time and sleeps: the
// millisecond tick count, blocking waits and the time of day in seconds.
// Tests of long waits install a CTestClock and run without real time passing.
// The pacing of the library's worker threads (one pass about every
// millisecond) is real time and does not go through the seam.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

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

/// A clock for tests. Time stands still until the test moves it with Advance.
/// Sleep moves it by itself by default (auto-advance), so a command that
/// sleeps 15 s returns at once with the tick count 15,000 further; with
/// auto-advance off, Sleep blocks until Advance has moved time far enough.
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

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::uint64_t m_now;  // ms since the clock's own start, never wraps
  std::uint32_t m_startTick;
  std::int64_t m_startTime;
  bool m_auto = true;
  std::uint64_t m_slept = 0;
};

/// The process-wide pseudo-random generator of the simulated modules:
/// integers 0 to 32767, one sequence for the whole process, safe to call from
/// several threads.
VEXA6_API int VexaRand();
/// Seeds the generator (as srand does).
VEXA6_API void VexaSRand(unsigned seed);
