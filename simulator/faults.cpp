// Fault texts, the process's table of slot faults, and the thread that hands
// over the replies a delay holds back.

#include "simulator/faults.h"

#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <vexa6/clock.h>
#include <vexa6/faults.h>
#include <vexa6/messages.h>

#include "platform/pacer.h"
#include "platform/post_diversion.h"
#include "platform/settings_store.h"
#include "platform/trace.h"
#include "simulator/channel.h"
#include "simulator/simulator_keys.h"

namespace vexa6::simulator {

namespace {

constexpr std::uint32_t DELAY_MAX_MS = 3'600'000;
constexpr std::uint32_t DROP_MAX = 1'000'000'000;
constexpr std::uint64_t SEED_MAX = 0xFFFFFFFFu;
// In real time, a delivery due sooner than the one being waited for, set
// meanwhile, comes at most this late.
constexpr std::uint32_t DELIVERY_STEP_MS = 10;

constexpr const char* FAULT_LIST =
    "the faults are: delay MS, drop N, corrupt P SEED, refuse, silence, unplug, plug, fifo-full";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A word of the user's text, fit to be printed back: bytes that are not
// printable shown as \xHH, a long word cut.
std::string Quoted(std::string_view word) {
  std::string out = "'";
  std::size_t shown = 0;
  for (unsigned char c : word) {
    if (++shown > 40) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out + "'";
}

bool ParseWhole(std::string_view word, std::uint64_t max, std::uint64_t* value) {
  if (word.empty() || word.size() > 12) return false;
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// A decimal number from 0 to 1, digits with at most one point, read without
// the locale (a point whatever the user's language).
bool ParseProbability(std::string_view word, double* value) {
  if (word.empty() || word.size() > 32) return false;
  double v = 0;
  double scale = 1;
  bool point = false;
  bool digits = false;
  for (char c : word) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (point) {
        scale /= 10;
        v += (c - '0') * scale;
      } else {
        v = v * 10 + (c - '0');
      }
    } else {
      return false;
    }
  }
  if (!digits || v > 1) return false;
  *value = v;
  return true;
}

bool Fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

std::vector<std::string_view> Words(std::string_view part) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < part.size()) {
    while (i < part.size() && IsBlank(part[i])) ++i;
    const std::size_t start = i;
    while (i < part.size() && !IsBlank(part[i])) ++i;
    if (i > start) words.push_back(part.substr(start, i - start));
  }
  return words;
}

// SplitMix64: small, and the same sequence on every machine and library.
std::uint64_t NextRandom(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

thread_local CapturedReply* t_capture = nullptr;

void TakePost(void* context, HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  static_cast<CapturedReply*>(context)->messages.push_back({window, message, wParam, lParam});
}

}  // namespace

bool ParseFaultText(std::string_view text, FaultSet* faults, std::string* error) {
  FaultSet set;
  if (text.size() > SIM_FAULT_TEXT_MAX)
    return Fail(error,
                "the fault text is longer than " + std::to_string(SIM_FAULT_TEXT_MAX) + " bytes");
  bool plug = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> words = Words(text.substr(start, end - start));
    start = end + 1;
    if (words.empty()) continue;
    const std::string_view name = words[0];
    const std::size_t args = words.size() - 1;
    struct Kind {
      const char* name;
      const char* usage;
      std::size_t args;
      bool* flag;
    };
    const Kind kinds[] = {
        {"delay", "delay MS", 1, &set.delay},
        {"drop", "drop N", 1, &set.drop},
        {"corrupt", "corrupt P SEED", 2, &set.corrupt},
        {"refuse", "refuse", 0, &set.refuse},
        {"silence", "silence", 0, &set.silence},
        {"unplug", "unplug", 0, &set.unplug},
        {"plug", "plug", 0, &plug},
        {"fifo-full", "fifo-full", 0, &set.fifoFull},
    };
    const Kind* kind = nullptr;
    for (const Kind& k : kinds)
      if (name == k.name) kind = &k;
    if (!kind) return Fail(error, "unknown fault " + Quoted(name) + "; " + FAULT_LIST);
    if (args != kind->args)
      return Fail(error, std::string("'") + kind->name + "' takes " +
                             (kind->args == 0   ? std::string("no number")
                              : kind->args == 1 ? std::string("one number")
                                                : std::to_string(kind->args) + " numbers") +
                             " (" + kind->usage + "), not " + std::to_string(args));
    if (*kind->flag) return Fail(error, std::string("'") + kind->name + "' is named twice");
    *kind->flag = true;
    std::uint64_t number = 0;
    if (kind->flag == &set.delay) {
      if (!ParseWhole(words[1], DELAY_MAX_MS, &number))
        return Fail(error, "delay MS: " + Quoted(words[1]) +
                               " is not a whole number of milliseconds from 0 to " +
                               std::to_string(DELAY_MAX_MS));
      set.delayMs = static_cast<std::uint32_t>(number);
    } else if (kind->flag == &set.drop) {
      if (!ParseWhole(words[1], DROP_MAX, &number) || number == 0)
        return Fail(error, "drop N: " + Quoted(words[1]) + " is not a whole number from 1 to " +
                               std::to_string(DROP_MAX));
      set.dropCount = static_cast<std::uint32_t>(number);
    } else if (kind->flag == &set.corrupt) {
      if (!ParseProbability(words[1], &set.probability))
        return Fail(error, "corrupt P SEED: " + Quoted(words[1]) +
                               " is not a probability from 0 to 1 (such as 0.01)");
      if (!ParseWhole(words[2], SEED_MAX, &number))
        return Fail(error, "corrupt P SEED: " + Quoted(words[2]) +
                               " is not a whole number from 0 to " + std::to_string(SEED_MAX));
      set.seed = static_cast<std::uint32_t>(number);
    }
  }
  if (plug && set.unplug) return Fail(error, "'unplug' and 'plug' cannot both be set");
  if (faults) *faults = set;
  return true;
}

std::string FaultValueName(unsigned slot) { return SlotName("FAULT", slot); }

// ---- Capture ----

CapturedReply* CurrentCapture() { return t_capture; }

CReplyCapture::CReplyCapture()
    : m_previous(t_capture),
      m_diversion{&TakePost, &m_reply},
      m_previousDiversion(platform::DivertPosts(&m_diversion)) {
  t_capture = &m_reply;
}

CReplyCapture::~CReplyCapture() {
  t_capture = m_previous;
  platform::DivertPosts(m_previousDiversion);
}

void PutReply(CChannel* channel, const CapturedReply& reply) {
  for (const ReplyPiece& piece : reply.pieces) {
    if (piece.whole) {
      channel->InsertOut(piece.bytes.data(), static_cast<unsigned>(piece.bytes.size()));
    } else {
      for (unsigned char b : piece.bytes) channel->PushOut(b);
    }
  }
  for (const HeldMessage& m : reply.messages) PostMessage(m.window, m.message, m.wParam, m.lParam);
}

// ---- The table ----

struct CFaultTable::Impl {
  struct Slot {
    std::string text;
    FaultSet faults;
    std::uint32_t dropLeft = 0;
    std::uint64_t random = 0;
    std::uint32_t lastDue = 0;
    bool anyDue = false;
  };
  struct Pending {
    std::uint32_t due;
    unsigned slot;
    const CSimulMod* owner;
    CChannel* channel;
    CapturedReply reply;
  };
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable acked;
  Slot slots[SIMULATED_SLOTS];
  std::list<Pending> pending;  // in the order the commands came
  bool threadStarted = false;
  bool idle = true;  // the thread waits for a reply to hold
  // Under a stepped clock the thread is one of the clock's workers while it
  // holds replies: it takes one pass per simulated millisecond, so that an
  // Advance waits for its hand-overs, and its waits never move time.
  std::shared_ptr<platform::CPacer> pacer;
  std::shared_ptr<CTestClock> pacerClock;  // the clock it joined
  // Cuts the thread's stepped wait short; while set, the clock does not wait
  // for the thread, so Deliver waits until the thread has seen it (acked).
  std::atomic<bool> interrupt{false};
  std::uint64_t posted = 0;  // delayed replies taken by Deliver
  std::uint64_t seen = 0;    // how many of them the thread has looked at

  // Tells the thread of a reply just held back until due.
  void Hold(std::unique_lock<std::mutex>& guard);
  void Run();
};

CFaultTable& CFaultTable::Get() {
  // Never destroyed: the delivery thread may outlive the statics.
  static CFaultTable* table = new CFaultTable;
  return *table;
}

CFaultTable::Impl& CFaultTable::State() {
  static Impl* state = new Impl;
  return *state;
}

void CFaultTable::Follow(unsigned slot, const std::string& text) {
  if (slot >= SIMULATED_SLOTS) return;
  if (text.empty() && !Bit(m_seen, slot)) return;
  Impl& impl = State();
  std::lock_guard<std::mutex> guard(impl.lock);
  Impl::Slot& s = impl.slots[slot];
  if (text == s.text) return;
  s.text = text;
  FaultSet faults;
  if (!ParseFaultText(text, &faults, nullptr)) {
    VEXA_TRACE_SIM(IgnoreFault, slot, trace::TraceBytes(text.data(), text.size()));
    VEXA_TRACED(0);
    faults = FaultSet();
  }
  s.faults = faults;
  s.dropLeft = faults.drop ? faults.dropCount : 0;
  s.random = faults.seed;
  const std::uint32_t bit = 1u << slot;
  auto set = [bit](std::atomic<std::uint32_t>& mask, bool on) {
    if (on) {
      mask.fetch_or(bit);
    } else {
      mask.fetch_and(~bit);
    }
  };
  set(m_seen, !text.empty());
  set(m_active, faults.refuse || faults.silence || faults.unplug || faults.TouchesReplies());
  set(m_unplugged, faults.unplug);
  set(m_silenced, faults.silence || faults.unplug);
  set(m_replies, faults.TouchesReplies());
  set(m_fifoFull, faults.fifoFull);
  set(m_refusing, faults.refuse);
}

void CFaultTable::Deliver(unsigned slot, CSimulMod* owner, CChannel* channel,
                          CapturedReply&& reply) {
  Impl& impl = State();
  {
    std::unique_lock<std::mutex> guard(impl.lock);
    if (slot < SIMULATED_SLOTS) {
      Impl::Slot& s = impl.slots[slot];
      const FaultSet& f = s.faults;
      if (f.fifoFull) reply.pieces.clear();
      if (s.dropLeft && !reply.Empty()) {
        --s.dropLeft;
        return;
      }
      if (f.corrupt && f.probability > 0) {
        for (ReplyPiece& piece : reply.pieces)
          for (unsigned char& b : piece.bytes) {
            const double draw = static_cast<double>(NextRandom(&s.random) >> 11) * 0x1.0p-53;
            const unsigned bitIndex = static_cast<unsigned>(NextRandom(&s.random) & 7u);
            if (draw < f.probability) b = static_cast<unsigned char>(b ^ (1u << bitIndex));
          }
      }
      if (f.delay && !reply.Empty()) {
        const std::uint32_t now = VexaGetTickCount();
        std::uint32_t due = now + f.delayMs;
        // A reply never overtakes the one before it on the same slot.
        if (s.anyDue && static_cast<std::int32_t>(s.lastDue - due) > 0) due = s.lastDue;
        // No delay, and nothing held before it: handed over at once.
        if (due != now || s.anyDue) {
          s.lastDue = due;
          s.anyDue = true;
          impl.pending.push_back({due, slot, owner, channel, std::move(reply)});
          if (!impl.threadStarted) {
            impl.threadStarted = true;
            std::thread([&impl] { impl.Run(); }).detach();
          }
          impl.Hold(guard);
          return;
        }
      }
    }
  }
  PutReply(channel, reply);
}

void CFaultTable::Forget(const CSimulMod* owner) {
  Impl& impl = State();
  std::lock_guard<std::mutex> guard(impl.lock);
  const std::size_t before = impl.pending.size();
  impl.pending.remove_if([owner](const Impl::Pending& p) { return p.owner == owner; });
  // Nothing left to wait for: the thread leaves the clock now rather than at
  // a time that may never come (the test's clock goes away with its frame).
  if (impl.pending.empty() && before && impl.pacer) {
    impl.interrupt = true;
    impl.pacer->Wake();
  }
}

void CFaultTable::Impl::Hold(std::unique_lock<std::mutex>& guard) {
  const std::uint64_t mine = ++posted;
  const std::shared_ptr<CClock> installed = GetClock();
  const auto* test = dynamic_cast<const CTestClock*>(installed.get());
  const bool stepped = test && test->IsStepped();
  // Under a stepped clock the thread must be counted by the clock before the
  // command returns: else an Advance right after it could pass the reply's
  // time without it. A thread that paces already looks at every millisecond.
  bool wait = stepped && idle;
  if (pacer && (interrupt || pacerClock != installed)) {
    // It waits on a clock no longer installed, or has been told to look
    // again and not done so yet (the clock does not wait for it meanwhile).
    interrupt = true;
    pacer->Wake();
    wait = stepped;
  }
  wake.notify_one();
  if (wait) acked.wait(guard, [&] { return seen >= mine; });
}

void CFaultTable::Impl::Run() {
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    if (pending.empty() && seen == posted) {
      // Idle: no Advance waits for this thread any more.
      pacer.reset();
      pacerClock.reset();
      idle = true;
      wake.wait(guard, [this] { return !pending.empty() || seen != posted; });
    }
    idle = false;
    interrupt = false;
    const std::shared_ptr<CClock> installed = GetClock();
    auto test = std::dynamic_pointer_cast<CTestClock>(installed);
    const bool stepped = test && test->IsStepped() && !pending.empty();
    if (pacer && (!stepped || pacerClock != test)) {
      pacer.reset();
      pacerClock.reset();
    }
    bool joined = false;
    if (stepped && !pacer) {
      // Counted by the clock as done with the current millisecond: every
      // reply held is due later, so its first look is at the next one.
      pacer = std::make_shared<platform::CPacer>([this] { return interrupt.load(); });
      pacerClock = test;
      joined = true;
    }
    seen = posted;
    acked.notify_all();
    const std::shared_ptr<platform::CPacer> paced = pacer;
    if (joined) {
      guard.unlock();
      paced->BeforeFirstPass();
      guard.lock();
      continue;
    }
    // Stepped: the clock waits for this pass, so now is its millisecond.
    const std::uint32_t now = VexaGetTickCount();
    std::uint32_t wait = DELIVERY_STEP_MS;
    // Handed over under the lock, so that a simulator going away (Forget)
    // never has a reply put into its channel after it is gone; putting and
    // posting never block.
    for (auto it = pending.begin(); it != pending.end();) {
      const auto left = static_cast<std::int32_t>(it->due - now);
      if (left <= 0) {
        PutReply(it->channel, it->reply);
        if (slots[it->slot].anyDue && slots[it->slot].lastDue == it->due)
          slots[it->slot].anyDue = false;
        it = pending.erase(it);
      } else {
        if (static_cast<std::uint32_t>(left) < wait) wait = static_cast<std::uint32_t>(left);
        ++it;
      }
    }
    if (pending.empty()) continue;
    guard.unlock();
    // One pass per simulated millisecond, as the polling threads take: a
    // reply held meanwhile, due sooner than the others, is looked at in time.
    if (paced) {
      if (GetClock() == pacerClock) paced->Pace();
    } else {
      VexaSleep(wait);
    }
    guard.lock();
  }
}

}  // namespace vexa6::simulator

// ---- Public interface ----

using vexa6::platform::CSettingsKey;
using vexa6::platform::StoreResult;

bool CheckFaultText(const std::string& text, std::string* error) {
  return vexa6::simulator::ParseFaultText(text, nullptr, error);
}

bool SetSimulatedFault(unsigned slot, const std::string& text, std::string* error) {
  if (slot >= vexa6::simulator::SIMULATED_SLOTS) {
    if (error) *error = "no slot " + std::to_string(slot) + " (slots 0 to 26)";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    if (error) *error = "the fault text holds a zero byte";
    return false;
  }
  if (!CheckFaultText(text, error)) return false;
  auto key = CSettingsKey::Create(SIM_FAULTS_KEY, nullptr);
  if (!key || key->SetValue(vexa6::simulator::FaultValueName(slot), vexa6::platform::REG_SZ,
                            text.c_str(), text.size() + 1) != StoreResult::Ok) {
    if (error) *error = "the settings store cannot be written";
    return false;
  }
  return true;
}

bool ClearSimulatedFault(unsigned slot) {
  if (slot >= vexa6::simulator::SIMULATED_SLOTS) return false;
  auto key = CSettingsKey::Create(SIM_FAULTS_KEY, nullptr);
  if (!key) return false;
  // An empty text rather than no value: the simulator's read would make
  // the value again anyway.
  return key->SetValue(vexa6::simulator::FaultValueName(slot), vexa6::platform::REG_SZ, "", 1) ==
         StoreResult::Ok;
}

std::string GetSimulatedFault(unsigned slot) {
  if (slot >= vexa6::simulator::SIMULATED_SLOTS) return {};
  auto key = CSettingsKey::Open(SIM_FAULTS_KEY);
  if (!key) return {};
  std::vector<std::uint8_t> data;
  if (key->QueryValue(vexa6::simulator::FaultValueName(slot), nullptr, &data) != StoreResult::Ok)
    return {};
  std::string text(data.begin(), data.end());
  const std::size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}
