// Worker threads below the priority of the thread that starts them, with a
// join that can give up after a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vexa6::platform {

struct WorkerThreadState;

// How much lower than its starter a worker runs, in nice steps.
inline constexpr int WORKER_NICE_STEPS = 3;

class CWorkerThread {
 public:
  // Starts fn on a new thread, WORKER_NICE_STEPS nice steps below the
  // calling thread (at most nice 19). Null if no thread could be started.
  static std::shared_ptr<CWorkerThread> Start(std::function<void()> fn);

  // Releases the thread object; a thread still running goes on by itself.
  ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // Waits up to timeoutMs of real time for the thread to end; true when it
  // has ended. Callable from several threads and again after a time-out.
  bool Join(std::uint32_t timeoutMs);
  // Waits without limit.
  void Join();
  // True when the calling thread is this worker.
  bool IsCurrentThread() const;

 private:
  explicit CWorkerThread(std::shared_ptr<WorkerThreadState> state);
  std::shared_ptr<WorkerThreadState> m_state;
};

// Sleeps ms of real time; the pacing of worker loops, which the clock seam
// does not cover.
void SleepRealMs(std::uint32_t ms);

}  // namespace vexa6::platform
