#include "platform/worker_thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    // Below the starting thread by WORKER_NICE_STEPS. Not SCHED_IDLE, nor
    // nice 19: an idle-class thread can starve for seconds on a busy
    // machine, and at nice 19 the weight of a 1 ms pacer beside one busy
    // thread is about 1.5 % of a core, so close to what a streaming pass
    // needs that each wake-up waits for the busy thread's slice and the
    // streams run late. Three steps (weight about a third of the
    // application's) keep every stream's worst wake-up within a few
    // milliseconds beside two busy threads on two cores, where ten steps
    // still let single wake-ups slip by 6 to 14 ms; any thread of the
    // application still goes first.
    errno = 0;
    const int starter = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    const int nice = errno == 0 ? std::min(starter + WORKER_NICE_STEPS, 19) : 19;
    std::thread thread([state, nice, body = std::move(fn)]() mutable {
      {
        std::lock_guard<std::mutex> guard(state->lock);
        state->id = std::this_thread::get_id();
      }
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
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
