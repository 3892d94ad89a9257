// The tunable sweep module's command interpreter.

#include <vexa6/modules/CParserTMS.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

namespace {

constexpr char IDENTITY_1[] =
    "00660000100001001510.00001650.00000000.05000000.00100000.10000000.0800";
constexpr char IDENTITY_2[] = "003500.1010.0000.011.00025.0000.0101.00";
constexpr char SELF_TEST[] = "OK--------";
constexpr char VERSION[] = "SIMUL2.2";
constexpr unsigned char ONE_ZERO[] = {0x00};
constexpr unsigned char Q_REPLY[] = {0x00, 0x01};

static_assert(sizeof IDENTITY_1 == 71 && sizeof IDENTITY_2 == 40 && sizeof SELF_TEST == 11 &&
                  sizeof VERSION == 9,
              "the texts are sent without their zero byte");

constexpr unsigned char BIT_SWEEP = 0x08;
constexpr unsigned char BIT_5 = 0x20;
constexpr unsigned char BIT_BUSY = 0x40;
constexpr unsigned char BITS_0_TO_6 = 0x7F;

// Where the number of "LS" and "S" 1 to 3 begins.
constexpr unsigned NUMBER_OFFSET = 4;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer at p, read no further than end: leading blanks, an
// optional sign, digits up to the first character that is none. No digits
// give 0; a number beyond the range of int is held at its bound (the values
// that matter are all small).
int ParseInt(const char* p, const char* end) {
  while (p < end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long long value = 0;
  for (; p < end && IsDigit(*p); ++p)
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// A decimal floating-point number at p, read no further than end: leading
// blanks, an optional sign, digits with an optional point and an optional
// exponent, up to the first character that cannot belong to it. No digits
// give 0. False for a number that no double holds: the sweep arithmetic
// must only ever see finite values. Spellings such as "inf", "nan" or hex
// are no decimal numbers and read as no digits.
bool ParseDouble(const char* p, const char* end, double* out) {
  while (p < end && IsBlank(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* const first = p;
  bool digits = false;
  while (p < end && IsDigit(*p)) ++p, digits = true;
  if (p < end && *p == '.') {
    ++p;
    while (p < end && IsDigit(*p)) ++p, digits = true;
  }
  if (!digits) {
    *out = 0.0;
    return true;
  }
  // An exponent belongs to the number only when digits follow its letter.
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q < end && IsDigit(*q)) {
      while (q < end && IsDigit(*q)) ++q;
      p = q;
    }
  }
  double value = 0.0;
  const auto [stop, ec] = std::from_chars(first, p, value, std::chars_format::general);
  if (ec != std::errc() || stop != p || !std::isfinite(value)) return false;
  *out = negative ? -value : value;
  return true;
}

}  // namespace

CParserTMS::CParserTMS(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserTMS::CParserTMS(const CParserTMS& other) : CParser(other) { *this = other; }

CParserTMS& CParserTMS::operator=(const CParserTMS& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_position = other.m_position;
  m_lowerLimit = other.m_lowerLimit;
  m_upperLimit = other.m_upperLimit;
  m_start = other.m_start;
  m_stop = other.m_stop;
  m_speed = other.m_speed;
  m_span = other.m_span;
  m_direction = other.m_direction;
  m_sweepActive = other.m_sweepActive;
  m_sweepDuration = other.m_sweepDuration;
  m_sweepStartTick = other.m_sweepStartTick;
  m_inputBlockDone = other.m_inputBlockDone;
  std::memcpy(m_gText, other.m_gText, sizeof m_gText);
  std::memcpy(m_zText, other.m_zText, sizeof m_zText);
  return *this;
}

CParserTMS::~CParserTMS() = default;

std::uint32_t CParserTMS::SweepDurationMs() const {
  // A speed that is zero or negative gives no usable duration: such a sweep
  // is over at once. A speed so slow that the sweep would outlast the 32-bit
  // tick count is held at the longest duration it can measure.
  if (!(m_speed > 0.0)) return 0;
  const double seconds = std::trunc(std::fabs(m_stop - m_start) / m_speed);
  const double ms = seconds * 1000.0;
  if (!(ms < 4294967295.0)) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(ms);
}

void CParserTMS::StartSweep() {
  m_sweepActive = 1;
  m_owner->SetStatusBits(BIT_SWEEP);
  m_position = m_direction == 1 ? m_start : m_stop;
  m_sweepStartTick = VexaGetTickCount();
  m_sweepDuration = SweepDurationMs();
}

void CParserTMS::ReportPosition() {
  if (m_sweepActive) {
    const std::uint32_t elapsed = VexaGetTickCount() - m_sweepStartTick;
    double fraction = 1.0;
    if (m_sweepDuration != 0) fraction = static_cast<double>(elapsed) / m_sweepDuration;
    if (fraction > 1.0) fraction = 1.0;
    const double width = m_stop - m_start;
    m_position = m_direction == 1 ? m_start + width * fraction : m_stop - width * fraction;
  }
  // Room for the widest double that "%.3f" can print.
  char text[400];
  const int n = std::snprintf(text, sizeof text, "%4.3f", m_position);
  if (n > 0 && static_cast<unsigned>(n) < sizeof text)
    m_owner->InsertFifoOut(text, static_cast<unsigned>(n));
}

int CParserTMS::ParseCommand(const char* frame, int notify) {
  // The closing "<" ends every argument; nothing past the frame is read.
  const unsigned length = FrameLength();
  const char* const end = frame + (length > 0 ? length - 1 : 0);
  const bool numberPresent = length > NUMBER_OFFSET + 1;

  m_owner->ClearStatusBits(BIT_5);
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  m_owner->SetStatusBits(BIT_BUSY);

  bool handled = true;
  switch (frame[1]) {
    case '!':
      m_owner->SetInterMode(0);
      break;
    case '*':
      m_owner->SetInterMode(1);
      break;
    case 'B':
    case 'M':
    case 'l':
    case 'x':
      break;
    case 'G': {
      std::lock_guard<std::mutex> guard(m_lock);
      for (unsigned i = 0; i < sizeof m_gText; ++i)
        m_gText[i] = frame + 2 + i < end ? frame[2 + i] : '\0';
      break;
    }
    case 'J': {
      const int mode = ParseInt(frame + 2, end);
      std::lock_guard<std::mutex> guard(m_lock);
      if (mode == 0 || mode == 1) {
        m_start = m_lowerLimit;
        m_stop = m_upperLimit;
      } else if (mode == 2) {
        m_start = m_position - m_span / 2;
        m_stop = m_position + m_span / 2;
      }
      break;
    }
    case 'L':
      if (frame[2] == '?') {
        std::lock_guard<std::mutex> guard(m_lock);
        ReportPosition();
      } else if (frame[2] == 'S') {
        double value = 0.0;
        if (!numberPresent || !ParseDouble(frame + NUMBER_OFFSET, end, &value)) {
          handled = false;
          break;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_position = value;
      }
      break;
    case 'P':
      if (frame[2] == '!') {
        m_owner->ClearStatusBits(BIT_SWEEP);  // the sweep itself goes on
      } else if (frame[2] == '?') {
        m_owner->InsertFifoOut(ONE_ZERO, sizeof ONE_ZERO);
        m_owner->ClearStatusBits(BIT_5);
      }
      break;
    case 'Q':
      m_owner->InsertFifoOut(Q_REPLY, sizeof Q_REPLY);
      break;
    case 'S': {
      const int n = ParseInt(frame + 2, end);
      if (n >= 1 && n <= 3) {
        double value = 0.0;
        if (!numberPresent || !ParseDouble(frame + NUMBER_OFFSET, end, &value)) {
          handled = false;
          break;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        (n == 1 ? m_start : n == 2 ? m_stop : m_speed) = value;
      } else if (n == 4 || n == 5) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_direction = n == 5 ? 1 : 0;
      } else if (n == 6) {
        std::lock_guard<std::mutex> guard(m_lock);
        StartSweep();
      }
      break;
    }
    case 'T':
      m_owner->ClearStatusBits(BITS_0_TO_6);
      break;
    case 'W': {
      // Once per interpreter life: a host that has unblocked the input is
      // not blocked again by a repeated "W".
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_inputBlockDone) {
        m_owner->SetInputBlocked(1);
        m_inputBlockDone = 1;
      }
      break;
    }
    case 'Z':
      if (frame[2] == 'P') {
        std::lock_guard<std::mutex> guard(m_lock);
        for (unsigned i = 0; i < sizeof m_zText; ++i)
          m_zText[i] = frame + 4 + i < end ? frame[4 + i] : '\0';
      }
      break;
    case 'e':
      m_owner->SetEchoMode(1);
      break;
    case 'i': {
      const int which = ParseInt(frame + 2, end);
      if (which == 1)
        m_owner->InsertFifoOut(IDENTITY_1, sizeof IDENTITY_1 - 1);
      else if (which == 2)
        m_owner->InsertFifoOut(IDENTITY_2, sizeof IDENTITY_2 - 1);
      break;
    }
    case 'r':
      if (frame[2] == '?') {
        m_owner->InsertFifoOut(ONE_ZERO, sizeof ONE_ZERO);
        m_owner->ClearStatusBits(BIT_5);
      }
      break;
    case 't':
      m_owner->InsertFifoOut(SELF_TEST, sizeof SELF_TEST - 1);
      break;
    case 'v':
      m_owner->InsertFifoOut(VERSION, sizeof VERSION - 1);
      break;
    default:
      handled = false;
      break;
  }
  m_owner->ClearStatusBits(BIT_BUSY);
  Notify(window, notify, handled);
  return 1;
}

unsigned CParserTMS::IsInterRequested() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_sweepActive) return 0;
  if (VexaGetTickCount() - m_sweepStartTick <= m_sweepDuration) return 0;
  m_sweepActive = 0;
  m_position = m_direction == 1 ? m_stop : m_start;
  m_owner->ClearStatusBits(BIT_SWEEP);
  return 0;
}
