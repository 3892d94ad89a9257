#include "platform/paced_loop.h"

#include <atomic>
#include <mutex>

#include "platform/named_mutex.h"
#include "platform/pacer.h"
#include "platform/worker_thread.h"

namespace vexa6::platform {

struct PacedLoopState {
  std::string name;
  CPacedLoop::LockLife life;
  std::function<void()> pace;
  // Orders starts and stops; never held by the thread.
  std::mutex control;
  // Guards only the pointer: the thread may drop it as it ends while a stop
  // waits for that end under control.
  std::mutex pointer;
  std::shared_ptr<CNamedMutex> lock;
  std::uint64_t starts = 0;  // under control
  // The number of the start whose thread is to go on; 0: none. A thread
  // that outlived its stop finds another number after a new start, and
  // ends rather than take that start for its own.
  std::atomic<std::uint64_t> current{0};
  // The pacer of the current start's thread, to wake it from a stepped
  // wait when it is told to stop (under control).
  std::weak_ptr<CPacer> pacer;

  // Tells the thread of the current start to end, and wakes it if it waits
  // on simulated time.
  void EndCurrent() {
    current = 0;
    if (auto p = pacer.lock()) p->Wake();
  }

  std::shared_ptr<CNamedMutex> Lock() {
    std::lock_guard<std::mutex> guard(pointer);
    return lock;
  }
  void SetLock(std::shared_ptr<CNamedMutex> l) {
    std::lock_guard<std::mutex> guard(pointer);
    lock = std::move(l);
  }
  void ClearLock(const std::shared_ptr<CNamedMutex>& l) {
    std::lock_guard<std::mutex> guard(pointer);
    if (lock == l) lock.reset();
  }
};

namespace {

// The thread keeps its own reference to the lock: one that did not end
// within the stopper's wait still finds the lock alive when it wakes.
void Run(PacedLoopState& s, const std::shared_ptr<CNamedMutex>& lock, std::uint64_t start,
         const std::function<void()>& pass, CPacer* pacer, const std::function<bool()>& due) {
  if (pacer) pacer->BeforeFirstPass();
  lock->Lock();
  while (s.current.load() == start) {
    pass();
    lock->Unlock();
    const auto pace = [&] {
      if (pacer) pacer->Pace();
      else s.pace();
    };
    pace();
    // A pass that would find nothing to do costs neither the lock (a system
    // call, shared with every process of the user) nor anything but its pace.
    if (due)
      while (s.current.load() == start && !due()) pace();
    lock->Lock();
  }
  lock->Unlock();
  if (pacer) pacer->Leave();
  if (s.life == CPacedLoop::LockLife::UNTIL_THREAD_ENDS) s.ClearLock(lock);
}

}  // namespace

CPacedLoop::CPacedLoop(std::string lockName, LockLife life, std::function<void()> pace)
    : m_state(std::make_shared<PacedLoopState>()) {
  m_state->name = std::move(lockName);
  m_state->life = life;
  m_state->pace = std::move(pace);
}

CPacedLoop::~CPacedLoop() {
  std::lock_guard<std::mutex> guard(m_state->control);
  m_state->EndCurrent();
}

bool CPacedLoop::Start(std::function<void()> pass, std::shared_ptr<CWorkerThread>* thread,
                       std::function<bool()> due) {
  PacedLoopState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.control);
  if (s.Lock() || s.current.load() != 0) return true;
  // Held from its creation, so the new thread's first pass waits for the
  // start to be complete.
  auto lock = CNamedMutex::Create(s.name, true);
  if (!lock) return false;
  s.SetLock(lock);
  const std::uint64_t start = ++s.starts;
  s.current = start;
  // Made here, not on the thread: under a stepped clock the thread is
  // counted before Start returns.
  std::shared_ptr<CPacer> pacer;
  if (!s.pace) {
    pacer = std::make_shared<CPacer>(
        [state = m_state.get(), start] { return state->current.load() != start; });
  }
  s.pacer = pacer;
  auto worker = CWorkerThread::Start(
      [state = m_state, lock, start, pass = std::move(pass), pacer, due = std::move(due)] {
        Run(*state, lock, start, pass, pacer.get(), due);
      });
  if (!worker) {
    s.current = 0;
    s.pacer.reset();
    s.ClearLock(lock);
    lock->Unlock();
    return false;
  }
  *thread = std::move(worker);
  lock->Unlock();
  return true;
}

void CPacedLoop::Stop(std::shared_ptr<CWorkerThread>* thread, std::uint32_t waitMs) {
  PacedLoopState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.control);
  auto lock = s.Lock();
  if (!lock) return;
  // Told before the lock is taken, so that a pass that waits on simulated
  // time ends its wait. The thread reads current under the lock after
  // every pass: once the lock has been had here, no pass runs or starts.
  s.EndCurrent();
  lock->Lock();
  lock->Unlock();
  if (thread && *thread) {
    if (waitMs == WAIT_FOREVER) (*thread)->Join();
    else (*thread)->Join(waitMs);
    thread->reset();
  }
  if (s.life == LockLife::UNTIL_STOP) s.ClearLock(lock);
}

bool CPacedLoop::UnderLock(const std::function<void()>& fn) {
  auto lock = m_state->Lock();
  if (!lock) return false;
  lock->Lock();
  fn();
  lock->Unlock();
  return true;
}

bool CPacedLoop::HasLock() const { return m_state->Lock() != nullptr; }

}  // namespace vexa6::platform
