// The reader of command-frame arguments.

#include "simulator/frame_args.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vexa6::simulator {

namespace {

// Reads prefixes and numbers out of a command frame in place, by byte offset. The constructor
// fixes how many bytes may be read, and the readers stop at that bound rather than at a
// terminator. Integers are held at their limits, while a floating-point value out of range is
// reported as a failure.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The caller vouches for length + pad readable bytes at frame, as parsing may run into the pad. A
// null frame leaves nothing readable.
CFrameArgs::CFrameArgs(const char* frame, std::size_t length, std::size_t pad)
    : m_frame(frame), m_length(frame ? length : 0), m_readable(frame ? length + pad : 0) {}

bool CFrameArgs::Begins(std::string_view prefix) const {
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (i >= m_readable || m_frame[i] != prefix[i]) return false;
  return true;
}

// Needs end to be no more than m_readable. At most one sign is taken, so "+-5" stops at the minus
// and Integer reads 0.
std::size_t CFrameArgs::SkipSign(std::size_t offset, std::size_t end, bool* negative) const {
  std::size_t i = offset;
  while (i < end && IsBlank(m_frame[i])) ++i;
  *negative = false;
  if (i < end && (m_frame[i] == '+' || m_frame[i] == '-')) *negative = m_frame[i++] == '-';
  return i;
}

std::int64_t CFrameArgs::Integer(std::size_t offset, std::size_t width, std::int64_t min,
                                 std::int64_t max) const {
  if (offset >= m_readable) return 0;
  // Width is compared with what remains before it is added, so a huge width cannot overflow the
  // sum. Blanks and the sign use up width too.
  const std::size_t end = width < m_readable - offset ? offset + width : m_readable;
  bool negative = false;
  std::size_t i = SkipSign(offset, end, &negative);
  // Held at the bound while it is read, so that a run of digits of any
  // length neither overflows nor wraps.
  const std::uint64_t limit =
      negative ? 0 - static_cast<std::uint64_t>(min) : static_cast<std::uint64_t>(max);
  std::uint64_t magnitude = 0;
  for (; i < end && IsDigit(m_frame[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(m_frame[i] - '0');
    // The division tests for overflow before multiplying. For Int, "2147483648" arrives here with
    // 214748364 and digit 8; (2147483647 - 8) / 10 is 214748363, so the result sticks at
    // 2147483647. After a minus the limit is one higher and the value fits.
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
}

std::int32_t CFrameArgs::Int(std::size_t offset, std::size_t width) const {
  return static_cast<std::int32_t>(Integer(offset, width, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max()));
}

std::int64_t CFrameArgs::Int64(std::size_t offset) const {
  return Integer(offset, ANY_WIDTH, std::numeric_limits<std::int64_t>::min(),
                 std::numeric_limits<std::int64_t>::max());
}

double CFrameArgs::SignedDecimal(std::size_t whole, std::size_t thousandths) const {
  const std::int32_t integer = Int(whole);
  const double fraction = Int(thousandths) / 1000.0;
  if (integer > 0) return integer + fraction;
  if (integer < 0) return integer - fraction;
  // Int reads "-0" as 0 and loses the sign, so the frame is asked again: "-0" with 250 thousandths
  // gives -0.25.
  return At(whole) == '-' ? -fraction : fraction;
}

// Tells a missing number from a zero, which Double cannot: without digits it succeeds with 0.0.
bool CFrameArgs::HasDecimal(std::size_t offset) const {
  bool negative = false;
  const std::size_t i = SkipSign(offset, m_readable, &negative);
  if (i < m_readable && IsDigit(m_frame[i])) return true;
  return i + 1 < m_readable && m_frame[i] == '.' && IsDigit(m_frame[i + 1]);
}

bool CFrameArgs::Double(std::size_t offset, double* out) const {
  bool negative = false;
  std::size_t i = SkipSign(offset, m_readable, &negative);
  const std::size_t first = i;
  bool digits = false;
  while (i < m_readable && IsDigit(m_frame[i])) ++i, digits = true;
  if (i < m_readable && m_frame[i] == '.') {
    ++i;
    while (i < m_readable && IsDigit(m_frame[i])) ++i, digits = true;
  }
  if (!digits) {
    *out = 0.0;
    return true;
  }
  // An exponent belongs to the number only when digits follow its letter.
  if (i < m_readable && (m_frame[i] == 'e' || m_frame[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < m_readable && (m_frame[k] == '+' || m_frame[k] == '-')) ++k;
    if (k < m_readable && IsDigit(m_frame[k])) {
      while (k < m_readable && IsDigit(m_frame[k])) ++k;
      i = k;
    }
  }
  double value = 0.0;
  // from_chars ignores the locale but rejects a leading plus, so the sign is skipped before and
  // applied after.
  const auto [stop, ec] =
      std::from_chars(m_frame + first, m_frame + i, value, std::chars_format::general);
  // The sweep arithmetic of the families must only ever see finite values.
  if (ec != std::errc() || stop != m_frame + i || !std::isfinite(value)) return false;
  *out = negative ? -value : value;
  return true;
}

}  // namespace vexa6::simulator
