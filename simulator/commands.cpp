// The commands that most families answer alike.

#include "simulator/commands.h"

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

namespace vexa6::simulator {

void SendText(CSimulMod* owner, const char* text, std::size_t size) {
  // Goes in as one piece, so near the limit of the FIFO a reply is left out whole and never cut
  // short.
  owner->InsertFifoOut(text, static_cast<unsigned>(size));
}

void RaiseAfterWait(std::mutex& lock, int* flag, std::uint32_t halfMs) {
  VexaSleep(halfMs);
  {
    // Held only to set the flag, so that other users of the lock are not held up by the two
    // sleeps. With halfMs 100 the flag rises after about 100 ms and the call returns after about
    // 200.
    std::lock_guard<std::mutex> guard(lock);
    *flag = 1;
  }
  VexaSleep(halfMs);
}

void BlockInputOnce(CSimulMod* owner, std::int32_t* sent) {
  if (*sent) return;
  owner->SetInputBlocked(1);
  *sent = 1;
}

EOutcome Nothing(CSimulMod*, const CFrameArgs&) { return EOutcome::HANDLED; }

EOutcome InterruptOff(CSimulMod* owner, const CFrameArgs&) {
  owner->SetInterMode(0);
  return EOutcome::HANDLED;
}

EOutcome InterruptOn(CSimulMod* owner, const CFrameArgs&) {
  owner->SetInterMode(1);
  return EOutcome::HANDLED;
}

EOutcome EchoOn(CSimulMod* owner, const CFrameArgs&) {
  owner->SetEchoMode(1);
  return EOutcome::HANDLED;
}

EOutcome SelfTest(CSimulMod* owner, const CFrameArgs&) {
  SendText(owner, SELF_TEST_REPLY);
  return EOutcome::HANDLED;
}

EOutcome Version(CSimulMod* owner, const CFrameArgs&) {
  SendText(owner, VERSION_REPLY);
  return EOutcome::HANDLED;
}

EOutcome StatusQuery(CSimulMod* owner, const CFrameArgs&) {
  // Inserted by its size, because the reply starts with a zero byte and has no terminator to leave
  // off.
  owner->InsertFifoOut(STATUS_QUERY_REPLY, sizeof STATUS_QUERY_REPLY);
  return EOutcome::HANDLED;
}

EOutcome ClearStatus(CSimulMod* owner, const CFrameArgs&) {
  // Bit 7 survives: 0x81 becomes 0x80.
  owner->ClearStatusBits(STATUS_CLEARED_BY_T);
  return EOutcome::HANDLED;
}

}  // namespace vexa6::simulator
