// The variable attenuator's command interpreter.

#include <vexa6/modules/CParserFVA.h>

#include <cmath>
#include <cstdio>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

// The leading 0063 equals the number of characters after the colon: the 68 asserted below less the
// five of "0063:". A change to the text has to keep both counts in step.
constexpr char IDENTITY[] = "0063:1310.0;-000.380;-000.380;-065.000;-000.010;1200.0;1650.0;0000.1";
static_assert(sizeof IDENTITY - 1 == 68, "reply length without the zero byte");

constexpr double FULL_TRAVEL_DB = 65.0;

// Formats into a zero-filled buffer and sends exactly size bytes of it: a
// shorter text is followed by zero bytes, a wider one is cut.
template <typename... Args>
void SendFormatted(CSimulMod* owner, unsigned size, const char* format, Args... args) {
  // The zero fill supplies the padding bytes, and snprintf keeps the text within the 80 bytes.
  // size must not exceed 80 either, or the send would read past the buffer.
  char text[80] = {};
  std::snprintf(text, sizeof text, format, args...);
  owner->InsertFifoOut(text, size);
}

// The table matches the letter O alone, so the two F's are checked here.
EOutcome Off(CSimulMod*, const CFrameArgs& args) {
  return Outcome(args.At(2) == 'F' && args.At(3) == 'F');
}

}  // namespace

CParserFVA::CParserFVA(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserFVA::CParserFVA(const CParserFVA& other) : CParser(other) { *this = other; }

CParserFVA& CParserFVA::operator=(const CParserFVA& other) {
  if (this == &other) return *this;
  // scoped_lock takes both mutexes without deadlock even when two threads assign in opposite
  // directions. The self test must come first, since one mutex cannot be locked twice.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserFVA::~CParserFVA() = default;

int CParserFVA::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserFVA>({
      {'?', &CParserFVA::Attenuation},
      {'A', &CParserFVA::Move},
      {'C', &CParserFVA::Calibrate},
      {'G', Nothing},
      {'H', &CParserFVA::HCommand},
      {'L', &CParserFVA::Wavelength},
      {'O', Off},
      {'S', Nothing},
      {'a', &CParserFVA::Limit},
      {'e', EchoOn},
      {'i', &CParserFVA::Identity},
      {'l', &CParserFVA::Limit},
      {'t', SelfTest},
      {'v', Version},
  });
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  // The notification follows the handler, so for "A" and "C" it comes only after their wait.
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

// Takes m_lock itself, so a caller must not already hold it: std::mutex is not recursive.
double CParserFVA::Current() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state.attenuation;
}

// -0.38 becomes "-000.380", exactly 8 characters. From -1000 on the text has nine, and its last
// decimal is cut.
void CParserFVA::SendAttenuation(double value) {
  SendFormatted(m_owner, VALUE_REPLY_SIZE, "%+08.3f", value);
}

EOutcome CParserFVA::Attenuation(const CFrameArgs&) {
  SendAttenuation(Current());
  return EOutcome::HANDLED;
}

// With "-010" at offset 2 and "500" at offset 7 the target is -10 - 0.5 = -10.5.
EOutcome CParserFVA::Move(const CFrameArgs& args) {
  // The thousandths are always taken off, whatever the sign of the whole
  // part: the module's values are negative.
  const double target = args.Int(2) - args.UInt(7) / 1000.0;
  // From -0.38 to -10.5 the distance is 10.12 dB, so 10.12 x 8000 / 65 = 1245.5, cut to 1245 ms.
  const double ms = std::fabs(Current() - target) * FULL_TRAVEL_MS / FULL_TRAVEL_DB;
  // A target far outside the range would ask for more than the wait can
  // hold; the conversion is kept defined.
  VexaSleep(ms >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms));
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.attenuation = target;
  }
  // Replies with this move's own target rather than Current(), which another thread may have
  // changed since the store.
  SendAttenuation(target);
  return EOutcome::HANDLED;
}

EOutcome CParserFVA::Calibrate(const CFrameArgs&) {
  VexaSleep(FULL_TRAVEL_MS);
  // Read after the wait, so a move that ended meanwhile shows in the reply.
  SendAttenuation(Current());
  return EOutcome::HANDLED;
}

EOutcome CParserFVA::HCommand(const CFrameArgs& args) {
  // "HA" is accepted silently; a letter other than A or D is rejected.
  if (args.At(2) != 'D') return Outcome(args.At(2) == 'A');
  SendAttenuation(Current());
  return EOutcome::HANDLED;
}

EOutcome CParserFVA::Wavelength(const CFrameArgs& args) {
  const std::uint32_t whole = args.UInt(2);
  const std::uint32_t thousandths = args.UInt(7);
  double wavelength = 0, attenuation = 0, low = 0, high = 0;
  {
    // Storing and reading back under one lock keeps the four replied values consistent; the
    // formatting and sending need no lock.
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.wavelength = whole + thousandths / 1000.0;
    wavelength = m_state.wavelength;
    attenuation = m_state.attenuation;
    low = m_state.attenuationLow;
    high = m_state.attenuationHigh;
  }
  // The widths add up to 6 + 3 x 8 + 3 separators = 33 bytes. The wavelength keeps its thousandths
  // in the state but shows one decimal: 1550.125 is sent as "1550.1".
  SendFormatted(m_owner, SETTING_REPLY_SIZE, "%06.1f;%+08.3f;%+08.3f;%+08.3f", wavelength,
                attenuation, low, high);
  return EOutcome::HANDLED;
}

EOutcome CParserFVA::Limit(const CFrameArgs& args) {
  const bool isWavelength = args.Letter() == 'l';
  double value = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const double low = isWavelength ? m_state.wavelengthLow : m_state.attenuationLow;
    const double high = isWavelength ? m_state.wavelengthHigh : m_state.attenuationHigh;
    const double setting = isWavelength ? m_state.wavelength : m_state.attenuation;
    switch (args.At(2)) {
      case 'b': value = low; break;
      case 'h': value = high; break;
      // The span keeps its sign: -65 - (-0.38) gives "-064.620" for the attenuation, while 1350 -
      // 700 gives "0650.0" for the wavelength.
      case 'i': value = high - low; break;
      case 'u': value = setting; break;
      // Leaves before the send below, so a rejected selector gets no reply; the guard releases the
      // lock.
      default: return EOutcome::REJECTED;
    }
  }
  if (isWavelength) SendFormatted(m_owner, VALUE_REPLY_SIZE, "%06.1f", value);
  else SendAttenuation(value);
  return EOutcome::HANDLED;
}

EOutcome CParserFVA::Identity(const CFrameArgs&) {
  SendText(m_owner, IDENTITY);
  return EOutcome::HANDLED;
}
