// Capture files of vexa stream --save and --replay.

#include "capture.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vexa {
namespace {

// Reads the text of a capture into takes, and writes such text a line at a time. ParseCapture
// makes one pass: the format line, then the module line, then data, where a frame is held until
// the next take claims it and each bc or fifo line joins the newest take. CCapture writes both
// header lines on construction; Frame, Take and Read then go through Line, which flushes each line
// and remembers a failure in m_failed.
constexpr const char* MAGIC = "vexa-capture";
constexpr unsigned VERSION = 1;

// Milliseconds on a clock that never goes back. Its zero point is arbitrary, so only a difference
// such as NowMs() - m_begun has a meaning.
unsigned long long NowMs() {
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make a byte: "3E" gives 3 * 16 + 14 = 62. On a bad digit *out keeps the bytes decoded
// before it, so it is of use only after true.
bool ParseHex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  out->reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// A whole decimal number up to max, digits only.
bool ParseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
  // Twenty digits are enough for the largest 64-bit value, 18446744073709551615. The digit test
  // below also keeps out the signs and blanks strtoull would accept.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  // strtoull sets errno on overflow but never clears it, so an old error would refuse a good
  // number. 99999999999999999999 passes the length test and is caught this way.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno || v > max) return false;
  *out = v;
  return true;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of a line leave j equal to i, so no empty field is ever stored, and
    // callers may look at the first character of a field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool ParseCapture(const std::string& text, Capture* out, std::string* error) {
  *out = Capture{};
  bool haveMagic = false, haveModule = false, pendingFrame = false;
  std::string frame;
  std::size_t start = 0;
  unsigned long line = 0;
  const auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
  };
  while (start < text.size()) {
    ++line;
    std::size_t end = text.find('\n', start);
    // Every line is written whole with its line feed: a last line without
    // one is what remains of an interrupted write, and its bytes may be cut.
    if (end == std::string::npos) return fail("cut short (the last line has no line end)");
    std::string l = text.substr(start, end - start);
    start = end + 1;
    // A file with CR LF line ends is accepted too: a CR left in place would stick to the last
    // field and fail its digit test.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const std::vector<std::string> f = Fields(l);
    if (f.empty() || f[0][0] == '#') continue;
    if (!haveMagic) {
      if (f[0] != MAGIC) return fail("not a vexa capture (it begins with 'vexa-capture 1')");
      unsigned long long v = 0;
      // The bound lies far above VERSION so that a file of another version gets the message that
      // names both versions, not the one about syntax.
      if (f.size() != 2 || !ParseUnsigned(f[1], 1000000, &v))
        return fail("'vexa-capture VERSION' expected");
      if (v != VERSION)
        return fail("capture format version " + f[1] + "; this vexa reads version " +
                    std::to_string(VERSION));
      haveMagic = true;
      continue;
    }
    const std::string& kind = f[0];
    if (kind == "module") {
      unsigned long long slot = 0, id = 0;
      if (haveModule) return fail("a second module line");
      if (f.size() != 3 || !ParseUnsigned(f[1], 26, &slot) || !ParseUnsigned(f[2], 0xFFFF, &id))
        return fail("'module SLOT ID' expected (slot 0 to 26, ID 0 to 65535)");
      out->slot = static_cast<unsigned>(slot);
      out->id = static_cast<std::uint32_t>(id);
      haveModule = true;
      continue;
    }
    if (!haveModule) return fail("'module SLOT ID' expected before the data");
    if (kind == "frame") {
      if (f.size() != 2 || !ParseHex(f[1], &frame) || frame.empty())
        return fail("'frame HEX' expected");
      pendingFrame = true;
    } else if (kind == "take") {
      unsigned long long ms = 0, announced = 0;
      if (f.size() != 3 || !ParseUnsigned(f[1], ~0ull, &ms) ||
          !ParseUnsigned(f[2], 0xFFFFFFFFull, &announced))
        return fail("'take MS ANNOUNCED' expected");
      CaptureTake t;
      t.ms = ms;
      t.announced = static_cast<unsigned>(announced);
      t.hasFrame = pendingFrame;
      // A moved-from string has no defined content, so frame is cleared next; otherwise a later
      // take without a frame could carry leftovers.
      t.frame = std::move(frame);
      frame.clear();
      pendingFrame = false;
      out->takes.push_back(std::move(t));
    } else if (kind == "bc" || kind == "fifo") {
      // Without a take there is nothing for back() to refer to, so this test has to come before
      // the push below.
      if (out->takes.empty()) return fail("'" + kind + "' before the first take");
      CaptureRead r{kind == "bc", {}};
      if (f.size() != 2 || !ParseHex(f[1], &r.bytes))
        return fail("'" + kind + " HEX' expected (two hex digits a byte)");
      out->takes.back().reads.push_back(std::move(r));
    } else {
      return fail("unknown line '" + kind.substr(0, 32) + "'");
    }
  }
  // Faults found after the last line have no line to name, so they bypass fail. Text with only
  // blank lines and comments ends here as well.
  if (!haveMagic) return (*error = "empty: not a vexa capture", false);
  if (!haveModule) return (*error = "no 'module SLOT ID' line", false);
  if (pendingFrame) return (*error = "the last frame has no reply take", false);
  return true;
}

CCapture::CCapture(const std::string& path, unsigned slot, std::uint32_t id)
    : m_file(std::fopen(path.c_str(), "w")), m_begun(NowMs()) {
  Line(std::string(MAGIC) + " " + std::to_string(VERSION));
  Line("module " + std::to_string(slot) + " " + std::to_string(id));
}

CCapture::~CCapture() { Close(); }

bool CCapture::Close() {
  if (!m_file) return !m_failed;
  // Buffered data may fail only when the file is closed, so that result counts too. With m_file
  // null, the destructor's own call to Close does nothing more.
  if (std::fclose(m_file) != 0) m_failed = true;
  m_file = nullptr;
  return !m_failed;
}

void CCapture::Line(const std::string& line) {
  if (!m_file) return;
  if (std::fputs(line.c_str(), m_file) < 0 || std::fputc('\n', m_file) < 0 ||
      std::fflush(m_file) != 0)
    m_failed = true;
}

static std::string HexText(const char* bytes, std::size_t n) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // char may be signed: without the cast a byte such as 0xFF would shift to a negative index
    // into DIGITS.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

void CCapture::Frame(const std::string& frame) {
  Line("frame " + HexText(frame.data(), frame.size()));
  // Ends the current take, so that bytes read before the next Take call open a new one, which the
  // parser then joins to this frame.
  m_inTake = false;
}

void CCapture::Take(unsigned announced) {
  Line("take " + std::to_string(NowMs() - m_begun) + " " + std::to_string(announced));
  m_inTake = true;
}

void CCapture::Read(bool bc, const char* bytes, std::size_t n) {
  // A bc or fifo line without digits would be refused by ParseCapture, so an empty read leaves no
  // line.
  if (!n) return;
  // Bytes read outside a take (a stop frame's reply, say) still belong to
  // the record.
  if (!m_inTake) Take(0);
  Line(std::string(bc ? "bc " : "fifo ") + HexText(bytes, n));
}

}  // namespace vexa
