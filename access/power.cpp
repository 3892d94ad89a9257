// Power control with the power mode of the settings store, and the driver
// polling thread.

#include <cstdio>

#include <vexa6/basemod.h>

#include "access/requests.h"
#include "platform/driver_record.h"
#include "platform/paced_loop.h"
#include "platform/trace.h"

using namespace vexa6::access;
using vexa6::platform::CPacedLoop;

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
// "ThreadMutex", so polling cycles of all processes exclude each other; the
// stop drops it, also when the thread did not end within the wait.
CPacedLoop& Polling() {
  // Never destroyed: a stop may come from static clean-up elsewhere.
  static CPacedLoop* loop = new CPacedLoop("ThreadMutex", CPacedLoop::LockLife::UNTIL_STOP);
  return *loop;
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
  return Polling().Start(
             [this] {
               vexa6::record::MarkDriverPollingThread();
               PollProcessState();
             },
             &m_pollingThread)
             ? 1
             : 0;
}

int CBaseMod::StopPollingThread() {
  Polling().Stop(&m_pollingThread, 2000);
  return 1;
}
