// The command channel as CSimulMod offers it: the channel's operations on
// a simulated slot (the really detected ones pass to the hardware), frames
// handed to the current interpreter, the simulated registers and register
// sequences.

#include <cstring>
#include <vector>

#include <vexa6/driver.h>
#include <vexa6/faults.h>
#include <vexa6/messages.h>
#include <vexa6/simulmod.h>

#include "access/requests.h"
#include "platform/settings_store.h"
#include "platform/trace.h"
#include "simulator/channel.h"
#include "simulator/faults.h"
#include "simulator/simulator_keys.h"

using vexa6::simulator::CapturedReply;
using vexa6::simulator::CChannel;
using vexa6::simulator::CFaultTable;
using vexa6::simulator::CReplyCapture;
using vexa6::simulator::CurrentCapture;
using vexa6::trace::TraceBytes;
using vexa6::trace::TraceCounted;
using vexa6::trace::TraceIn;
using vexa6::trace::TraceOut;
using vexa6::trace::TraceReply;

namespace {

// The frame as the interpreter sees it: a copy followed by zeros, so that an
// interpreter reading an argument past a short frame reads zeros and never
// the caller's memory. Per thread, because commands of several threads may
// be parsed at once; it only grows.
thread_local std::vector<char> t_workArea;
// Set by a write that cut a frame, for the SendModuleCommand it makes.
thread_local bool t_frameFromWrite = false;

}  // namespace

// ---- Services of the channel for the interpreters ----

unsigned char CSimulMod::PopFifoOut() { return m_channel->PopOut(); }

// While a command of a slot with faults on its replies runs, what it makes
// is taken aside and handed over once the faults have had their say.
void CSimulMod::PushFifoOut(unsigned char byte) {
  // With no capture running, the byte goes straight to the channel. Under a capture, single bytes
  // gather in one open piece, and a new piece starts only when there is none yet or the last came
  // from InsertFifoOut. The order of bytes and blocks is kept, and a block never grows by later
  // bytes.
  if (CapturedReply* capture = CurrentCapture()) [[unlikely]] {
    if (capture->pieces.empty() || capture->pieces.back().whole) capture->pieces.emplace_back();
    capture->pieces.back().bytes.push_back(byte);
    return;
  }
  m_channel->PushOut(byte);
}

void CSimulMod::InsertFifoOut(const void* bytes, unsigned count) {
  if (CapturedReply* capture = CurrentCapture()) [[unlikely]] {
    // A null pointer with a count is dropped here, since the vector below would read through it.
    if (count && !bytes) return;
    const auto* b = static_cast<const unsigned char*>(bytes);
    // Marked whole, so that the block stays a piece of its own, as the channel too appends it
    // entirely or not at all.
    capture->pieces.push_back({std::vector<unsigned char>(b, b + count), true});
    return;
  }
  m_channel->InsertOut(bytes, count);
}
// Only stores or echoes the byte. Unlike WriteByte it cuts no frame, so a "<" pushed here runs
// nothing.
void CSimulMod::PushFifoIn(unsigned char byte) { m_channel->PushIn(byte); }
void CSimulMod::AppendBC(const void* bytes, unsigned count) { m_channel->AppendBC(bytes, count); }
void CSimulMod::SetEchoMode(int on) { m_channel->SetEchoMode(on); }
unsigned char CSimulMod::GetStatus() const { return m_channel->Status(); }
void CSimulMod::SetStatusBits(unsigned char mask) { m_channel->SetStatusBits(mask); }
void CSimulMod::ClearStatusBits(unsigned char mask) { m_channel->ClearStatusBits(mask); }
void CSimulMod::SetInputBlocked(int blocked) { m_channel->SetInputBlocked(blocked); }
unsigned CSimulMod::GetInputCount() const { return m_channel->InputCount(); }
unsigned CSimulMod::GetOutputCount() const { return m_channel->OutputCount(); }

// ---- Frames ----

int CSimulMod::WriteByte(unsigned slot, unsigned char byte) {
  // The frame lives on this stack, so it is valid only until SendModuleCommand returns.
  char frame[CChannel::FRAME_AREA];
  unsigned length = 0;
  switch (m_channel->Write(byte, frame, &length)) {
    case CChannel::Cut::NONE: return 1;
    case CChannel::Cut::TOO_LONG: return 0;
    case CChannel::Cut::FRAME: break;
  }
  // The frame goes through the virtual SendModuleCommand, so a derived
  // simulator sees every frame however it was written; the write that carried
  // the byte has already checked the slot and traces itself, so our own
  // SendModuleCommand takes the frame straight to the interpreter.
  t_frameFromWrite = true;
  // The zero status mask asks for no notification, so a frame that is not taken comes back as 0
  // and the write of its last byte fails.
  const int result = SendModuleCommand(slot, frame, length, 0, 0, 0);
  // Cleared again here because an override in a derived simulator may never reach our
  // SendModuleCommand. A flag left set would make this thread's next direct call skip its trace
  // and its check for real hardware.
  t_frameFromWrite = false;
  return result;
}

int CSimulMod::SendModuleCommand(unsigned slot, const char* command, unsigned length,
                                 std::uint32_t timeoutMs, unsigned char statusMask,
                                 unsigned char expectedStatus) {
  if (t_frameFromWrite) {
    t_frameFromWrite = false;  // only the call the write makes, not one it leads to
    return ExecuteFrame(slot, command, length, statusMask, expectedStatus);
  }
  VEXA_TRACE_SIM(SendModuleCommand, slot, TraceBytes(command, length), timeoutMs, statusMask,
                 expectedStatus);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(
        CBaseMod::SendModuleCommand(slot, command, length, timeoutMs, statusMask, expectedStatus));
  return VEXA_TRACED(ExecuteFrame(slot, command, length, statusMask, expectedStatus));
}

int CSimulMod::ExecuteFrame(unsigned slot, const char* command, unsigned length,
                            unsigned char statusMask, unsigned char expectedStatus) {
  // RunFrame reads the first and the last byte of the command, so a null or empty one must stop
  // here. It gives 0 without a message, even when a status mask asks for one.
  if (!command || length == 0) return 0;
  // Must come before HasFaults, so that a changed fault setting already applies to this frame.
  FollowFaults(slot);
  if (CFaultTable::Get().HasFaults(slot)) [[unlikely]]
    return ExecuteFaulty(slot, command, length, statusMask, expectedStatus);
  return RunFrame(slot, command, length, statusMask, expectedStatus);
}

int CSimulMod::ExecuteFaulty(unsigned slot, const char* command, unsigned length,
                             unsigned char statusMask, unsigned char expectedStatus) {
  CFaultTable& faults = CFaultTable::Get();
  if (faults.IsUnplugged(slot) || faults.IsRefusing(slot)) {
    // As a frame no interpreter takes: nothing runs, nothing changes.
    if (statusMask == 0) return 0;
    // A caller that gave a status mask learns of the failure from the message, and the call itself
    // returns 1. RunFrame keeps the same rule.
    PostMessage(GetHandleWithModule(slot), WM_MOD_CMD_ERROR, 0, 0);
    return 1;
  }
  // Faults that leave replies alone need no capture, so the reply goes directly to the channel.
  if (!faults.TouchesReplies(slot))
    return RunFrame(slot, command, length, statusMask, expectedStatus);
  CapturedReply reply;
  int result = 0;
  {
    // The capture lasts for this block only. The reply has to be moved out before the block ends
    // and destroys it, and Deliver then runs with this capture gone.
    CReplyCapture capture;
    result = RunFrame(slot, command, length, statusMask, expectedStatus);
    reply = std::move(capture.Reply());
  }
  faults.Deliver(slot, this, m_channel.get(), std::move(reply));
  return result;
}

void CSimulMod::FollowFaults(unsigned slot) {
  // Keeps the slot inside t_readAt. A slot past the simulated ones has no fault text to follow.
  if (slot >= vexa6::simulator::SIMULATED_SLOTS) return;
  CFaultTable& faults = CFaultTable::Get();
  // The slot's text is read again only when the store may answer otherwise
  // than at this thread's last read of it: most calls then cost no read at
  // all. The stamp is taken before the read, so that a change made during
  // the read is read at the next call.
  thread_local std::uint64_t t_readAt[vexa6::simulator::SIMULATED_SLOTS] = {};
  const std::uint64_t stamp = vexa6::platform::SettingsReadStamp();
  // A stamp of 0 forces a read at every call. It also matches the initial content of t_readAt, so
  // without that test a slot never read could pass for up to date.
  if (stamp == 0 || stamp != t_readAt[slot]) {
    faults.Follow(slot,
                  GetRegistryString(SIM_FAULTS_KEY, vexa6::simulator::FaultValueName(slot), ""));
    t_readAt[slot] = stamp;
  }
  // Tested on every call and not just after a new read, because another thread may have done the
  // read that unplugged the slot.
  if (faults.IsUnplugged(slot)) [[unlikely]]
    DropParserOf(slot);
}

int CSimulMod::RunFrame(unsigned slot, const char* command, unsigned length,
                        unsigned char statusMask, unsigned char expectedStatus) {
  const int notify = statusMask != 0 ? 1 : 0;
  // The shared pointer keeps the interpreter alive through ParseCommand, even if another thread
  // drops the slot's parser meanwhile.
  std::shared_ptr<CParser> parser = ParserForSlot(slot);
  // Both marks are required, so ">" alone fails and "><" is the shortest frame that reaches an
  // interpreter.
  if (parser && command[0] == '>' && command[length - 1] == '<') {
    // Flipped before parsing, so the bit changes even for a command that the interpreter then
    // refuses. A frame without its marks or without a parser leaves it as it was.
    m_channel->FlipFrameBit();
    std::vector<char>& work = t_workArea;
    const std::size_t need = static_cast<std::size_t>(length) + CParser::FRAME_PAD;
    if (work.size() < need) work.resize(need);
    std::memcpy(work.data(), command, length);
    // The area still holds earlier, longer frames, so the padding is cleared each time. After a
    // 20-byte frame, a 5-byte one has zeros from offset 5 on instead of old arguments.
    std::memset(work.data() + length, 0, CParser::FRAME_PAD);
    // Saved and put back around the call, so that a frame run from inside ParseCommand on the same
    // thread leaves the outer frame's length intact.
    const unsigned savedLength = CParser::t_frameLength;
    CParser::t_frameLength = length;
    const int taken = parser->ParseCommand(work.data(), notify);
    CParser::t_frameLength = savedLength;
    if (taken) {
      // Polling is armed only once the command has been taken. A refused one falls through to the
      // error message below.
      if (notify && m_truePolling.load()) ArmPolling(statusMask, expectedStatus);
      return 1;
    }
  }
  if (notify) {
    PostMessage(GetHandleWithModule(slot), WM_MOD_CMD_ERROR, 0, 0);
    return 1;
  }
  return 0;
}

int CSimulMod::EnablePolling(unsigned slot, unsigned char statusMask, std::uint32_t timeoutMs,
                             unsigned char expectedStatus) {
  VEXA_TRACE_SIM(EnablePolling, slot, statusMask, timeoutMs, expectedStatus);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::EnablePolling(slot, statusMask, timeoutMs, expectedStatus));
  if (statusMask == 0 || IsBadSlot(slot)) return VEXA_TRACED(0);
  // Without true polling nothing is watched: the done message is posted at once, whatever the
  // status byte holds.
  if (!m_truePolling.load()) {
    PostMessage(GetHandleWithModule(slot), WM_MOD_CMD_DONE, 0, 0);
    return VEXA_TRACED(1);
  }
  ArmPolling(statusMask, expectedStatus);
  return VEXA_TRACED(1);
}

int CSimulMod::ReadBytesFromModule(unsigned slot, char* buffer, unsigned* length,
                                   std::uint32_t timeoutMs) {
  VEXA_TRACE_SIM(ReadBytesFromModule, slot, TraceIn(length), timeoutMs, TraceReply(buffer, length));
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::ReadBytesFromModule(slot, buffer, length, timeoutMs));
  // On entry *length is the most bytes to take, on return the number taken. An empty FIFO is no
  // failure: the call gives 1 with *length 0.
  if (!buffer || !length || *length == 0) return VEXA_TRACED(0);
  const unsigned n = m_channel->TakeOut(buffer, *length);
  *length = n;
  buffer[n] = 0;
  return VEXA_TRACED(1);
}

int CSimulMod::ReadStringFromModule(unsigned slot, char* buffer, unsigned* length) {
  VEXA_TRACE_SIM(ReadStringFromModule, slot, TraceIn(length), TraceReply(buffer, length));
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::ReadStringFromModule(slot, buffer, length, 250));
  if (!buffer || !length || *length == 0) return VEXA_TRACED(0);
  // When the first waiting byte is not ">", that byte is consumed and the caller gets 1 with an
  // empty string, so repeated calls step through stray bytes up to the next frame.
  const unsigned n = m_channel->TakeFrameOut(buffer, *length);
  *length = n;
  buffer[n] = 0;
  return VEXA_TRACED(1);
}

int CSimulMod::WaitForAvailable(unsigned slot) {
  VEXA_TRACE_SIM(WaitForAvailable, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WaitForAvailable(slot, 250));
  // A simulated slot never makes the caller wait: the answer is 1 even while the output FIFO is
  // empty.
  return VEXA_TRACED(1);
}

int CSimulMod::WriteBytesToModule(unsigned slot, const char* data, unsigned length) {
  VEXA_TRACE_SIM(WriteBytesToModule, slot, TraceBytes(data, length));
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WriteBytesToModule(slot, data, length));
  if (!data || length == 0) return VEXA_TRACED(0);
  // Each "<" runs its frame before the next byte is written. With two frames in data, a refused
  // first one ends the loop: the second is never written, and what came before is not undone.
  for (unsigned i = 0; i < length; ++i)
    if (!WriteByte(slot, static_cast<unsigned char>(data[i]))) return VEXA_TRACED(0);
  return VEXA_TRACED(1);
}

int CSimulMod::WaitEmptyFifoIn(unsigned slot) {
  VEXA_TRACE_SIM(WaitEmptyFifoIn, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WaitEmptyFifoIn(slot));
  return VEXA_TRACED(1);
}

int CSimulMod::IsEmptyFifo(unsigned slot) {
  VEXA_TRACE_SIM(IsEmptyFifo, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::IsEmptyFifo(slot));
  return VEXA_TRACED(m_channel->IsOutputEmpty() ? 1 : 0);
}

void CSimulMod::CleanFifo(unsigned slot) {
  VEXA_TRACE_SIM(CleanFifo, slot);
  if (IsReallyDetected(slot)) return CBaseMod::CleanFifo(slot);
  m_channel->CleanOut();
}

// ---- BC buffer ----

unsigned short CSimulMod::ReadBC(unsigned slot, unsigned short count, char* buffer) {
  VEXA_TRACE_SIM(ReadBC, slot, count, TraceCounted(buffer));
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::ReadBC(slot, count, buffer));
  // Brings the slot's faults up to date first. For an unplugged slot this drops its parser before
  // the buffer is read.
  FollowFaults(slot);
  return VEXA_TRACED(m_channel->ReadBC(count, buffer));
}

unsigned short CSimulMod::NbBytesBC(unsigned slot) {
  VEXA_TRACE_SIM(NbBytesBC, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::NbBytesBC(slot));
  return VEXA_TRACED(m_channel->BCCount());
}

int CSimulMod::CleanBC(unsigned slot) {
  VEXA_TRACE_SIM(CleanBC, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::CleanBC(slot));
  m_channel->CleanBC();
  return VEXA_TRACED(1);
}

// ---- Registers ----

int CSimulMod::ReadIO(unsigned slot, unsigned short reg, unsigned char* value) {
  VEXA_TRACE_SIM(ReadIO, slot, reg, TraceOut(value));
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::ReadIO(slot, reg, value));
  // Checked before the switch, so that a null value does not cost a reply byte on register 4.
  if (!value) return VEXA_TRACED(0);
  switch (reg) {
    case 0: *value = 0xFF; break;
    case 1: *value = 0xFC; break;
    case 2: *value = m_channel->Status(); break;
    case 3: *value = 0x10; break;
    // Reading this register consumes the byte. An empty FIFO gives 0xFF, which a reply byte of
    // that value looks like too.
    case 4: *value = m_channel->PopOut(); break;
    case 5:
    case 6: *value = m_channel->Spare(reg - 5u); break;
    default: *value = 0; break;
  }
  return VEXA_TRACED(1);
}

int CSimulMod::WriteIO(unsigned slot, unsigned short reg, unsigned char value) {
  VEXA_TRACE_SIM(WriteIO, slot, reg, value);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WriteIO(slot, reg, value));
  if (reg == 4) {
    // While the input is blocked the byte is lost, yet the write reports success. Writing 2 to
    // register 5 lifts the block.
    if (m_channel->IsInputBlocked()) return VEXA_TRACED(1);
    return VEXA_TRACED(WriteByte(slot, value));
  }
  if (reg == 5 && value == 2) m_channel->SetInputBlocked(0);
  return VEXA_TRACED(1);
}

unsigned char CSimulMod::SystIO(unsigned short reg, unsigned char value, unsigned char write) {
  if (IsDriverPresent()) return CBaseMod::SystIO(reg, value, write);
  return 0;
}

int CSimulMod::ExecSequence(unsigned slot, char* data, std::uint32_t* table, unsigned short entry,
                            const char* writeData) {
  VEXA_TRACE_SIM(ExecSequence, slot, entry);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::ExecSequence(slot, data, table, entry, writeData));
  if (IsBadSlot(slot)) return VEXA_TRACED(0);
  m_writeData = writeData;
  // The walk indexes the table without further checks, so it relies on this test having passed.
  if (!IsValidSequenceTable(table, entry)) return VEXA_TRACED(0);
  return VEXA_TRACED(SimulateAPIExecSequence(slot, entry, table, data, writeData));
}

int CSimulMod::SimulateAPIExecSequence(unsigned slot, unsigned short entry,
                                       const std::uint32_t* table, char* output,
                                       const char* writeData) {
  // The upper half of word 0 is the table's size in words: 0x000A0000 gives 10, so the walk stays
  // below index 10. The word at entry holds the index where the sequence starts.
  const std::uint32_t words = table[0] >> 16;
  const unsigned char* wd = reinterpret_cast<const unsigned char*>(writeData);
  // Going through ReadIO and WriteIO gives a sequence the same effects as single accesses:
  // register 4 pops replies, and a "<" written to it runs a frame.
  auto read = [&](unsigned short reg, unsigned char* b) { return ReadIO(slot, reg, b) != 0; };
  auto write = [&](unsigned short reg, unsigned char b) { return WriteIO(slot, reg, b) != 0; };
  // The table's last word carries the end mark, so the walk stops inside it.
  for (std::uint32_t i = table[entry]; i < words; ++i) {
    const std::uint32_t w = table[i];
    const auto reg = static_cast<unsigned short>(w & 0xFFFF);
    // The flags are tested in this order and the first match decides. A skipped word does nothing,
    // but its end mark still counts below.
    if (w & SEQ_SKIP) {
    } else if (w & SEQ_COUNT16) {
      unsigned char hi = 0, lo = 0;
      if (!read(reg, &hi) || !read(reg, &lo)) return 0;
      // The high byte arrives first: 0x01 then 0x02 means 258 bytes follow. The count itself is
      // not stored in output, and a count of 0 fails the sequence.
      const unsigned n = (static_cast<unsigned>(hi) << 8) | lo;
      if (n == 0 || !output) return 0;
      for (unsigned k = 0; k < n; ++k) {
        unsigned char b = 0;
        if (!read(reg, &b)) return 0;
        *output++ = static_cast<char>(b);
      }
    } else if (w & SEQ_COUNT8) {
      unsigned char n = 0;
      if (!read(reg, &n)) return 0;
      if (n == 0 || !output) return 0;
      for (unsigned k = 0; k < n; ++k) {
        unsigned char b = 0;
        if (!read(reg, &b)) return 0;
        *output++ = static_cast<char>(b);
      }
    } else if (w & SEQ_BLOCK_WRITE) {
      if (!wd) return 0;
      // Here the low byte comes first: 0x03 0x00 announces 3 bytes. wd ends up behind the block,
      // where the next block write finds its own count.
      const unsigned n = wd[0] | (static_cast<unsigned>(wd[1]) << 8);
      wd += 2;
      if (n == 0) return 0;
      for (unsigned k = 0; k < n; ++k)
        if (!write(reg, *wd++)) return 0;
    } else if (w & SEQ_WRITE_IMMEDIATE) {
      // The byte to write sits in the top 8 bits of the word: 0x3E there with register 4 writes a
      // ">".
      if (!write(reg, static_cast<unsigned char>(w >> 24))) return 0;
    } else {
      if (!output) return 0;
      unsigned char b = 0;
      if (!read(reg, &b)) return 0;
      // Without SEQ_STORE the byte is read and thrown away, which on register 4 still removes it
      // from the FIFO.
      if (w & SEQ_STORE) *output++ = static_cast<char>(b);
    }
    if (w & SEQ_END) return 1;
  }
  // Only a word with the end mark gives success. Reads and writes done before a failure keep their
  // effect.
  return 0;
}
