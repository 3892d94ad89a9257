// A worker loop paced at about one pass a millisecond, whose passes run
// under a named lock: the driver polling thread and the simulator's polling
// thread are each one of these, one per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexa6::platform {

class CWorkerThread;
struct PacedLoopState;

// One thread at a time per loop. The thread takes the loop's named mutex
// (re-entrant, one lock for all processes of the user), runs a pass, lets
// the lock go, waits for the next pass and takes it again, until it is
// told to stop. The stop is ordered against the passes by the same lock.
//
// The pass is the work and the pace the wait between two passes, each a
// callable of its own: the pace runs without the lock, so a pace that
// follows another clock than real time, or a loop that skips the lock
// when a pass has nothing to do, changes nothing else.
class CPacedLoop {
 public:
  // How long the loop keeps its lock after a stop. UNTIL_STOP: the stop
  // drops it, and a start after it makes a new one at once, also while a
  // thread that did not end in time is still winding down. UNTIL_THREAD_ENDS:
  // the thread drops it as it ends, and until then a start does nothing.
  enum class LockLife { UNTIL_STOP, UNTIL_THREAD_ENDS };

  // For Stop: wait for the thread without limit.
  static constexpr std::uint32_t WAIT_FOREVER = 0xFFFFFFFF;

  // pace runs between two passes; without one, the clock's pace: a 1 ms
  // sleep of real time, or one simulated millisecond while a stepped
  // CTestClock is installed (see vexa6/clock.h), where the thread's first
  // pass, too, waits for the next millisecond.
  CPacedLoop(std::string lockName, LockLife life, std::function<void()> pace = {});
  // Tells a running thread to end, without waiting for it.
  ~CPacedLoop();
  CPacedLoop(const CPacedLoop&) = delete;
  CPacedLoop& operator=(const CPacedLoop&) = delete;

  // Starts a thread that runs pass until stopped, and gives it in *thread.
  // While the loop has its lock or a thread is to run, nothing is started
  // and *thread is left alone: true all the same. False when the lock or
  // the thread cannot be made. With due, a pass after the first runs only
  // once due says it may have something to do; until then the thread only
  // paces, without the lock. due must be cheap, take no lock and make no
  // system call: it is asked about once a millisecond.
  bool Start(std::function<void()> pass, std::shared_ptr<CWorkerThread>* thread,
             std::function<bool()> due = {});

  // Tells the thread to end (which also ends a wait of its pace or its pass
  // on a stepped clock), takes the lock once, so that the pass in progress
  // has completed and none follows, then waits up to waitMs for *thread
  // (the thread of the caller's Start, or null for a caller that started
  // none) and forgets it. Nothing when the loop has no lock.
  void Stop(std::shared_ptr<CWorkerThread>* thread, std::uint32_t waitMs);

  // Runs fn under the lock (also from inside a pass) and gives true; false
  // without running fn when the loop has no lock.
  bool UnderLock(const std::function<void()>& fn);

  // True while the loop has its lock (see LockLife).
  bool HasLock() const;

 private:
  std::shared_ptr<PacedLoopState> m_state;
};

}  // namespace vexa6::platform
