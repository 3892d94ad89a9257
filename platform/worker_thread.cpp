#include "platform/worker_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vexa6::platform {

struct WorkerThreadState {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::thread::id id;  // the worker's id while it runs, then none
};

CWorkerThread::CWorkerThread(std::shared_ptr<WorkerThreadState> state)
    : m_state(std::move(state)) {}

CWorkerThread::~CWorkerThread() = default;

std::shared_ptr<CWorkerThread> CWorkerThread::Start(std::function<void()> fn) {
  try {
    auto state = std::make_shared<WorkerThreadState>();
    std::shared_ptr<CWorkerThread> self(new CWorkerThread(state));
    std::thread thread([state, body = std::move(fn)]() mutable {
      {
        std::lock_guard<std::mutex> guard(state->lock);
        state->id = std::this_thread::get_id();
      }
      // Nice 19 rather than SCHED_IDLE: an idle-class thread can starve for
      // seconds on a busy machine, and the workers pace module I/O.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
      try {
        if (body) body();
      } catch (...) {
      }
      // What the body holds goes before anyone is told the thread ended, so a
      // joiner may tear down what those captures point to.
      body = nullptr;
      std::lock_guard<std::mutex> guard(state->lock);
      state->id = std::thread::id();
      state->done = true;
      state->ended.notify_all();
    });
    // Joining is done on the state, so the thread object itself is never
    // needed again and the worker may outlive it.
    thread.detach();
    return self;
  } catch (...) {
    return nullptr;
  }
}

bool CWorkerThread::Join(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(m_state->lock);
  return m_state->ended.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return m_state->done; });
}

void CWorkerThread::Join() {
  std::unique_lock<std::mutex> guard(m_state->lock);
  m_state->ended.wait(guard, [&] { return m_state->done; });
}

bool CWorkerThread::IsCurrentThread() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->id == std::this_thread::get_id();
}

void SleepRealMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vexa6::platform
