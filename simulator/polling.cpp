// Interrupt service of the simulator: the polling thread that streams the
// current interpreter's data and watches the status byte in true polling
// mode, and the process-wide lock and flags it shares with every simulator.

#include <atomic>

#include <vexa6/driver.h>
#include <vexa6/messages.h>
#include <vexa6/simulmod.h>

#include "platform/paced_loop.h"
#include "platform/trace.h"
#include "simulator/channel.h"
#include "simulator/faults.h"

using vexa6::platform::CPacedLoop;
using vexa6::simulator::CapturedReply;
using vexa6::simulator::CChannel;
using vexa6::simulator::CFaultTable;
using vexa6::simulator::CReplyCapture;

namespace {

// The loop is one per process, and so are the two flags its passes read.
// Its lock "SimulThreadMutex" lives while the thread runs: the setters of
// the flags do nothing without it, and a start does nothing until a thread
// that was told to stop has ended.
struct SimPolling {
  CPacedLoop loop{"SimulThreadMutex", CPacedLoop::LockLife::UNTIL_THREAD_ENDS};
  std::atomic<int> interMode{0};
  std::atomic<int> pollingArmed{0};
};

SimPolling& Polling() {
  static SimPolling* state = new SimPolling;  // never destroyed, as the thread may outlive statics
  return *state;
}

}  // namespace

void CSimulMod::SetInterMode(int on) {
  Polling().loop.UnderLock([on] { Polling().interMode = on; });
}

void CSimulMod::SetPollingState(int state) {
  Polling().loop.UnderLock([state] { Polling().pollingArmed = state; });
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
  if (Polling().loop.Start([this] { PollingPass(); }, &m_pollingThread)) return 1;
  return fromInterSrv ? 0 : 1;
}

int CSimulMod::StopPolling() {
  Polling().loop.Stop(&m_pollingThread, CPacedLoop::WAIT_FOREVER);
  return 1;
}

void CSimulMod::PollingPass() {
  SimPolling& p = Polling();
  // What the pass posts is traced; the lookups it makes each millisecond
  // are not.
  const vexa6::trace::CQuiet quiet;
  // The registered window is looked up only when there is something to
  // post: the look-up reads the settings store, by far the dearest part of
  // an idle pass, and its answer is used for nothing else.
  auto window = [this] { return GetHandleWithModule(m_registeredSlot.load()); };
  if (p.interMode.load()) {
    if (std::shared_ptr<CParser> parser = CurrentParser()) {
      const unsigned n = StreamPass(*parser);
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
}

// The faults of the streaming slot as the application's last call found
// them: the pass itself reads no settings.
unsigned CSimulMod::StreamPass(CParser& parser) {
  CFaultTable& faults = CFaultTable::Get();
  const unsigned slot = parser.GetSlot();
  if (!faults.HasFaults(slot)) [[likely]]
    return parser.IsInterRequested();
  if (faults.IsSilenced(slot)) return 0;
  if (!faults.IsFifoFull(slot)) return parser.IsInterRequested();
  CapturedReply made;
  unsigned n = 0;
  {
    CReplyCapture capture;
    n = parser.IsInterRequested();
    made = std::move(capture.Reply());
  }
  made.pieces.clear();
  vexa6::simulator::PutReply(m_channel.get(), made);
  return n;
}

int CSimulMod::EnableInterSrv(unsigned slot, std::uint32_t* table, unsigned short count) {
  VEXA_TRACE_SIM(EnableInterSrv, slot, count);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::EnableInterSrv(slot, table, count));
  FollowFaults(slot);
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
