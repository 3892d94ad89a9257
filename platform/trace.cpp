// The I/O trace: writing the lines (decode/trace_reader.cpp reads them back).
//
// Each line is formatted on the stack of the thread that traces and handed
// to the kernel with one write(2) on a descriptor opened with O_APPEND. The
// kernel appends each write whole, so lines of threads and of processes
// sharing the file never mix, no lock is held while writing, no thread or
// queue has to be kept alive, and a line is in the file before the
// operation returns: a process that crashes leaves the trace complete up to
// its last operation. A line costs about one system call; the polling
// thread's own calls are kept out of the trace (CQuiet), so it writes only
// the messages it posts.

#include "platform/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/line_file.h"

namespace vexa6::trace {

using platform::MonotonicUs;

constinit std::atomic<int> g_state{STATE_UNREAD};

namespace {

constexpr unsigned TRACE_VERSION = 1;
// Bytes of one field shown in a line; the full length follows a longer one.
constexpr std::uint64_t MAX_SHOWN = 256;
constexpr unsigned MAX_SLOTS = 32;
constexpr std::size_t LINE_SIZE = 4096;

constinit std::atomic<int> g_fd{-1};
constinit std::mutex g_startLock;
thread_local unsigned t_depth = 0;
thread_local unsigned t_quiet = 0;

long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

void WriteLine(const char* line, std::size_t length) {
  platform::WriteLine(g_fd.load(std::memory_order_relaxed), line, length);
}

// Appends to a fixed buffer, dropping what does not fit (the newline always
// has room: Finish keeps one byte for it).
struct Line {
  char text[LINE_SIZE];
  std::size_t size = 0;

  void Add(const char* s, std::size_t n) {
    const std::size_t room = sizeof text - 1 - size;
    if (n > room) n = room;
    std::memcpy(text + size, s, n);
    size += n;
  }
  void Add(const char* s) { Add(s, std::strlen(s)); }
  void Char(char c) { Add(&c, 1); }
  void Unsigned(std::uint64_t v) {
    char digits[24];
    Add(digits, platform::PutUnsigned(digits, v));
  }
  void Signed(std::int64_t v) {
    char digits[24];
    Add(digits, platform::PutSigned(digits, v));
  }
  void Bytes(const void* p, std::uint64_t count) {
    Char('#');
    const std::uint64_t shown = std::min(count, MAX_SHOWN);
    char hex[2 * MAX_SHOWN];
    platform::PutHex(hex, p, static_cast<std::size_t>(shown));
    Add(hex, static_cast<std::size_t>(2 * shown));
    if (shown < count) {
      Char('~');
      Unsigned(count);
    }
  }
  void Finish() { text[size++] = '\n'; }
};

std::uint64_t Load(const void* p, std::uint64_t size) {
  switch (size) {
    case 1: return *static_cast<const unsigned char*>(p);
    case 2: return *static_cast<const unsigned short*>(p);
    case 4: return *static_cast<const std::uint32_t*>(p);
    default: return *static_cast<const std::uint64_t*>(p);
  }
}

void Prefix(Line& line, std::uint64_t timeUs, unsigned depth, char kind) {
  line.Unsigned(timeUs);
  line.Char(' ');
  line.Signed(ThreadId());
  line.Char(' ');
  line.Unsigned(depth);
  line.Char(' ');
  line.Char(kind);
}

}  // namespace

bool Start() {
  const int state = g_state.load(std::memory_order_acquire);
  if (state != STATE_UNREAD) return state == STATE_ON;
  std::lock_guard<std::mutex> guard(g_startLock);
  if (g_state.load(std::memory_order_relaxed) != STATE_UNREAD)
    return g_state.load(std::memory_order_relaxed) == STATE_ON;
  const int fd = platform::OpenLineFile(std::getenv("VEXA_TRACE"));
  if (fd >= 0) {
    g_fd.store(fd, std::memory_order_relaxed);
    platform::WriteOpeningLine(fd, "#vexa6-trace", TRACE_VERSION);
  }
  g_state.store(fd >= 0 ? STATE_ON : STATE_OFF, std::memory_order_release);
  return fd >= 0;
}

bool IsQuiet() { return t_quiet != 0; }

void ResetForTesting() {
  std::lock_guard<std::mutex> guard(g_startLock);
  const int fd = g_fd.exchange(-1);
  if (fd >= 0) close(fd);
  g_state.store(STATE_UNREAD);
}

CQuiet::CQuiet() { ++t_quiet; }
CQuiet::~CQuiet() { --t_quiet; }

void COp::Begin(Class cls, const Field* first, std::size_t count) {
  m_class = cls;
  m_hasResult = false;
  m_result = 0;
  m_count = 0;
  for (const Field* f = first; f != first + count; ++f) {
    if (m_count == MAX_TRACED_FIELDS) break;
    Field& kept = m_fields[m_count++];
    kept = *f;
    // Inputs behind pointers are taken now: the operation may change them.
    if (kept.kind == Field::DEREF && kept.p) kept = Field(Load(kept.p, kept.n));
  }
  m_depth = t_depth++;
  m_startUs = MonotonicUs();
}

void COp::End() {
  --t_depth;
  const std::uint64_t end = MonotonicUs();
  Line line;
  Prefix(line, m_startUs, m_depth, 'O');
  line.Char(' ');
  line.Char(static_cast<char>(m_class));
  line.Char(' ');
  line.Add(m_name);
  line.Char(' ');
  line.Unsigned(end - m_startUs);
  line.Char(' ');
  if (m_hasResult) line.Signed(m_result);
  else line.Char('-');
  const bool succeeded = m_hasResult && m_result != 0;
  for (unsigned i = 0; i < m_count; ++i) {
    const Field& f = m_fields[i];
    line.Char(' ');
    switch (f.kind) {
      case Field::NUMBER:
        if (f.negative) line.Signed(static_cast<std::int64_t>(f.n));
        else line.Unsigned(f.n);
        break;
      case Field::BYTES:
        if (f.p) line.Bytes(f.p, f.n);
        else line.Char('-');
        break;
      case Field::DEREF:  // a null pointer: Begin took every other one
        line.Char('-');
        break;
      case Field::OUT_DEREF:
        if (f.p) line.Unsigned(Load(f.p, f.n));
        else line.Char('-');
        break;
      case Field::OUT_REPLY:
        if (succeeded && f.p && f.q) line.Bytes(f.p, *static_cast<const unsigned*>(f.q));
        else line.Char('-');
        break;
      case Field::OUT_COUNTED:
        if (f.p && m_hasResult && m_result > 0)
          line.Bytes(f.p, static_cast<std::uint64_t>(m_result));
        else line.Char('-');
        break;
      case Field::OUT_TEXT:
        if (succeeded && f.p) line.Bytes(f.p, strnlen(static_cast<const char*>(f.p), f.n));
        else line.Char('-');
        break;
      case Field::OUT_BYTES:
        if (succeeded && f.p) line.Bytes(f.p, f.n);
        else line.Char('-');
        break;
      case Field::OUT_SLOTS: {
        if (!f.p || !m_hasResult || m_result < 0) {
          line.Char('-');
          break;
        }
        line.Char('@');
        const auto* list = static_cast<const unsigned*>(f.p);
        const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(m_result), MAX_SLOTS);
        for (std::uint64_t k = 0; k < count; ++k) {
          if (k) line.Char(',');
          line.Unsigned(list[k]);
        }
        break;
      }
    }
  }
  line.Finish();
  WriteLine(line.text, line.size);
}

void Message(std::uint32_t window, std::uint32_t message, std::uint64_t wParam,
             std::int64_t lParam) {
  Line line;
  Prefix(line, MonotonicUs(), t_depth, 'M');
  line.Char(' ');
  line.Unsigned(window);
  line.Char(' ');
  line.Unsigned(message);
  line.Char(' ');
  line.Unsigned(wParam);
  line.Char(' ');
  line.Signed(lParam);
  line.Finish();
  WriteLine(line.text, line.size);
}

}  // namespace vexa6::trace
