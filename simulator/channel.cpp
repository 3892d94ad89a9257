/*
 * Holds the bytes travelling through one simulated channel. Written bytes gather in the input FIFO
 * until a "<" cuts out the newest frame, replies wait in the output FIFO, and streamed packets
 * wait in a separate BC buffer that exists only after NewBC. In echo mode, written bytes go
 * straight to the output instead. One mutex guards all three stores; it is not recursive, so the
 * methods ending in Locked expect the caller to hold it and must not call the public ones.
 */
#include "simulator/channel.h"

#include <algorithm>
#include <cstring>

namespace vexa6::simulator {

// scoped_lock takes both mutexes without risk of deadlock, even if two threads copy in opposite
// directions. other must be a different channel, since one mutex cannot be locked twice.
void CChannel::CopyFrom(const CChannel& other) {
  std::scoped_lock guard(m_lock, other.m_lock);
  std::memcpy(m_input, other.m_input, sizeof m_input);
  m_inputCount = other.m_inputCount;
  m_output = other.m_output;
  m_readIndex = other.m_readIndex;
  m_outputCount = other.m_outputCount;
  // The copy gets a buffer of its own, so the channels share no memory; a missing buffer stays
  // missing.
  if (other.m_bc) {
    m_bc = std::make_unique<unsigned char[]>(BC_SIZE);
    std::memcpy(m_bc.get(), other.m_bc.get(), BC_SIZE);
  } else {
    m_bc.reset();
  }
  m_bcCount = other.m_bcCount;
  m_spare[0] = other.m_spare[0];
  m_spare[1] = other.m_spare[1];
  m_status = other.m_status.load();
  m_echoMode = other.m_echoMode.load();
  m_inputBlocked = other.m_inputBlocked.load();
}

// ---- Output FIFO ----

unsigned CChannel::TakeLocked(unsigned char* dest, unsigned max) {
  // With 10 bytes stored, 4 of them read and max 20, n is 6.
  const unsigned n = std::min(max, m_outputCount - m_readIndex);
  if (n == 0) return 0;
  std::memcpy(dest, m_output.data() + m_readIndex, n);
  m_readIndex += n;
  // The indexes return to 0 only when the last byte is taken. Until then, bytes already read still
  // count towards OUTPUT_LIMIT.
  if (m_readIndex == m_outputCount) {
    m_readIndex = m_outputCount = 0;
    ClearStatusBits(STATUS_REPLY);
  }
  return n;
}

// An empty FIFO gives 0xFF, which a stored 0xFF byte looks like too; IsOutputEmpty tells them
// apart.
unsigned char CChannel::PopOut() {
  std::lock_guard<std::mutex> guard(m_lock);
  unsigned char b = 0xFF;
  TakeLocked(&b, 1);
  return b;
}

unsigned CChannel::TakeOut(char* buffer, unsigned max) {
  std::lock_guard<std::mutex> guard(m_lock);
  return TakeLocked(reinterpret_cast<unsigned char*>(buffer), max);
}

// The lock is held for the whole frame, so no other reader can take bytes out of its middle.
// capacity must be at least 1, as buffer[0] is always written. From "X>A<" the first call consumes
// the X and returns 0, and the next returns 3. A frame without its "<" is filled up with 0xFF:
// ">A" with capacity 5 returns 5.
unsigned CChannel::TakeFrameOut(char* buffer, unsigned capacity) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto pop = [this] {
    unsigned char b = 0xFF;
    TakeLocked(&b, 1);
    return b;
  };
  const unsigned char first = pop();
  buffer[0] = static_cast<char>(first);
  if (first != '>') return 0;
  unsigned n = 1;
  while (n < capacity) {
    const unsigned char b = pop();
    buffer[n++] = static_cast<char>(b);
    if (b == '<') break;
  }
  return n;
}

void CChannel::PushOutLocked(unsigned char byte) {
  if (m_outputCount >= OUTPUT_LIMIT) return;
  m_output[m_outputCount++] = byte;
  SetStatusBits(STATUS_REPLY);
}

void CChannel::PushOut(unsigned char byte) {
  std::lock_guard<std::mutex> guard(m_lock);
  PushOutLocked(byte);
}

void CChannel::PushOut(const void* bytes, unsigned count) {
  if (count && !bytes) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // Bytes past the limit are dropped one by one, as PushOut drops them.
  const unsigned room = m_outputCount < OUTPUT_LIMIT ? OUTPUT_LIMIT - m_outputCount : 0;
  const unsigned n = std::min(count, room);
  if (n == 0) return;
  std::memcpy(m_output.data() + m_outputCount, bytes, n);
  m_outputCount += n;
  SetStatusBits(STATUS_REPLY);
}

// All or nothing, unlike PushOut: with room for 3 bytes, a block of 5 is refused here, while
// PushOut stores its first 3. The sum is made in 64 bits so that a huge count cannot wrap past the
// test.
void CChannel::InsertOut(const void* bytes, unsigned count) {
  if (count && !bytes) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (static_cast<std::uint64_t>(count) + m_outputCount > OUTPUT_LIMIT) return;
  if (count) std::memcpy(m_output.data() + m_outputCount, bytes, count);
  m_outputCount += count;
  SetStatusBits(STATUS_REPLY);
}

unsigned CChannel::OutputCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_outputCount - m_readIndex;
}

bool CChannel::IsOutputEmpty() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_readIndex == m_outputCount;
}

void CChannel::CleanOut() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_readIndex = m_outputCount = 0;
}

// ---- Input FIFO ----

void CChannel::PushInLocked(unsigned char byte) {
  // A zero byte ends echo mode and is itself stored nowhere; the bytes after it go to the input
  // FIFO again.
  if (m_echoMode.load()) {
    if (byte) PushOutLocked(byte);
    else m_echoMode = 0;
    return;
  }
  // A full FIFO drops the byte; the next "<" still cuts what is held, so the
  // channel recovers.
  if (m_inputCount < INPUT_SIZE) m_input[m_inputCount++] = byte;
}

void CChannel::PushIn(unsigned char byte) {
  std::lock_guard<std::mutex> guard(m_lock);
  PushInLocked(byte);
}

// Returns NONE, leaving frame and length untouched, until a "<" arrives. frame must have room for
// FRAME_AREA bytes and gets no terminating zero.
CChannel::Cut CChannel::Write(unsigned char byte, char* frame, unsigned* length) {
  std::lock_guard<std::mutex> guard(m_lock);
  PushInLocked(byte);
  // In echo mode the "<" itself went out, but what the input FIFO held from
  // before is cut all the same.
  if (byte != '<' || m_inputCount == 0) return Cut::NONE;
  // Searches back for the nearest ">". With ">AB>CD<" held, start goes from 7 to 4 and then to 3:
  // the frame is ">CD<", 4 bytes long, and ">AB" stays. Without any ">" everything held is the
  // frame.
  unsigned start = m_inputCount;
  while (start > 0 && m_input[start - 1] != '>') --start;
  if (start > 0) --start;  // the frame begins at the ">" itself
  *length = m_inputCount - start;
  // The bytes are removed before the length test, so a frame that is too long leaves the FIFO as
  // well.
  m_inputCount = start;
  // A frame longer than the work area cannot be a command of any module.
  if (*length > FRAME_AREA) return Cut::TOO_LONG;
  std::memcpy(frame, m_input + start, *length);
  return Cut::FRAME;
}

unsigned CChannel::InputCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_inputCount;
}

void CChannel::ClearFifos() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_inputCount = 0;
  m_readIndex = 0;
  m_outputCount = 0;
}

// ---- BC buffer ----

void CChannel::NewBC() {
  // Allocating before taking the lock keeps other threads from waiting for it. Unread data of an
  // earlier buffer is lost.
  auto fresh = std::make_unique<unsigned char[]>(BC_SIZE);
  std::lock_guard<std::mutex> guard(m_lock);
  m_bc = std::move(fresh);
  m_bcCount = 0;
}

void CChannel::AppendBC(const void* bytes, unsigned count) {
  // Only the low 16 bits count: 0x10005 means 5 bytes.
  const unsigned n = count & 0xFFFF;
  if (n && !bytes) return;
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bc) return;
  // A packet that does not fit whole is dropped whole: a reader never sees a
  // torn packet.
  if (m_bcCount + n > BC_SIZE) return;
  if (n) std::memcpy(m_bc.get() + m_bcCount, bytes, n);
  m_bcCount += n;
}

unsigned short CChannel::ReadBC(unsigned short count, char* buffer) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_bc) return 0;
  const unsigned n = std::min<unsigned>(count, m_bcCount);
  // A null buffer takes nothing, and the data stays for a later call.
  if (n && !buffer) return 0;
  if (n) {
    std::memcpy(buffer, m_bc.get(), n);
    // What is left moves to the front, so unread data always starts at offset 0: after 4 of 10
    // bytes are read, the other 6 move down. The ranges can overlap, hence memmove.
    std::memmove(m_bc.get(), m_bc.get() + n, m_bcCount - n);
  }
  m_bcCount -= n;
  return static_cast<unsigned short>(n);
}

unsigned short CChannel::BCCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<unsigned short>(m_bcCount);
}

void CChannel::CleanBC() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bcCount = 0;
}

// index must be 0 or 1, the two entries CopyFrom carries over.
unsigned char CChannel::Spare(unsigned index) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_spare[index];
}

}  // namespace vexa6::simulator
