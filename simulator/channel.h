// The simulated command channel of one simulator: the input FIFO and the
// cutting of frames out of it, the output FIFO of replies, the status byte,
// echo mode, input blocked and the BC buffer of unsolicited data.
//
// Callers and the polling thread use a channel at once: the buffers are
// kept under the channel's own lock, the status byte and the two modes are
// atomic so that the polling thread and ReadIO read them without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vexa6::simulator {

class CChannel {
 public:
  static constexpr unsigned INPUT_SIZE = 101;
  static constexpr unsigned OUTPUT_SIZE = 65535;
  // Writes stop this far short of the end: the count only falls back when
  // the FIFO is read empty.
  static constexpr unsigned OUTPUT_LIMIT = 65533;
  static constexpr unsigned BC_SIZE = 65535;
  // The longest frame cut from the input FIFO.
  static constexpr unsigned FRAME_AREA = 64;

  static constexpr unsigned char STATUS_REPLY = 0x01;
  static constexpr unsigned char STATUS_FRAME = 0x80;
  static constexpr unsigned char STATUS_EVENTS = 0x7C;

  // What writing a byte to the input FIFO left to do.
  enum class Cut {
    NONE,      // no frame to execute: the write goes on
    TOO_LONG,  // a frame was cut that no module could take: the write fails
    FRAME,     // a frame was cut into the caller's area and waits to execute
  };

  CChannel() : m_output(OUTPUT_SIZE) {}
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;

  // Takes over other's content, modes and status byte; the BC buffer is
  // copied, never shared.
  void CopyFrom(const CChannel& other);

  // ---- Output FIFO ----

  // The next reply byte; 0xFF when none waits.
  unsigned char PopOut();
  // Takes up to max reply bytes into buffer; the number taken.
  unsigned TakeOut(char* buffer, unsigned max);
  // Takes one reply frame: a first byte other than ">" is taken alone and
  // gives 0; else bytes up to and with "<", at most capacity of them, the
  // bytes past an emptied FIFO reading 0xFF. The frame is taken under one
  // hold, so bytes appended meanwhile land after it.
  unsigned TakeFrameOut(char* buffer, unsigned capacity);
  // Appends a byte; dropped at the limit. Sets the reply bit.
  void PushOut(unsigned char byte);
  // PushOut of each of count bytes in turn, in one hold of the lock.
  void PushOut(const void* bytes, unsigned count);
  // Appends count bytes as one piece, or nothing if they pass the limit.
  void InsertOut(const void* bytes, unsigned count);
  // Reply bytes waiting.
  unsigned OutputCount() const;
  bool IsOutputEmpty() const;
  // Discards the reply bytes; the status byte stays.
  void CleanOut();

  // ---- Input FIFO ----

  // A byte written to the module: echoed in echo mode (a 0 ends echo mode),
  // else appended to the input FIFO (dropped when it is full).
  void PushIn(unsigned char byte);
  // PushIn, and when the byte is a "<", the frame it closes cut out of the
  // input FIFO into frame (FRAME_AREA bytes) with its length.
  Cut Write(unsigned char byte, char* frame, unsigned* length);
  // Bytes written but not cut as a frame.
  unsigned InputCount() const;
  // Empties both FIFOs, as a change of interpreter does; the status byte,
  // the modes and the BC buffer stay.
  void ClearFifos();

  // ---- BC buffer ----

  // A new, empty BC buffer.
  void NewBC();
  // Appends the low 16 bits of count bytes whole, or drops them whole when
  // they do not fit; nothing without a BC buffer.
  void AppendBC(const void* bytes, unsigned count);
  // Takes up to count bytes, oldest first; 0 without a BC buffer, or for a
  // null buffer when there is something to take.
  unsigned short ReadBC(unsigned short count, char* buffer);
  unsigned short BCCount() const;
  void CleanBC();

  // ---- Status byte, modes, spare registers ----

  unsigned char Status() const { return m_status.load(); }
  void SetStatusBits(unsigned char mask) { m_status.fetch_or(mask); }
  void ClearStatusBits(unsigned char mask) {
    m_status.fetch_and(static_cast<unsigned char>(~mask));
  }
  // Bit 7 flips at every frame handed to the interpreter.
  void FlipFrameBit() { m_status.fetch_xor(STATUS_FRAME); }

  void SetEchoMode(int on) { m_echoMode = on; }
  void SetInputBlocked(int blocked) { m_inputBlocked = blocked; }
  bool IsInputBlocked() const { return m_inputBlocked.load() != 0; }

  // Register 5 (index 0) or 6 (index 1).
  unsigned char Spare(unsigned index) const;

 private:
  // The one way reply bytes leave the FIFO: up to max of them into dest,
  // and a FIFO read empty starts again at 0 with the reply bit cleared.
  unsigned TakeLocked(unsigned char* dest, unsigned max);
  void PushInLocked(unsigned char byte);
  void PushOutLocked(unsigned char byte);

  mutable std::mutex m_lock;
  std::unique_ptr<unsigned char[]> m_bc;
  unsigned m_bcCount = 0;  // at most BC_SIZE, so it fits the 16 bits callers see
  unsigned char m_input[INPUT_SIZE] = {};
  unsigned m_inputCount = 0;
  std::vector<unsigned char> m_output;
  unsigned m_readIndex = 0;
  unsigned m_outputCount = 0;
  unsigned char m_spare[2] = {0, 0};
  std::atomic<unsigned char> m_status{0};
  std::atomic<int> m_echoMode{0};
  std::atomic<int> m_inputBlocked{0};
};

}  // namespace vexa6::simulator
