// The simulated command channel: input FIFO and frame cutting, output FIFO,
// status byte, BC buffer, simulated registers and register sequences.

#include "simulator/channel.h"

#include <algorithm>
#include <cstring>

#include <vexa6/driver.h>
#include <vexa6/messages.h>

#include "access/requests.h"
#include "access/trace.h"

using vexa6::access::SEQ_END;
using vexa6::trace::TraceBytes;
using vexa6::trace::TraceCounted;
using vexa6::trace::TraceIn;
using vexa6::trace::TraceOut;
using vexa6::trace::TraceReply;

namespace {

constexpr unsigned char STATUS_REPLY = 0x01;
constexpr unsigned char STATUS_FRAME = 0x80;
constexpr unsigned char STATUS_EVENTS = 0x7C;

// Sequence word flags.
constexpr std::uint32_t SEQ_WRITE_IMMEDIATE = 0x10000;
constexpr std::uint32_t SEQ_STORE = 0x20000;
constexpr std::uint32_t SEQ_SKIP = 0x100000;
constexpr std::uint32_t SEQ_BLOCK_WRITE = 0x200000;
constexpr std::uint32_t SEQ_COUNT8 = 0x400000;
constexpr std::uint32_t SEQ_COUNT16 = 0x800000;

// The frame as the interpreter sees it: a copy followed by zeros, so that an
// interpreter reading an argument past a short frame reads zeros and never
// the caller's memory. Per thread, because commands of several threads may
// be parsed at once; it only grows.
thread_local std::vector<char> t_workArea;

}  // namespace

void CSimulMod::Channel::CopyFrom(const Channel& other) {
  std::scoped_lock guard(lock, other.lock);
  std::memcpy(input, other.input, sizeof input);
  inputCount = other.inputCount;
  output = other.output;
  readIndex = other.readIndex;
  outputCount = other.outputCount;
  if (other.bc) {
    bc = std::make_unique<unsigned char[]>(BC_SIZE);
    std::memcpy(bc.get(), other.bc.get(), BC_SIZE);
  } else {
    bc.reset();
  }
  bcCount = other.bcCount;
  spare[0] = other.spare[0];
  spare[1] = other.spare[1];
}

void CSimulMod::Channel::NewBC() {
  auto fresh = std::make_unique<unsigned char[]>(BC_SIZE);
  std::lock_guard<std::mutex> guard(lock);
  bc = std::move(fresh);
  bcCount = 0;
}

// ---- FIFO primitives ----

unsigned char CSimulMod::PopFifoOut() {
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.readIndex == c.outputCount) return 0xFF;
  const unsigned char b = c.output[c.readIndex++];
  if (c.readIndex == c.outputCount) {
    c.readIndex = c.outputCount = 0;
    m_status.fetch_and(static_cast<unsigned char>(~STATUS_REPLY));
  }
  return b;
}

void CSimulMod::PushFifoOut(unsigned char byte) {
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.outputCount >= Channel::OUTPUT_LIMIT) return;
  c.output[c.outputCount++] = byte;
  m_status.fetch_or(STATUS_REPLY);
}

void CSimulMod::InsertFifoOut(const void* bytes, unsigned count) {
  if (count && !bytes) return;
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  if (static_cast<std::uint64_t>(count) + c.outputCount > Channel::OUTPUT_LIMIT) return;
  if (count) std::memcpy(c.output.data() + c.outputCount, bytes, count);
  c.outputCount += count;
  m_status.fetch_or(STATUS_REPLY);
}

void CSimulMod::PushFifoIn(unsigned char byte) {
  if (m_echoMode.load()) {
    if (byte)
      PushFifoOut(byte);
    else
      m_echoMode = 0;
    return;
  }
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  // A full FIFO drops the byte; the next "<" still cuts what is held, so the
  // channel recovers.
  if (c.inputCount < Channel::INPUT_SIZE) c.input[c.inputCount++] = byte;
}

void CSimulMod::AppendBC(const void* bytes, unsigned count) {
  const unsigned n = count & 0xFFFF;
  if (n && !bytes) return;
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.bc) return;
  // A packet that does not fit whole is dropped whole: a reader never sees a
  // torn packet.
  if (c.bcCount + n > Channel::BC_SIZE) return;
  std::memcpy(c.bc.get() + c.bcCount, bytes, n);
  c.bcCount += n;
}

void CSimulMod::SetEchoMode(int on) { m_echoMode = on; }
void CSimulMod::SetTruePollingMode(int on) { m_truePolling = on; }
int CSimulMod::IsTruePollingMode() { return m_truePolling.load(); }
unsigned char CSimulMod::GetStatus() const { return m_status.load(); }
void CSimulMod::SetStatusBits(unsigned char mask) { m_status.fetch_or(mask); }
void CSimulMod::ClearStatusBits(unsigned char mask) {
  m_status.fetch_and(static_cast<unsigned char>(~mask));
}
void CSimulMod::SetInputBlocked(int blocked) { m_inputBlocked = blocked; }
std::uint32_t CSimulMod::GetRegisteredModuleID() const { return m_registeredModuleId.load(); }

unsigned CSimulMod::GetInputCount() const {
  std::lock_guard<std::mutex> guard(m_channel->lock);
  return m_channel->inputCount;
}

unsigned CSimulMod::GetOutputCount() const {
  std::lock_guard<std::mutex> guard(m_channel->lock);
  return m_channel->outputCount - m_channel->readIndex;
}

// ---- Frames ----

int CSimulMod::CutAndExecute(unsigned slot) {
  char frame[Channel::FRAME_AREA];
  unsigned length;
  {
    Channel& c = *m_channel;
    std::lock_guard<std::mutex> guard(c.lock);
    if (c.inputCount == 0) return 1;
    unsigned start = c.inputCount;
    while (start > 0 && c.input[start - 1] != '>') --start;
    if (start > 0) --start;  // the frame begins at the ">" itself
    length = c.inputCount - start;
    c.inputCount = start;
    // A frame longer than the work area cannot be a command of any module.
    if (length > Channel::FRAME_AREA) return 0;
    std::memcpy(frame, c.input + start, length);
  }
  return SendModuleCommand(slot, frame, length, 0, 0, 0);
}

int CSimulMod::SendModuleCommand(unsigned slot, const char* command, unsigned length,
                                 std::uint32_t timeoutMs, unsigned char statusMask,
                                 unsigned char expectedStatus) {
  VEXA_TRACE_SIM(SendModuleCommand, slot, TraceBytes(command, length), timeoutMs, statusMask,
                 expectedStatus);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::SendModuleCommand(slot, command, length, timeoutMs, statusMask,
                                                   expectedStatus));
  if (!command || length == 0) return VEXA_TRACED(0);
  const int notify = statusMask != 0 ? 1 : 0;
  std::shared_ptr<CParser> parser = ParserForSlot(slot);
  if (parser && command[0] == '>' && command[length - 1] == '<') {
    m_status.fetch_xor(STATUS_FRAME);
    std::vector<char>& work = t_workArea;
    const std::size_t need = static_cast<std::size_t>(length) + CParser::FRAME_PAD;
    if (work.size() < need) work.resize(need);
    std::memcpy(work.data(), command, length);
    std::memset(work.data() + length, 0, CParser::FRAME_PAD);
    const unsigned savedLength = CParser::t_frameLength;
    CParser::t_frameLength = length;
    const int taken = parser->ParseCommand(work.data(), notify);
    CParser::t_frameLength = savedLength;
    if (taken) {
      if (notify && m_truePolling.load()) ArmPolling(statusMask, expectedStatus);
      return VEXA_TRACED(1);
    }
  }
  if (notify) {
    PostMessage(GetHandleWithModule(slot), WM_MOD_CMD_ERROR, 0, 0);
    return VEXA_TRACED(1);
  }
  return VEXA_TRACED(0);
}

void CSimulMod::ArmPolling(unsigned char statusMask, unsigned char expectedStatus) {
  SetPollingState(0);
  const unsigned char mask = statusMask & STATUS_EVENTS;
  m_pollingMask = mask;
  m_pollingTarget = static_cast<unsigned char>(mask & (expectedStatus == 255 ? 0 : expectedStatus));
  SetPollingState(1);
}

int CSimulMod::EnablePolling(unsigned slot, unsigned char statusMask, std::uint32_t timeoutMs,
                             unsigned char expectedStatus) {
  VEXA_TRACE_SIM(EnablePolling, slot, statusMask, timeoutMs, expectedStatus);
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::EnablePolling(slot, statusMask, timeoutMs, expectedStatus));
  if (statusMask == 0 || IsBadSlot(slot)) return VEXA_TRACED(0);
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
  if (!buffer || !length || *length == 0) return VEXA_TRACED(0);
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  const unsigned held = c.outputCount - c.readIndex;
  const unsigned n = std::min(*length, held);
  if (n) std::memcpy(buffer, c.output.data() + c.readIndex, n);
  c.readIndex += n;
  if (n && c.readIndex == c.outputCount) {
    c.readIndex = c.outputCount = 0;
    m_status.fetch_and(static_cast<unsigned char>(~STATUS_REPLY));
  }
  *length = n;
  buffer[n] = 0;
  return VEXA_TRACED(1);
}

int CSimulMod::ReadStringFromModule(unsigned slot, char* buffer, unsigned* length) {
  VEXA_TRACE_SIM(ReadStringFromModule, slot, TraceIn(length), TraceReply(buffer, length));
  if (IsReallyDetected(slot))
    return VEXA_TRACED(CBaseMod::ReadStringFromModule(slot, buffer, length, 250));
  if (!buffer || !length || *length == 0) return VEXA_TRACED(0);
  const unsigned capacity = *length;
  unsigned n = 0;
  // One frame taken under one hold: a packet the polling thread appends
  // meanwhile lands after it, not inside it.
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  auto pop = [&]() -> unsigned char {
    if (c.readIndex == c.outputCount) return 0xFF;
    const unsigned char b = c.output[c.readIndex++];
    if (c.readIndex == c.outputCount) {
      c.readIndex = c.outputCount = 0;
      m_status.fetch_and(static_cast<unsigned char>(~STATUS_REPLY));
    }
    return b;
  };
  const unsigned char first = pop();
  buffer[0] = static_cast<char>(first);
  if (first == '>') {
    n = 1;
    while (n < capacity) {
      const unsigned char b = pop();
      buffer[n++] = static_cast<char>(b);
      if (b == '<') break;
    }
  }
  *length = n;
  buffer[n] = 0;
  return VEXA_TRACED(1);
}

int CSimulMod::WaitForAvailable(unsigned slot) {
  VEXA_TRACE_SIM(WaitForAvailable, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WaitForAvailable(slot, 250));
  return VEXA_TRACED(1);
}

int CSimulMod::WriteBytesToModule(unsigned slot, const char* data, unsigned length) {
  VEXA_TRACE_SIM(WriteBytesToModule, slot, TraceBytes(data, length));
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WriteBytesToModule(slot, data, length));
  if (!data || length == 0) return VEXA_TRACED(0);
  for (unsigned i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    PushFifoIn(b);
    if (b == '<' && !CutAndExecute(slot)) return VEXA_TRACED(0);
  }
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
  std::lock_guard<std::mutex> guard(m_channel->lock);
  return VEXA_TRACED(m_channel->readIndex == m_channel->outputCount ? 1 : 0);
}

void CSimulMod::CleanFifo(unsigned slot) {
  VEXA_TRACE_SIM(CleanFifo, slot);
  if (IsReallyDetected(slot)) return CBaseMod::CleanFifo(slot);
  std::lock_guard<std::mutex> guard(m_channel->lock);
  m_channel->readIndex = m_channel->outputCount = 0;
}

// ---- BC buffer ----

unsigned short CSimulMod::ReadBC(unsigned slot, unsigned short count, char* buffer) {
  VEXA_TRACE_SIM(ReadBC, slot, count, TraceCounted(buffer));
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::ReadBC(slot, count, buffer));
  Channel& c = *m_channel;
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.bc) return VEXA_TRACED(0);
  const unsigned n = std::min<unsigned>(count, c.bcCount);
  if (n && !buffer) return VEXA_TRACED(0);
  if (n) {
    std::memcpy(buffer, c.bc.get(), n);
    std::memmove(c.bc.get(), c.bc.get() + n, c.bcCount - n);
  }
  c.bcCount -= n;
  return VEXA_TRACED(static_cast<unsigned short>(n));
}

unsigned short CSimulMod::NbBytesBC(unsigned slot) {
  VEXA_TRACE_SIM(NbBytesBC, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::NbBytesBC(slot));
  std::lock_guard<std::mutex> guard(m_channel->lock);
  return VEXA_TRACED(static_cast<unsigned short>(m_channel->bcCount));
}

int CSimulMod::CleanBC(unsigned slot) {
  VEXA_TRACE_SIM(CleanBC, slot);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::CleanBC(slot));
  std::lock_guard<std::mutex> guard(m_channel->lock);
  m_channel->bcCount = 0;
  return VEXA_TRACED(1);
}

// ---- Registers ----

int CSimulMod::ReadIO(unsigned slot, unsigned short reg, unsigned char* value) {
  VEXA_TRACE_SIM(ReadIO, slot, reg, TraceOut(value));
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::ReadIO(slot, reg, value));
  if (!value) return VEXA_TRACED(0);
  switch (reg) {
    case 0: *value = 0xFF; break;
    case 1: *value = 0xFC; break;
    case 2: *value = m_status.load(); break;
    case 3: *value = 0x10; break;
    case 4: *value = PopFifoOut(); break;
    case 5:
    case 6: {
      std::lock_guard<std::mutex> guard(m_channel->lock);
      *value = m_channel->spare[reg - 5];
      break;
    }
    default: *value = 0; break;
  }
  return VEXA_TRACED(1);
}

int CSimulMod::WriteIO(unsigned slot, unsigned short reg, unsigned char value) {
  VEXA_TRACE_SIM(WriteIO, slot, reg, value);
  if (IsReallyDetected(slot)) return VEXA_TRACED(CBaseMod::WriteIO(slot, reg, value));
  if (reg == 4) {
    if (m_inputBlocked.load()) return VEXA_TRACED(1);
    PushFifoIn(value);
    if (value == '<' && !CutAndExecute(slot)) return VEXA_TRACED(0);
    return VEXA_TRACED(1);
  }
  if (reg == 5 && value == 2) m_inputBlocked = 0;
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
  if (!IsValidSequenceTable(table, entry)) return VEXA_TRACED(0);
  return VEXA_TRACED(SimulateAPIExecSequence(slot, entry, table, data, writeData));
}

int CSimulMod::SimulateAPIExecSequence(unsigned slot, unsigned short entry,
                                       const std::uint32_t* table, char* output,
                                       const char* writeData) {
  const std::uint32_t words = table[0] >> 16;
  const unsigned char* wd = reinterpret_cast<const unsigned char*>(writeData);
  auto read = [&](unsigned short reg, unsigned char* b) { return ReadIO(slot, reg, b) != 0; };
  auto write = [&](unsigned short reg, unsigned char b) { return WriteIO(slot, reg, b) != 0; };
  // The table's last word carries the end mark, so the walk stops inside it.
  for (std::uint32_t i = table[entry]; i < words; ++i) {
    const std::uint32_t w = table[i];
    const auto reg = static_cast<unsigned short>(w & 0xFFFF);
    if (w & SEQ_SKIP) {
    } else if (w & SEQ_COUNT16) {
      unsigned char hi = 0, lo = 0;
      if (!read(reg, &hi) || !read(reg, &lo)) return 0;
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
      const unsigned n = wd[0] | (static_cast<unsigned>(wd[1]) << 8);
      wd += 2;
      if (n == 0) return 0;
      for (unsigned k = 0; k < n; ++k)
        if (!write(reg, *wd++)) return 0;
    } else if (w & SEQ_WRITE_IMMEDIATE) {
      if (!write(reg, static_cast<unsigned char>(w >> 24))) return 0;
    } else {
      if (!output) return 0;
      unsigned char b = 0;
      if (!read(reg, &b)) return 0;
      if (w & SEQ_STORE) *output++ = static_cast<char>(b);
    }
    if (w & SEQ_END) return 1;
  }
  return 0;
}
