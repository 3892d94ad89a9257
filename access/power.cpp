// Power control with the power mode of the settings store, and the driver
// polling thread.

#include <atomic>
#include <cstdio>
#include <mutex>

#include <vexa6/basemod.h>

#include "access/requests.h"
#include "access/trace.h"
#include "platform/named_mutex.h"
#include "platform/worker_thread.h"

using namespace vexa6::access;
using vexa6::platform::CNamedMutex;
using vexa6::platform::CWorkerThread;

namespace {

const char* const MODULE_KEY = "SOFTWARE\\TARSEK\\MODULE";

std::string Hex4(unsigned short id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
  return text;
}

// Only the exact text selects the OTDR handling.
std::uint32_t PowerFlag(const std::string& mode) { return mode == "OTDR" ? 1 : 0; }

// The driver polling thread is one per process. The lock is the named mutex
// "ThreadMutex", so polling cycles of all processes exclude each other.
struct PollingState {
  std::mutex control;  // orders Start and Stop of this process
  std::atomic<int> running{0};
  std::shared_ptr<CNamedMutex> lock;
  // A thread that outlived its stop must not take a later start for its own.
  std::atomic<std::uint64_t> generation{0};
};

PollingState& Polling() {
  static PollingState* state = new PollingState;  // threads may outlive static clean-up
  return *state;
}

}  // namespace

int CBaseMod::TurnModuleOn(unsigned slot, int led) {
  VEXA_TRACE_BASE(TurnModuleOn, slot, led);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  const unsigned short id = GetModuleID(slot);
  const std::string mode =
      GetRegistryString(std::string(MODULE_KEY) + "\\" + Hex4(id), "POWERMNG", "STANDARD");
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = PowerFlag(mode);
  const int ok = DoIOCtrl(REQ_TURN_MODULE_ON, &b);
  if (led && ok) {
    unsigned char v = 0xFF;
    ReadIO(slot, MODREG_LED, &v);
    WriteIO(slot, MODREG_LED, static_cast<unsigned char>(v | 0x10));
  }
  return VEXA_TRACED(ok);
}

int CBaseMod::TurnModuleOff(unsigned slot) {
  VEXA_TRACE_BASE(TurnModuleOff, slot);
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  const unsigned short id = GetModuleID(slot);
  const std::string mode = GetRegistryString(MODULE_KEY, Hex4(id), "STANDARD");
  DIOC_REGS b;
  b.reg[0] = slot;
  b.reg[1] = PowerFlag(mode);
  return VEXA_TRACED(DoIOCtrl(REQ_TURN_MODULE_OFF, &b));
}

int CBaseMod::StartPollingThread() {
  PollingState& s = Polling();
  std::lock_guard<std::mutex> guard(s.control);
  if (s.running.load()) return 1;
  std::shared_ptr<CNamedMutex> lock = CNamedMutex::Create("ThreadMutex", true);
  if (!lock) return 0;
  s.lock = lock;
  const std::uint64_t generation = s.generation.fetch_add(1) + 1;
  s.running.store(1);
  // The thread keeps its own reference to the lock: one that did not end
  // within the stopper's wait still finds the lock alive when it wakes.
  auto thread = CWorkerThread::Start([this, lock, generation] {
    PollingState& st = Polling();
    lock->Lock();
    while (st.running.load() && st.generation.load() == generation) {
      PollProcessState();
      lock->Unlock();
      vexa6::platform::SleepRealMs(1);
      lock->Lock();
    }
    lock->Unlock();
  });
  if (!thread) {
    s.running.store(0);
    s.lock.reset();
    lock->Unlock();
    return 0;
  }
  m_pollingThread = thread;
  lock->Unlock();
  return 1;
}

int CBaseMod::StopPollingThread() {
  PollingState& s = Polling();
  std::lock_guard<std::mutex> guard(s.control);
  if (!s.running.load()) return 1;
  if (!s.lock) return 0;
  s.lock->Lock();
  s.running.store(0);
  s.lock->Unlock();
  if (m_pollingThread) {
    m_pollingThread->Join(2000);
    m_pollingThread.reset();
  }
  s.lock.reset();
  return 1;
}
