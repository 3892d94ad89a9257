// The faults of the simulated slots as the library applies them: the parsed
// fault text, and one table per process with what each slot's faults have
// consumed (the drop count, the corrupt generator) and the replies that a
// delay holds back.
//
// A slot's text is read from the settings store at the application's calls
// on the slot and handed to Follow; the polling thread only looks at the
// table, so an idle pass still touches no settings. With no fault anywhere a
// call pays one settings read of an unchanged value and one atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <vexa6/types.h>

#include "platform/post_diversion.h"

class CSimulMod;

namespace vexa6::simulator {

class CChannel;

// What a fault text asks for.
struct FaultSet {
  bool refuse = false;
  bool silence = false;
  bool unplug = false;
  bool fifoFull = false;
  bool delay = false;
  std::uint32_t delayMs = 0;
  bool drop = false;
  std::uint32_t dropCount = 0;
  bool corrupt = false;
  double probability = 0;
  std::uint32_t seed = 0;

  bool TouchesReplies() const { return delay || drop || corrupt || fifoFull; }
};

// Parses a fault text (see vexa6/faults.h); false with the reason in *error
// (may be null).
bool ParseFaultText(std::string_view text, FaultSet* faults, std::string* error);

// "FAULT" + the slot in three digits.
std::string FaultValueName(unsigned slot);

// One piece of a reply as the interpreter made it: appended byte by byte
// (each dropped at the limit) or as one whole piece.
struct ReplyPiece {
  std::vector<unsigned char> bytes;
  bool whole = false;
};

// A posted message held back with the reply.
struct HeldMessage {
  HWND window;
  std::uint32_t message;
  WPARAM wParam;
  LPARAM lParam;
};

// What one command made, taken aside while its slot has a fault on replies.
struct CapturedReply {
  std::vector<ReplyPiece> pieces;
  std::vector<HeldMessage> messages;
  bool Empty() const { return pieces.empty() && messages.empty(); }
};

// The capture of the calling thread, when one is open: the reply services of
// CSimulMod and PostMessage put what they make here instead.
CapturedReply* CurrentCapture();

// Opens a capture on this thread for its lifetime.
class CReplyCapture {
 public:
  CReplyCapture();
  ~CReplyCapture();
  CReplyCapture(const CReplyCapture&) = delete;
  CReplyCapture& operator=(const CReplyCapture&) = delete;
  CapturedReply& Reply() { return m_reply; }

 private:
  CapturedReply m_reply;
  CapturedReply* m_previous;
  platform::PostDiversion m_diversion;
  platform::PostDiversion* m_previousDiversion;
};

class CFaultTable {
 public:
  static CFaultTable& Get();

  // Takes the slot's text as just read from the settings store. A text that
  // differs from the last one seen replaces the slot's faults and starts its
  // drop count and generator again; a bad text is ignored (no fault) and
  // traced once.
  void Follow(unsigned slot, const std::string& text);

  bool HasFaults(unsigned slot) const { return Bit(m_active, slot); }
  bool IsUnplugged(unsigned slot) const { return Bit(m_unplugged, slot); }
  bool IsSilenced(unsigned slot) const { return Bit(m_silenced, slot); }
  // The slots that are unplugged, as a bitmap.
  std::uint32_t Unplugged() const { return m_unplugged.load(std::memory_order_relaxed); }
  // Whether the slot has faults on replies (taken aside by a capture).
  bool TouchesReplies(unsigned slot) const { return Bit(m_replies, slot); }
  bool IsFifoFull(unsigned slot) const { return Bit(m_fifoFull, slot); }
  bool IsRefusing(unsigned slot) const { return Bit(m_refusing, slot); }

  // Applies the slot's faults to what a command made, then hands it to the
  // channel and posts its messages, at once or after the delay.
  void Deliver(unsigned slot, CSimulMod* owner, CChannel* channel, CapturedReply&& reply);

  // Forgets the replies held back for this simulator (it is going away).
  void Forget(const CSimulMod* owner);

 private:
  CFaultTable() = default;
  static bool Bit(const std::atomic<std::uint32_t>& mask, unsigned slot) {
    return slot < 32 && (mask.load(std::memory_order_relaxed) >> slot) & 1u;
  }
  struct Impl;
  Impl& State();

  std::atomic<std::uint32_t> m_active{0};
  std::atomic<std::uint32_t> m_unplugged{0};
  std::atomic<std::uint32_t> m_silenced{0};
  std::atomic<std::uint32_t> m_replies{0};
  std::atomic<std::uint32_t> m_fifoFull{0};
  std::atomic<std::uint32_t> m_refusing{0};
  // Slots whose last text seen was not empty (valid or not).
  std::atomic<std::uint32_t> m_seen{0};
};

// Hands a captured reply to the channel and posts its messages.
void PutReply(CChannel* channel, const CapturedReply& reply);

}  // namespace vexa6::simulator
