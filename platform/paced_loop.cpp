#include "platform/paced_loop.h"

#include <atomic>
#include <mutex>

#include "platform/named_mutex.h"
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
         const std::function<void()>& pass, const std::function<bool()>& due) {
  lock->Lock();
  while (s.current.load() == start) {
    pass();
    lock->Unlock();
    s.pace();
    // A pass that would find nothing to do costs neither the lock (a system
    // call, shared with every process of the user) nor anything but its pace.
    if (due)
      while (s.current.load() == start && !due()) s.pace();
    lock->Lock();
  }
  lock->Unlock();
  if (s.life == CPacedLoop::LockLife::UNTIL_THREAD_ENDS) s.ClearLock(lock);
}

}  // namespace

CPacedLoop::CPacedLoop(std::string lockName, LockLife life, std::function<void()> pace)
    : m_state(std::make_shared<PacedLoopState>()) {
  m_state->name = std::move(lockName);
  m_state->life = life;
  m_state->pace = pace ? std::move(pace) : [] { SleepRealMs(1); };
}

CPacedLoop::~CPacedLoop() { m_state->current = 0; }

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
  auto worker =
      CWorkerThread::Start([state = m_state, lock, start, pass = std::move(pass),
                            due = std::move(due)] { Run(*state, lock, start, pass, due); });
  if (!worker) {
    s.current = 0;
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
  lock->Lock();
  s.current = 0;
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
