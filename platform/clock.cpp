#include "vexa6/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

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

CClock::~CClock() = default;

void SetClock(std::shared_ptr<CClock> clock) {
  ClockSeam& seam = Seam();
  std::shared_ptr<CClock> previous;
  {
    std::lock_guard<std::mutex> guard(seam.lock);
    previous = std::move(seam.current);
    seam.current = clock ? std::move(clock) : seam.system;
  }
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
  if (!m_auto) m_wake.wait(guard, [&] { return m_now >= until || m_auto; });
  if (m_now < until) {
    m_now = until;
    m_wake.notify_all();  // other sleepers may be due by now
  }
}

void CTestClock::Advance(std::uint32_t ms) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_now += ms;
  }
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
