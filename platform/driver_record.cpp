// Recording of driver exchanges: the line format and the recording device.

#include "platform/driver_record.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <vexa6/clock.h>

#include "platform/driver_requests.h"
#include "platform/line_file.h"

namespace vexa6::record {

namespace {

// Turns driver exchanges into text lines and back. RecordedDevice puts a CRecordingDevice in front
// of an opened device when VEXA_RECORD names a file; an exchange through it is captured in a
// RecordedExchange, rendered by FormatExchange and appended as one line. ParseExchange reverses
// this and also holds the line against the request table, so formatter and parser have to change
// together. Thread numbers come from CThreadNumbers, which relies on this per-thread flag and on
// process-wide serials that tell its instances apart.
thread_local bool t_polling = false;

// Serials are handed out once and not reused, so a number a thread cached for a destroyed device
// is not taken for that of a new one at the same address.
std::atomic<std::uint64_t> g_serials{1};

void AddUnsigned(std::string* line, std::uint64_t v) {
  char digits[24];
  line->append(digits, platform::PutUnsigned(digits, v));
}

// sent is null while the sent block itself is written, and an address word then becomes "@"
// whatever its value. For the answer it is the sent block: a word 4 that came back changed is
// written in decimal.
void AddWords(std::string* line, const std::uint32_t* words, bool buffer, bool data,
              const std::uint32_t* sent) {
  for (unsigned i = 0; i < 6; ++i) {
    if (i) *line += ',';
    // An address word that the driver left alone says only that a buffer was
    // there; its value changes from run to run and would spoil every diff.
    const bool address = (i == 4 && buffer) || (i == 5 && data);
    if (address && (!sent || words[i] == sent[i])) *line += '@';
    else AddUnsigned(line, words[i]);
  }
}

void AddBytes(std::string* line, const char* key, const std::string& bytes) {
  *line += ' ';
  *line += key;
  *line += "=#";
  // The string grows first and PutHex fills the new part in place: 3 bytes add 6 characters.
  const std::size_t at = line->size();
  line->resize(at + 2 * bytes.size());
  platform::PutHex(line->data() + at, bytes.data(), bytes.size());
}

// Words "w,w,w,w,w,w"; an "@" at 4 or 5 only where allowed (*buffer, *data
// in: allowed, out: seen). from, when given, supplies the value of an "@".
bool ParseWords(std::string_view field, std::uint32_t* words, bool* buffer, bool* data,
                const std::uint32_t* from) {
  const std::vector<std::string_view> w = platform::SplitFields(field, ',');
  // SplitFields keeps empty fields, so "1,,2,3,4,5" passes this count and fails in ParseUnsigned.
  if (w.size() != 6) return false;
  bool seenBuffer = false, seenData = false;
  for (unsigned i = 0; i < 6; ++i) {
    if (w[i] == "@") {
      if (i == 4 && *buffer) seenBuffer = true;
      else if (i == 5 && *data) seenData = true;
      else return false;
      // The sent block has no from, so its address reads as 0 and only the flag tells that a
      // buffer was there. An "@" in the answer then copies that 0, which keeps the two words
      // equal.
      words[i] = from ? from[i] : 0;
      continue;
    }
    std::uint64_t v = 0;
    if (!platform::ParseUnsigned(w[i], &v) || v > UINT32_MAX) return false;
    words[i] = static_cast<std::uint32_t>(v);
  }
  *buffer = seenBuffer;
  *data = seenData;
  return true;
}

class CRecordingDevice : public CDriverDevice {
 public:
  CRecordingDevice(std::shared_ptr<CDriverDevice> inner, int fd)
      : m_inner(std::move(inner)), m_fd(fd) {}
  ~CRecordingDevice() override { ::close(m_fd); }
  // The device owns its descriptor: a copy would close the same number twice, the second time
  // perhaps on a file opened since.
  CRecordingDevice(const CRecordingDevice&) = delete;
  CRecordingDevice& operator=(const CRecordingDevice&) = delete;

  bool Open() override { return m_inner->Open(); }
  bool Close() override { return m_inner->Close(); }

  // What the driver may overwrite is copied before the inner call, what it fills in after it. The
  // line is written once the answer is there, so with several threads the lines stand in order of
  // completion and their start times need not rise.
  int Exchange(std::uint32_t code, vexa6_ioctl_arg& arg) override {
    RecordedExchange e;
    // The first exchange sets the zero of both clocks; other threads arriving meanwhile wait here,
    // so none computes a time from an unset start.
    std::call_once(m_first, [this] {
      m_startUs = platform::MonotonicUs();
      m_startTick = VexaGetTickCount();
    });
    e.micros = platform::MonotonicUs() - m_startUs;
    // The cast keeps the difference modulo 2^32, so a tick counter that wraps does no harm: start
    // 4294967290 and now 4 give 10.
    e.ticks = static_cast<std::uint32_t>(VexaGetTickCount() - m_startTick);
    e.thread = m_threads.Current();
    e.code = code;
    // The answer comes back in the same arg, so this copy is the only record of the request after
    // the call.
    std::memcpy(e.sent, arg.regs, sizeof e.sent);
    e.hasBuffer = arg.buffer != 0;
    e.hasData = arg.data != 0;
    const void* data = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(arg.data));
    // DataBytes gives 0 where the request fixes no size, and then nothing is copied although
    // hasData stays true.
    if (data) e.data.assign(static_cast<const char*>(data), driver::DataBytes(code, e.sent, data));
    const int ok = m_inner->Exchange(code, arg);
    // With a start tick of 1000 and e.ticks of 50, an answer at tick 1080 took 30.
    e.took = static_cast<std::uint32_t>(VexaGetTickCount() - m_startTick - e.ticks);
    e.ok = ok != 0;
    std::memcpy(e.answer, arg.regs, sizeof e.answer);
    // BufferBytes needs the answer as well: a read with capacity 256 that answers a count of 12
    // keeps 12 bytes.
    if (arg.buffer)
      e.buffer.assign(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(arg.buffer)),
                      driver::BufferBytes(code, e.sent, e.answer));
    const std::string line = FormatExchange(e);
    // The line, newline included, goes out in one write to a descriptor opened for appending; this
    // keeps lines of concurrent threads apart without a lock here.
    platform::WriteLine(m_fd, line.data(), line.size());
    return ok;
  }

 private:
  std::shared_ptr<CDriverDevice> m_inner;
  const int m_fd;
  CThreadNumbers m_threads;
  std::once_flag m_first;
  // Both start values are written only inside the call_once and read after it, so they need no
  // lock.
  std::uint64_t m_startUs = 0;
  std::uint32_t m_startTick = 0;
};

}  // namespace

std::string ThreadName(unsigned thread) {
  return thread == POLLING_THREAD ? "P" : "T" + std::to_string(thread);
}

// A ReadIO of register 5 in slot 2 that answers 7 may read "1500 1 T1 11 ReadIO 2,0,0,5,0,0 ok
// 7,0,0,5,0,0".
std::string FormatExchange(const RecordedExchange& e) {
  std::string line;
  line.reserve(96 + 2 * (e.buffer.size() + e.data.size()));
  AddUnsigned(&line, e.micros);
  line += ' ';
  AddUnsigned(&line, e.ticks);
  if (e.took) {
    line += '+';
    AddUnsigned(&line, e.took);
  }
  line += ' ';
  line += ThreadName(e.thread);
  line += ' ';
  AddUnsigned(&line, e.code);
  line += ' ';
  const driver::RequestInfo* info = driver::FindRequest(e.code);
  line += info ? info->name : "-";
  line += ' ';
  AddWords(&line, e.sent, e.hasBuffer, e.hasData, nullptr);
  line += e.ok ? " ok " : " fail ";
  AddWords(&line, e.answer, e.hasBuffer, e.hasData, e.sent);
  // An empty buffer gets no field; the "@" in the sent words still tells that there was one.
  if (e.hasBuffer && !e.buffer.empty()) AddBytes(&line, "buffer", e.buffer);
  if (e.hasData && !e.data.empty()) AddBytes(&line, "data", e.data);
  line += '\n';
  return line;
}

// *out is assigned only at the very end, so a refused line leaves it as it was.
bool ParseExchange(std::string_view line, RecordedExchange* out, std::string* error) {
  const std::vector<std::string_view> t = platform::SplitFields(line, ' ');
  RecordedExchange e;
  std::uint64_t v = 0;
  if (t.size() < 8 || t.size() > 10) {
    *error = "not an exchange line (8 to 10 fields expected)";
    return false;
  }
  // TICKS, or TICKS+MS where the answer took MS (never +0: one form per line).
  const std::size_t plus = t[1].find('+');
  // Without a "+", plus is npos and substr takes the whole field; "10+5" gives ticks 10 and took
  // 5.
  if (!platform::ParseUnsigned(t[0], &e.micros) ||
      !platform::ParseUnsigned(t[1].substr(0, plus), &e.ticks) ||
      (plus != std::string_view::npos &&
       (!platform::ParseUnsigned(t[1].substr(plus + 1), &e.took) || e.took == 0 ||
        e.took > UINT32_MAX))) {
    *error = "bad time '" + std::string(t[0]) + " " + std::string(t[1]) + "'";
    return false;
  }
  // "T0" and "T01" are refused: number 0 belongs to the polling thread and is written "P", and
  // each other thread has one spelling.
  if (t[2] == "P") {
    e.thread = POLLING_THREAD;
  } else if (t[2].size() < 2 || t[2][0] != 'T' || t[2][1] == '0' ||
             !platform::ParseUnsigned(t[2].substr(1), &v) || v > UINT32_MAX) {
    *error = "bad thread '" + std::string(t[2]) + "' (P or T1, T2, ...)";
    return false;
  } else {
    e.thread = static_cast<unsigned>(v);
  }
  if (!platform::ParseUnsigned(t[3], &v) || v > UINT32_MAX) {
    *error = "bad request code '" + std::string(t[3]) + "'";
    return false;
  }
  e.code = static_cast<std::uint32_t>(v);
  const driver::RequestInfo* info = driver::FindRequest(e.code);
  // The name repeats what the code says, so a mismatch shows an edited line or another table. A
  // code without a row, such as 32, must carry "-".
  if (t[4] != (info ? info->name : "-")) {
    *error = "request " + std::string(t[3]) + " is " + (info ? info->name : "not known") +
             ", not '" + std::string(t[4]) + "'";
    return false;
  }
  // Both go in as "allowed" and come out true only where an "@" stood.
  e.hasBuffer = e.hasData = true;
  if (!ParseWords(t[5], e.sent, &e.hasBuffer, &e.hasData, nullptr)) {
    *error = "bad block sent '" + std::string(t[5]) + "'";
    return false;
  }
  if (t[6] != "ok" && t[6] != "fail") {
    *error = "bad result '" + std::string(t[6]) + "' (ok or fail)";
    return false;
  }
  e.ok = t[6] == "ok";
  // These copies keep an answer that replaced the address from clearing hasBuffer or hasData, and
  // allow "@" only where the sent block had it.
  bool answerBuffer = e.hasBuffer, answerData = e.hasData;
  if (!ParseWords(t[7], e.answer, &answerBuffer, &answerData, e.sent)) {
    *error = "bad block answered '" + std::string(t[7]) + "'";
    return false;
  }
  std::size_t i = 8;
  std::uint64_t full = 0;
  // A recording holds every byte: a length after them would mean bytes lost.
  auto whole = [&](const std::string& bytes) {
    if (full == bytes.size()) return true;
    *error = "bytes cut short in an exchange line";
    return false;
  };
  // The order is fixed: if data= comes first, a buffer= after it is left over and refused as
  // unexpected.
  if (i < t.size() && t[i].substr(0, 7) == "buffer=") {
    if (!e.hasBuffer) {
      *error = "buffer bytes where no buffer was sent";
      return false;
    }
    // whole reads full by reference, so it must run after ParseBytesField has set it; the || keeps
    // that order. "#0102~9" sets full to 9 with 2 bytes and is refused.
    if (!platform::ParseBytesField(t[i].substr(7), &e.buffer, &full, error) || !whole(e.buffer))
      return false;
    ++i;
  }
  if (i < t.size() && t[i].substr(0, 5) == "data=") {
    if (!e.hasData) {
      *error = "data bytes where no data was sent";
      return false;
    }
    if (!platform::ParseBytesField(t[i].substr(5), &e.data, &full, error) || !whole(e.data))
      return false;
    ++i;
  }
  if (i != t.size()) {
    *error = "unexpected field '" + std::string(t[i]) + "'";
    return false;
  }
  // Bytes of other lengths than the request fixes were not written by a
  // recording, and a replay of them would not match or not fit.
  if (e.hasBuffer && e.buffer.size() != driver::BufferBytes(e.code, e.sent, e.answer)) {
    *error = "buffer of " + std::to_string(e.buffer.size()) + " bytes where the request has " +
             std::to_string(driver::BufferBytes(e.code, e.sent, e.answer));
    return false;
  }
  // DataBytes reads the first four bytes of a sequence table, so it is not called with fewer; the
  // expected size is then 0, which refuses 3 bytes and accepts none. On a little-endian machine,
  // data beginning 00 00 02 00 counts 2 words and must be 8 bytes long.
  const std::uint64_t dataBytes =
      e.data.size() >= 4 || driver::FindRequest(e.code) == nullptr ||
              driver::FindRequest(e.code)->data != driver::Carried::SEQUENCE_TABLE
          ? driver::DataBytes(e.code, e.sent, e.data.data())
          : 0;
  if (e.hasData && e.data.size() != dataBytes) {
    *error = "data of " + std::to_string(e.data.size()) + " bytes where the request has " +
             std::to_string(dataBytes);
    return false;
  }
  *out = std::move(e);
  return true;
}

bool ParseRecordOpening(std::string_view line, std::string* error) {
  platform::OpeningLine opening;
  if (!platform::ParseOpeningLine(line, RECORD_MAGIC, &opening)) {
    *error = "not a recording of driver exchanges (it begins with a '" + std::string(RECORD_MAGIC) +
             "' line)";
    return false;
  }
  if (opening.version != RECORD_VERSION) {
    *error = "recording format version " + std::to_string(opening.version) +
             " is not known (this library reads version " + std::to_string(RECORD_VERSION) + ")";
    return false;
  }
  return true;
}

// Nothing clears the flag, so it holds until the thread ends. Call it before the thread's first
// exchange, or that exchange takes a "T" number.
void MarkDriverPollingThread() { t_polling = true; }

CThreadNumbers::CThreadNumbers() : m_serial(g_serials.fetch_add(1)) {}

unsigned CThreadNumbers::Current() {
  if (t_polling) return POLLING_THREAD;
  struct Known {
    std::uint64_t serial;
    unsigned number;
  };
  // A thread uses few devices (one, or a recording in front of a replay).
  thread_local std::vector<Known> known;
  for (const Known& k : known)
    if (k.serial == m_serial) return k.number;
  // Relaxed order is enough: threads need distinct numbers, and no other data is published through
  // the counter.
  const unsigned number = m_next.fetch_add(1, std::memory_order_relaxed);
  // The list is capped at 64 devices, oldest out first; a thread returning to a dropped device is
  // numbered anew.
  if (known.size() >= 64) known.erase(known.begin());
  known.push_back({m_serial, number});
  return number;
}

std::shared_ptr<CDriverDevice> RecordedDevice(std::shared_ptr<CDriverDevice> device) {
  const char* path = std::getenv("VEXA_RECORD");
  if (!device || !path || !*path) return device;
  const int fd = platform::OpenLineFile(path);
  if (fd < 0) return device;
  // The opening line goes out before the device exists, so it precedes that device's exchanges.
  // The file is appended to, so it may hold several recordings, each with its own opening.
  platform::WriteOpeningLine(fd, RECORD_MAGIC, RECORD_VERSION);
  return std::make_shared<CRecordingDevice>(std::move(device), fd);
}

}  // namespace vexa6::record
