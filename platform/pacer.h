// The pace of one worker thread between two of its passes: a millisecond of
// real time, or of simulated time while a stepped CTestClock is installed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <vexa6/clock.h>

namespace vexa6::platform {

class CPacer {
 public:
  // The clock's record of a worker, for the clock's own source.
  using Stepper = CTestClock::SStepper;
  // Wakes every worker waiting on clock (it has just been replaced).
  static void WakeAll(CTestClock& clock) { clock.Wake(); }

  // stopping: true once the worker's loop has been told to stop; it cuts a
  // stepped pace or a stepped sleep short. Made on the thread that starts
  // the worker: under a stepped clock the worker is counted from then on,
  // so that an Advance right after the start already waits for it.
  explicit CPacer(std::function<bool()> stopping);
  // Leaves the clock (see Leave).
  ~CPacer();
  CPacer(const CPacer&) = delete;
  CPacer& operator=(const CPacer&) = delete;

  // On the worker, before its first pass: under a stepped clock, waits for
  // the next simulated millisecond; else returns at once.
  void BeforeFirstPass();
  // On the worker, between two passes.
  void Pace();
  // On the worker as it ends: no Advance waits for it any more.
  void Leave();
  // From any thread, after stopping() has turned true: wakes the worker
  // from a stepped pace or sleep.
  void Wake();

 private:
  void Join(const std::shared_ptr<CTestClock>& clock);
  // Waits under guard (of the joined clock's lock) for the next millisecond.
  void WaitLocked(std::unique_lock<std::mutex>& guard);

  std::unique_ptr<CTestClock::SStepper> m_stepper;
  std::mutex m_clockLock;               // guards m_clock: Wake reads it from other threads
  std::shared_ptr<CTestClock> m_clock;  // the clock joined, if any
};

}  // namespace vexa6::platform
