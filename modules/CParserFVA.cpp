// The variable attenuator's command interpreter.

#include <vexa6/modules/CParserFVA.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

namespace {

constexpr char IDENTITY[] = "0063:1310.0;-000.380;-000.380;-065.000;-000.010;1200.0;1650.0;0000.1";
constexpr char SELF_TEST[] = "OK--------";
constexpr char VERSION[] = "SIMUL2.0";

static_assert(sizeof IDENTITY - 1 == 68 && sizeof SELF_TEST - 1 == 10 && sizeof VERSION - 1 == 8,
              "reply lengths without the zero byte");

constexpr double FULL_TRAVEL_DB = 65.0;

// A decimal integer at p, as atoi reads one, kept to 32 bits: a frame full of
// digits saturates rather than overflowing. The frame's zero padding ends
// the scan.
std::int32_t ReadInt(const char* p) {
  const long long v = std::strtoll(p, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

// Formats into a zero-filled buffer and sends exactly size bytes of it: a
// shorter text is followed by zero bytes, a wider one is cut.
template <typename... Args>
void SendText(CSimulMod* owner, unsigned size, const char* format, Args... args) {
  char text[80] = {};
  std::snprintf(text, sizeof text, format, args...);
  owner->InsertFifoOut(text, size);
}

}  // namespace

CParserFVA::CParserFVA(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserFVA::CParserFVA(const CParserFVA& other) : CParser(other) { *this = other; }

CParserFVA& CParserFVA::operator=(const CParserFVA& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_attenuation = other.m_attenuation;
  m_attenuationLow = other.m_attenuationLow;
  m_attenuationHigh = other.m_attenuationHigh;
  m_wavelength = other.m_wavelength;
  m_wavelengthLow = other.m_wavelengthLow;
  m_wavelengthHigh = other.m_wavelengthHigh;
  return *this;
}

CParserFVA::~CParserFVA() = default;

int CParserFVA::ParseCommand(const char* frame, int notify) {
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  auto attenuationText = [this](double value) {
    SendText(m_owner, VALUE_REPLY_SIZE, "%+08.3f", value);
  };
  auto wavelengthText = [this](double value) {
    SendText(m_owner, VALUE_REPLY_SIZE, "%06.1f", value);
  };
  auto current = [this] {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_attenuation;
  };

  bool handled = true;
  switch (frame[1]) {
    case '?':
      attenuationText(current());
      break;
    case 'A': {
      // The thousandths are always taken off, whatever the sign of the
      // whole part: the module's values are negative.
      const std::int32_t whole = ReadInt(frame + 2);
      const auto thousandths = static_cast<std::uint32_t>(ReadInt(frame + 7));
      const double target = whole - thousandths / 1000.0;
      const double ms = std::fabs(current() - target) * FULL_TRAVEL_MS / FULL_TRAVEL_DB;
      // A target far outside the range would ask for more than the wait can
      // hold; the conversion is kept defined.
      VexaSleep(ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms));
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_attenuation = target;
      }
      attenuationText(target);
      break;
    }
    case 'C':
      VexaSleep(FULL_TRAVEL_MS);
      attenuationText(current());
      break;
    case 'G':
    case 'S':
      break;
    case 'H':
      if (frame[2] == 'D')
        attenuationText(current());
      else
        handled = frame[2] == 'A';
      break;
    case 'L': {
      const auto whole = static_cast<std::uint32_t>(ReadInt(frame + 2));
      const auto thousandths = static_cast<std::uint32_t>(ReadInt(frame + 7));
      double wavelength = 0, attenuation = 0, low = 0, high = 0;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        m_wavelength = whole + thousandths / 1000.0;
        wavelength = m_wavelength;
        attenuation = m_attenuation;
        low = m_attenuationLow;
        high = m_attenuationHigh;
      }
      SendText(m_owner, SETTING_REPLY_SIZE, "%06.1f;%+08.3f;%+08.3f;%+08.3f", wavelength,
               attenuation, low, high);
      break;
    }
    case 'O':
      handled = frame[2] == 'F' && frame[3] == 'F';
      break;
    case 'a':
    case 'l': {
      const bool isWavelength = frame[1] == 'l';
      double value = 0;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        const double low = isWavelength ? m_wavelengthLow : m_attenuationLow;
        const double high = isWavelength ? m_wavelengthHigh : m_attenuationHigh;
        const double setting = isWavelength ? m_wavelength : m_attenuation;
        switch (frame[2]) {
          case 'b': value = low; break;
          case 'h': value = high; break;
          case 'i': value = high - low; break;
          case 'u': value = setting; break;
          default: handled = false; break;
        }
      }
      if (!handled) break;
      if (isWavelength)
        wavelengthText(value);
      else
        attenuationText(value);
      break;
    }
    case 'e':
      m_owner->SetEchoMode(1);
      break;
    case 'i':
      m_owner->InsertFifoOut(IDENTITY, sizeof IDENTITY - 1);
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
  Notify(window, notify, handled);
  return 1;
}
