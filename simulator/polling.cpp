// Interrupt service of the simulator: the polling thread that streams the
// current interpreter's data and watches the status byte in true polling
// mode, and the process-wide lock and flags it shares with every simulator.

#include <atomic>
#include <mutex>

#include <vexa6/driver.h>
#include <vexa6/messages.h>
#include <vexa6/simulmod.h>

#include "access/trace.h"
#include "platform/named_mutex.h"
#include "platform/worker_thread.h"
#include "simulator/channel.h"

using vexa6::platform::CNamedMutex;
using vexa6::platform::CWorkerThread;
using vexa6::simulator::CChannel;

namespace {

struct SimPolling {
  // Orders starts and stops in this process; never held by the thread.
  std::mutex control;
  // Guards only the pointer: the thread clears it when it ends, while a stop
  // may be waiting for that end under control.
  std::mutex pointer;
  std::shared_ptr<CNamedMutex> lock;  // exists while the thread runs
  std::atomic<int> running{0};
  std::atomic<int> interMode{0};
  std::atomic<int> pollingArmed{0};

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

SimPolling& Polling() {
  static SimPolling* state = new SimPolling;  // the thread may outlive static clean-up
  return *state;
}

}  // namespace

void CSimulMod::SetInterMode(int on) {
  auto lock = Polling().Lock();
  if (!lock) return;
  lock->Lock();
  Polling().interMode = on;
  lock->Unlock();
}

void CSimulMod::SetPollingState(int state) {
  auto lock = Polling().Lock();
  if (!lock) return;
  lock->Lock();
  Polling().pollingArmed = state;
  lock->Unlock();
}

void CSimulMod::SetTruePollingMode(int on) { m_truePolling = on; }
int CSimulMod::IsTruePollingMode() { return m_truePolling.load(); }

void CSimulMod::ArmPolling(unsigned char statusMask, unsigned char expectedStatus) {
  SetPollingState(0);
  const unsigned char mask = statusMask & CChannel::STATUS_EVENTS;
  m_pollingMask = mask;
  m_pollingTarget = static_cast<unsigned char>(mask & (expectedStatus == 255 ? 0 : expectedStatus));
  SetPollingState(1);
}

int CSimulMod::StartPolling(bool fromInterSrv) {
  SimPolling& p = Polling();
  std::lock_guard<std::mutex> guard(p.control);
  if (p.Lock() || p.running.load()) return 1;
  auto lock = CNamedMutex::Create("SimulThreadMutex", true);
  if (!lock) return fromInterSrv ? 0 : 1;
  p.SetLock(lock);
  p.running = 1;
  auto thread = CWorkerThread::Start([this, lock] { PollingLoop(lock); });
  if (!thread) {
    p.running = 0;
    p.ClearLock(lock);
    lock->Unlock();
    return fromInterSrv ? 0 : 1;
  }
  m_pollingThread = thread;
  lock->Unlock();
  return 1;
}

int CSimulMod::StopPolling() {
  SimPolling& p = Polling();
  std::lock_guard<std::mutex> guard(p.control);
  auto lock = p.Lock();
  if (!lock) return 1;
  lock->Lock();
  p.running = 0;
  lock->Unlock();
  if (m_pollingThread) {
    m_pollingThread->Join();
    m_pollingThread.reset();
  }
  return 1;
}

void CSimulMod::PollingLoop(std::shared_ptr<CNamedMutex> lock) {
  SimPolling& p = Polling();
  lock->Lock();
  while (p.running.load()) {
    // What the pass posts is traced; the lookups it makes each millisecond
    // are not.
    const vexa6::trace::CQuiet quiet;
    // The registered window is looked up only when there is something to
    // post: the look-up reads the settings store, by far the dearest part
    // of an idle pass, and its answer is used for nothing else.
    auto window = [this] { return GetHandleWithModule(m_registeredSlot.load()); };
    if (p.interMode.load()) {
      if (std::shared_ptr<CParser> parser = CurrentParser()) {
        const unsigned n = parser->IsInterRequested();
        if (n) {
          if (const HWND w = window()) PostMessage(w, WM_MOD_DATA_READY, n, 0);
        }
      }
    }
    if (m_truePolling.load() && p.pollingArmed.load() &&
        (m_channel->Status() & m_pollingMask.load()) == m_pollingTarget.load()) {
      if (const HWND w = window()) {
        PostMessage(w, WM_MOD_CMD_DONE, 0, 0);
        p.pollingArmed = 0;
      }
    }
    lock->Unlock();
    vexa6::platform::SleepRealMs(1);
    lock->Lock();
  }
  lock->Unlock();
  p.ClearLock(lock);
}

int CSimulMod::EnableInterSrv(unsigned slot, std::uint32_t* table, unsigned short count) {
  VEXA_TRACE_SIM(EnableInterSrv, slot, count);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::EnableInterSrv(slot, table, count));
  return VEXA_TRACED(StartPolling(true));
}

int CSimulMod::DisableInterSrv(unsigned slot) {
  VEXA_TRACE_SIM(DisableInterSrv, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::DisableInterSrv(slot));
  return VEXA_TRACED(StopPolling());
}

int CSimulMod::StartPollingThread() {
  if (IsDriverPresent()) return CBaseMod::StartPollingThread();
  return StartPolling(false);
}

int CSimulMod::StopPollingThread() {
  if (IsDriverPresent()) return CBaseMod::StopPollingThread();
  return StopPolling();
}
