#include "vexa6/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/pacer.h"
#include "platform/worker_thread.h"

namespace {

class CSystemClock final : public CClock {
 public:
  std::uint32_t GetTickCount() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
    return static_cast<std::uint32_t>(ms);
  }
  void Sleep(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::int64_t GetTime() override { return static_cast<std::int64_t>(time(nullptr)); }
};

// Never destroyed: detached worker threads may still read the clock while
// static objects are torn down at exit.
struct ClockSeam {
  std::mutex lock;
  std::shared_ptr<CClock> system = std::make_shared<CSystemClock>();
  std::shared_ptr<CClock> current = system;
};

ClockSeam& Seam() {
  static ClockSeam* seam = new ClockSeam;
  return *seam;
}

// The classic C run-time generator, so that simulated modules draw the same
// values as on the original platform. Starts as if seeded with 1.
std::atomic<std::uint32_t> g_randState{1};

}  // namespace

// A worker paced by a stepped clock, as the clock sees it (under its lock).
struct CTestClock::SStepper {
  std::uint64_t done = 0;  // the millisecond whose pass has completed
  bool asleep = false;     // its pass sleeps until asleepUntil
  std::uint64_t asleepUntil = 0;
  std::function<bool()> stopping;
};

namespace {

// The worker's own record and the clock it is counted by, for a sleep
// inside its pass.
thread_local vexa6::platform::CPacer::Stepper* t_stepper = nullptr;
thread_local const CTestClock* t_stepperClock = nullptr;

}  // namespace

CClock::~CClock() = default;

void SetClock(std::shared_ptr<CClock> clock) {
  ClockSeam& seam = Seam();
  std::shared_ptr<CClock> previous;
  {
    std::lock_guard<std::mutex> guard(seam.lock);
    previous = std::move(seam.current);
    seam.current = clock ? std::move(clock) : seam.system;
  }
  // Workers paced by the clock just replaced go back to their own pace.
  if (auto* test = dynamic_cast<CTestClock*>(previous.get()))
    vexa6::platform::CPacer::WakeAll(*test);
  // previous dies here, outside the lock: a clock's destructor may do anything.
}

std::shared_ptr<CClock> GetClock() {
  ClockSeam& seam = Seam();
  std::lock_guard<std::mutex> guard(seam.lock);
  return seam.current;
}

std::uint32_t VexaGetTickCount() { return GetClock()->GetTickCount(); }
// The shared_ptr copy keeps the clock alive for the whole sleep, even if it is
// replaced meanwhile.
void VexaSleep(std::uint32_t ms) { GetClock()->Sleep(ms); }
std::int64_t VexaGetTime() { return GetClock()->GetTime(); }

CTestClock::CTestClock(std::uint32_t startTick, std::int64_t startTime)
    : m_now(0), m_startTick(startTick), m_startTime(startTime) {}

std::uint32_t CTestClock::GetTickCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<std::uint32_t>(m_startTick + m_now);
}

std::int64_t CTestClock::GetTime() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_startTime + static_cast<std::int64_t>(m_now / 1000u);
}

void CTestClock::Sleep(std::uint32_t ms) {
  std::unique_lock<std::mutex> guard(m_lock);
  // Counted on entry, so that a test can see a sleeper has gone to sleep
  // before it advances time.
  m_slept += ms;
  const std::uint64_t until = m_now + ms;
  if (m_stepped && t_stepperClock == this && t_stepper) {
    // A worker inside its pass: it stands still while others move time.
    SStepper& self = *t_stepper;
    self.asleep = true;
    self.asleepUntil = until;
    m_wake.notify_all();  // an Advance may be waiting for this worker
    m_wake.wait(guard, [&] { return m_now >= until || !m_stepped || self.stopping(); });
    self.asleep = false;
    if (m_now >= until || m_stepped) return;  // done, or cut short by a stop
  }
  if (m_stepped && m_now < until) {
    // A sender's sleep moves time itself, unless someone already does.
    const auto deadline = m_deadlines.insert(until);  // a moving thread stops there too
    while (m_stepped && m_now < until) {
      m_wake.wait(guard, [&] { return m_now >= until || !m_moving || !m_stepped; });
      if (m_now >= until || !m_stepped) break;
      m_moving = true;
      StepLocked(guard, until);
      m_moving = false;
      m_wake.notify_all();
    }
    m_deadlines.erase(deadline);
  }
  if (!m_auto) m_wake.wait(guard, [&] { return m_now >= until || m_auto || m_stepped; });
  if (m_now < until) {
    m_now = until;
    m_wake.notify_all();  // other sleepers may be due by now
  }
}

void CTestClock::Advance(std::uint32_t ms) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_stepped) m_wake.wait(guard, [&] { return !m_moving || !m_stepped; });
  if (!m_stepped) {
    m_now += ms;
    m_wake.notify_all();
    return;
  }
  m_moving = true;
  StepLocked(guard, m_now + ms);
  m_moving = false;
  m_wake.notify_all();
}

void CTestClock::StepLocked(std::unique_lock<std::mutex>& guard, std::uint64_t until) {
  m_target = until;
  while (m_now < until) {
    if (!m_stepped) {
      // Switched off meanwhile: the rest at once, as an Advance of old.
      m_now = until;
      m_wake.notify_all();
      return;
    }
    // Straight to the next millisecond at which something is due: a pass,
    // the end of a pass's sleep or of a sender's sleep. The milliseconds
    // between have nothing to run, so skipping them changes nothing.
    std::uint64_t next = until;
    for (const SStepper* s : m_steppers)
      next = std::min(next, s->asleep ? s->asleepUntil : s->done + 1);
    if (!m_deadlines.empty()) next = std::min(next, *m_deadlines.begin());
    m_now = std::max(next, m_now + 1);
    m_wake.notify_all();
    m_wake.wait(guard, [&] { return !m_stepped || CaughtUpLocked(); });
  }
}

bool CTestClock::CaughtUpLocked() const {
  return std::all_of(m_steppers.begin(), m_steppers.end(), [&](const SStepper* s) {
    return s->stopping() || (s->asleep ? s->asleepUntil > m_now : s->done >= m_now);
  });
}

void CTestClock::Wake() {
  // Under the lock: the waiters' conditions also read state that is not
  // the clock's (a loop's stop, the installed clock), set before this call.
  std::lock_guard<std::mutex> guard(m_lock);
  m_wake.notify_all();
}

void CTestClock::SetAutoAdvance(bool on) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_auto = on;
  }
  // Sleepers of manual mode then finish their sleep by moving time themselves.
  m_wake.notify_all();
}

void CTestClock::SetStepped(bool on) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_stepped = on;
  m_wake.notify_all();
}

bool CTestClock::IsStepped() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stepped;
}

unsigned CTestClock::SteppedWorkers() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<unsigned>(m_steppers.size());
}

std::uint64_t CTestClock::SleptMs() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_slept;
}

int VexaRand() {
  std::uint32_t state = g_randState.load(std::memory_order_relaxed);
  std::uint32_t next;
  do {
    next = state * 214013u + 2531011u;
  } while (!g_randState.compare_exchange_weak(state, next, std::memory_order_relaxed));
  return static_cast<int>((next >> 16) & 0x7FFFu);
}

void VexaSRand(unsigned seed) { g_randState.store(seed, std::memory_order_relaxed); }

namespace vexa6::platform {

CPacer::CPacer(std::function<bool()> stopping) : m_stepper(new CTestClock::SStepper) {
  m_stepper->stopping = std::move(stopping);
  Join(std::dynamic_pointer_cast<CTestClock>(GetClock()));
}

CPacer::~CPacer() { Leave(); }

void CPacer::Join(const std::shared_ptr<CTestClock>& clock) {
  if (!clock) return;
  std::lock_guard<std::mutex> guard(clock->m_lock);
  if (!clock->m_stepped) return;
  // Counted as done with the current millisecond: its first pass, or the
  // next, is at the next one.
  m_stepper->done = clock->m_now;
  clock->m_steppers.push_back(m_stepper.get());
  std::lock_guard<std::mutex> own(m_clockLock);
  m_clock = clock;
}

void CPacer::Leave() {
  std::shared_ptr<CTestClock> clock;
  {
    std::lock_guard<std::mutex> own(m_clockLock);
    clock = std::move(m_clock);
    m_clock.reset();
  }
  if (t_stepper == m_stepper.get()) {
    t_stepper = nullptr;
    t_stepperClock = nullptr;
  }
  if (!clock) return;
  std::lock_guard<std::mutex> guard(clock->m_lock);
  clock->m_steppers.remove(m_stepper.get());
  clock->m_wake.notify_all();  // an Advance may wait for this worker no more
}

void CPacer::Wake() {
  std::shared_ptr<CTestClock> clock;
  {
    std::lock_guard<std::mutex> own(m_clockLock);
    clock = m_clock;
  }
  if (clock) clock->Wake();
}

void CPacer::WaitLocked(std::unique_lock<std::mutex>& guard) {
  CTestClock& c = *m_clock;  // only the worker changes m_clock
  CTestClock::SStepper& self = *m_stepper;
  c.m_wake.wait(guard, [&] {
    return c.m_now > self.done || !c.m_stepped || self.stopping() || GetClock().get() != &c;
  });
}

void CPacer::BeforeFirstPass() {
  if (!m_clock) return;
  t_stepper = m_stepper.get();
  t_stepperClock = m_clock.get();
  std::unique_lock<std::mutex> guard(m_clock->m_lock);
  WaitLocked(guard);
}

void CPacer::Pace() {
  const std::shared_ptr<CClock> installed = GetClock();
  if (m_clock && m_clock != installed) Leave();
  if (!m_clock) Join(std::dynamic_pointer_cast<CTestClock>(installed));
  if (m_clock) {
    t_stepper = m_stepper.get();
    t_stepperClock = m_clock.get();
    std::unique_lock<std::mutex> guard(m_clock->m_lock);
    if (m_clock->m_stepped) {
      // The pass just run completes the millisecond it ran in.
      CTestClock& c = *m_clock;
      m_stepper->done = c.m_now;
      // The only worker moves time on by itself, a millisecond at a time,
      // up to where the mover goes: the same passes at the same ticks as
      // when the mover hands out each one, without two thread switches per
      // millisecond. A sleeper's end in between, or a second worker, and
      // the mover hands them out again.
      if (c.m_moving && c.m_now < c.m_target && c.m_steppers.size() == 1 && c.m_deadlines.empty() &&
          !m_stepper->stopping()) {
        ++c.m_now;
        return;
      }
      c.m_wake.notify_all();
      WaitLocked(guard);
      return;
    }
    guard.unlock();
    Leave();
  }
  SleepRealMs(1);
}

}  // namespace vexa6::platform
