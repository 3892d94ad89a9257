// A driver that answers from a recording of driver exchanges.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <vexa6/clock.h>
#include <vexa6/driver.h>

#include "platform/driver_record.h"
#include "platform/driver_requests.h"

namespace {

using vexa6::record::RecordedExchange;

// Answers driver requests from a recording. Open parses the text into exchanges and sorts their
// indices into streams, one per thread or one per code and slot, as the match given at
// construction says. Exchange finds the caller's stream and compares the request with the next
// recorded one. When they agree it steps the stream on and hands out the recorded answer;
// otherwise it notes a divergence and returns 0. One lock in State guards what the calls share,
// and is let go while an answer waits for simulated time.
constexpr std::size_t MAX_DIVERGENCES = 1000;
// Bytes of data shown in a divergence; the rest is only counted.
constexpr std::size_t SHOWN_BYTES = 32;

// A queue answered in file order. next counts the items already answered and never passes
// items.size(), which the subtraction in Remaining relies on.
struct Stream {
  std::vector<std::size_t> items;  // indices into the exchanges
  std::size_t next = 0;
};

std::string Hex(const std::string& bytes) {
  std::string out = "#";
  char b[4];
  for (std::size_t i = 0; i < bytes.size() && i < SHOWN_BYTES; ++i) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(bytes[i]));
    out += b;
  }
  // Of 40 bytes the first 32 are shown, then "... (40 bytes)", which is the full count and not the
  // rest.
  if (bytes.size() > SHOWN_BYTES) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// "GetModuleID(slot 3)": the request with its named words, an address word
// as "buffer" or "data" and the data bytes.
std::string Describe(std::uint32_t code, const std::uint32_t* words, bool hasBuffer, bool hasData,
                     const std::string& data) {
  const vexa6::driver::RequestInfo* info = vexa6::driver::FindRequest(code);
  std::string out = info ? info->name : "request " + std::to_string(code);
  out += '(';
  bool first = true;
  auto add = [&](const std::string& part) {
    out += (first ? "" : ", ") + part;
    first = false;
  };
  for (unsigned i = 0; i < 6; ++i) {
    // These words hold addresses of the caller, which differ from run to run, so what they point
    // to is shown instead.
    if ((i == 4 && hasBuffer) || (i == 5 && hasData)) {
      add(i == 4 ? "a buffer" : "data " + Hex(data));
      continue;
    }
    char scratch[32];
    // A word without a name is shown by its index, and only when it is not zero: an unknown code 7
    // with word 1 set to 5 gives "request 7(word 1 5)".
    const char* name = info ? vexa6::driver::WordName(info->sent, i, scratch, sizeof scratch) : "";
    if (*name) add(std::string(name) + " " + std::to_string(words[i]));
    else if (words[i] != 0) add("word " + std::to_string(i) + " " + std::to_string(words[i]));
  }
  return out + ')';
}

// The recorded answer to the caller: result, words and buffer bytes.
int Answer(std::uint32_t code, vexa6_ioctl_arg& arg, const RecordedExchange& e) {
  const bool hasBuffer = arg.buffer != 0, hasData = arg.data != 0;
  // The buffer is filled before the loop below overwrites the words, since the room is worked out
  // from the words as they were sent.
  if (hasBuffer && !e.buffer.empty()) {
    // Never more than the request gives room for, whatever the file says.
    const std::uint64_t room = vexa6::driver::BufferBytes(code, arg.regs, e.answer);
    std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(arg.buffer)), e.buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(room, e.buffer.size())));
  }
  for (unsigned i = 0; i < 6; ++i) {
    const bool address = (i == 4 && hasBuffer) || (i == 5 && hasData);
    // An address word answered as it was sent stays the caller's own.
    if (!(address && e.answer[i] == e.sent[i])) arg.regs[i] = e.answer[i];
  }
  return e.ok ? 1 : 0;
}

}  // namespace

struct CReplayDriver::State {
  std::string path;
  Match match;
  // Guards the fields below; path and match are set by the constructor and only read after that.
  mutable std::mutex lock;
  bool open = false;
  bool report = true;
  bool started = false;
  std::uint32_t startTick = 0;  // the library's clock at the first exchange
  std::string error;
  std::vector<RecordedExchange> exchanges;
  std::vector<std::size_t> lines;  // line number of each exchange
  std::map<std::uint64_t, Stream> streams;
  std::vector<Divergence> divergences;
  std::set<std::string> reported;
  vexa6::record::CThreadNumbers threads;

  // Load calls this with recorded values and Exchange with live ones, and both must arrive at the
  // same key. Code 5 on slot 3 gives 0x0000000500000003; a request without a slot has UINT32_MAX
  // in the low half.
  std::uint64_t Key(std::uint32_t code, unsigned thread, const std::uint32_t* sent) const {
    if (match == Match::IN_ORDER_PER_THREAD) return thread;
    const vexa6::driver::RequestInfo* info = vexa6::driver::FindRequest(code);
    const std::uint32_t slot = info && vexa6::driver::IsSlotRequest(*info) ? sent[0] : UINT32_MAX;
    return (std::uint64_t{code} << 32) | slot;
  }

  // Returns whether the text can be replayed. A bad line ends the reading with error set, and Open
  // then drops what was gathered so far.
  bool Load(const std::string& text) {
    std::size_t number = 0;
    bool opened = false;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      ++number;
      const std::string_view line(text.data() + start,
                                  (end == std::string::npos ? text.size() : end) - start);
      const std::string where = path + ": line " + std::to_string(number) + ": ";
      if (end == std::string::npos) {
        // What a process stopped in the middle of a write leaves behind.
        error = where + "cut short (no newline); left out";
        // A cut-off last line does not spoil the lines before it: after an opening line Open still
        // succeeds, while Error tells of the missing tail.
        return opened;
      }
      start = end + 1;
      std::string why;
      if (!line.empty() && line[0] == '#') {
        if (!vexa6::record::ParseRecordOpening(line, &why)) {
          error = where + why;
          return false;
        }
        // Later opening lines are accepted too, so recordings appended to one file are read as
        // one.
        opened = true;
        continue;
      }
      if (!opened) {
        error = where + "not a recording of driver exchanges (it begins with a '" +
                std::string(vexa6::record::RECORD_MAGIC) + "' line)";
        return false;
      }
      RecordedExchange e;
      if (!vexa6::record::ParseExchange(line, &e, &why)) {
        error = where + why;
        return false;
      }
      // The index is taken before the push_back below, so it is the place this exchange is about
      // to get.
      streams[Key(e.code, e.thread, e.sent)].items.push_back(exchanges.size());
      exchanges.push_back(std::move(e));
      lines.push_back(number);
    }
    if (!opened) error = path + ": empty, not a recording of driver exchanges";
    return opened;
  }

  // The caller holds the lock. A line of 0 means there was no recorded exchange to compare with.
  void Diverge(unsigned thread, std::uint32_t code, std::size_t line, std::string text) {
    Divergence d;
    d.thread = vexa6::record::ThreadName(thread);
    d.code = code;
    d.line = line;
    d.text = "replay of " + path + ": thread " + d.thread + " " + text;
    // report is tested first, so a divergence met while reporting is off does not use up the
    // thread's one message.
    if (report && reported.insert(d.thread).second)
      std::fprintf(stderr, "vexa6: %s (further divergences of this thread are not shown)\n",
                   d.text.c_str());
    if (divergences.size() < MAX_DIVERGENCES) divergences.push_back(std::move(d));
  }
};

CReplayDriver::CReplayDriver(std::string path, Match match) : m_state(std::make_unique<State>()) {
  m_state->path = std::move(path);
  m_state->match = match;
}

// Defined here because State is complete only in this file, and destroying the unique_ptr needs
// the complete type.
CReplayDriver::~CReplayDriver() = default;

bool CReplayDriver::Open() {
  State& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  // Opening what is already open keeps the place reached in each stream.
  if (s.open) return true;
  std::ifstream in(s.path, std::ios::binary);
  if (!in) {
    s.error = "cannot read the recording '" + s.path + "': " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Reading the file again starts the streams from their first exchange; divergences noted earlier
  // are kept.
  s.error.clear();
  s.exchanges.clear();
  s.lines.clear();
  s.streams.clear();
  if (!s.Load(text.str())) {
    s.exchanges.clear();
    s.lines.clear();
    s.streams.clear();
    return false;
  }
  s.open = true;
  return true;
}

bool CReplayDriver::Close() {
  // Clears just the flag, so Remaining and Divergences can still be asked afterwards; the next
  // Open reads the file anew.
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->open = false;
  return true;
}

int CReplayDriver::Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) {
  State& s = *m_state;
  std::unique_lock<std::mutex> guard(s.lock);
  const std::uint32_t tick = VexaGetTickCount();
  if (!s.started) {
    // The recording's times count from its first exchange; so do the replay's.
    s.started = true;
    s.startTick = tick;
  }
  const unsigned thread = s.threads.Current();
  const bool hasBuffer = arg.buffer != 0, hasData = arg.data != 0;
  const void* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(arg.data));
  std::string bytes;
  if (data)
    bytes.assign(static_cast<const char*>(data), vexa6::driver::DataBytes(code, arg.regs, data));
  auto came = [&] { return Describe(code, arg.regs, hasBuffer, hasData, bytes); };

  auto it = s.streams.find(s.Key(code, thread, arg.regs));
  // Either no exchange was recorded under this key or they are used up. The caller's arg stays as
  // it came.
  if (it == s.streams.end() || it->second.next >= it->second.items.size()) {
    s.Diverge(thread, code, 0,
              "sent " + came() + " where the recording has no more exchanges" +
                  (s.match == Match::IN_ORDER_PER_THREAD ? " for it" : " of that code and slot"));
    return 0;
  }
  const std::size_t index = it->second.items[it->second.next];
  const RecordedExchange& e = s.exchanges[index];
  // Of a buffer only its presence is compared, of data also the bytes. The loop below skips the
  // address words, which would not match in another run.
  bool same = e.code == code && e.hasBuffer == hasBuffer && e.hasData == hasData && e.data == bytes;
  for (unsigned i = 0; i < 6 && same; ++i)
    if (!((i == 4 && hasBuffer) || (i == 5 && hasData))) same = e.sent[i] == arg.regs[i];
  if (!same) {
    s.Diverge(thread, code, s.lines[index],
              "sent " + came() + " where line " + std::to_string(s.lines[index]) +
                  " of the recording has " +
                  Describe(e.code, e.sent, e.hasBuffer, e.hasData, e.data));
    // next is not moved, so the same recorded exchange is held against the stream's following
    // request.
    return 0;
  }
  // Moved on before any wait and under the lock, so another thread using this stream meanwhile
  // gets the exchange after this one.
  ++it->second.next;
  // With ticks 100 and took 20 the answer is due at 120; a request made at 90 sleeps for 30.
  const std::uint64_t due = e.ticks + e.took;
  // Unsigned subtraction keeps this right when the tick count wraps: a start of 0xFFFFFFF0 and a
  // tick of 0x10 give 0x20.
  const std::uint32_t now = tick - s.startTick;
  if (due > now) {
    if (auto clock = std::dynamic_pointer_cast<CTestClock>(GetClock());
        clock && clock->IsStepped()) {
      // What came before this answer in the recorded run comes before it
      // again: a copy, as an Open may read the recording again meanwhile.
      const RecordedExchange held = e;
      // Other threads must be able to make their exchanges while this one sleeps.
      guard.unlock();
      clock->Sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(due - now, UINT32_MAX)));
      return Answer(code, arg, held);
    }
  }
  // Without a stepped clock, or once the answer is due, there is no wait. The reference e is still
  // valid here because the lock was held throughout.
  return Answer(code, arg, e);
}

std::string CReplayDriver::Error() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->error;
}

std::vector<CReplayDriver::Divergence> CReplayDriver::Divergences() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->divergences;
}

std::size_t CReplayDriver::Remaining() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  std::size_t left = 0;
  for (const auto& [key, stream] : m_state->streams) left += stream.items.size() - stream.next;
  return left;
}

void CReplayDriver::SetReporting(bool on) {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->report = on;
}
