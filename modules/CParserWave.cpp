// The wavelength meter's command interpreter.

#include <vexa6/modules/CParserWave.h>

#include <cstdio>
#include <cstring>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

// Replies with a leading length byte that counts the text and its zero byte;
// the zero byte is sent.
constexpr char IDENTITY_321[] =
    "\x11"
    "0400 1100 25 740";
// The length byte is a literal of its own because a hex escape takes in every hex digit after it,
// here the "0600". 0x11 is 17: 16 characters and the zero byte.
constexpr char IDENTITY_OTHER[] =
    "\x11"
    "0600 1700 25 740";
constexpr char SELF_TEST[] =
    "\x0F"
    "OK............";
// The ")" is the length byte: its ASCII code 41 counts the 40 characters after it and the zero
// byte. Changing the text means changing this character as well.
constexpr char VERSION[] = ")ZR-8840 Wavelength Meter Simulator v.1.0";

static_assert(sizeof IDENTITY_321 == 18 && sizeof SELF_TEST == 16 && sizeof VERSION == 42,
              "reply lengths include the zero byte");

// Walk values are in thousandths, so a step of 13 moves the wavelength by 0.013 nm.
constexpr std::int32_t WAVE_STEP = 13, WAVE_LOW = 1555000, WAVE_HIGH = 1557000;
constexpr std::int32_t POWER_STEP = 100, POWER_LOW = 10000, POWER_HIGH = 30000;
constexpr std::uint32_t STATUS_A = 0x60000000, STATUS_B = 0x50000000;
constexpr std::uint32_t BIT8 = 0x100, BIT10 = 0x400, BIT14 = 0x4000, BIT15 = 0x8000;

}  // namespace

CParserWave::CParserWave(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {
  VexaSRand(static_cast<unsigned>(VexaGetTime()));
}

CParserWave::CParserWave(const CParserWave& other) : CParser(other) { *this = other; }

CParserWave& CParserWave::operator=(const CParserWave& other) {
  // Returning early keeps the same mutex from being locked twice below.
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserWave::~CParserWave() = default;

int CParserWave::BuildReading(char* buffer) {
  // An odd draw at or above the upper bound falls through to the else and steps down. Bounds are
  // tested before the step, so a value can pass them by less than one step: 1556991 becomes
  // 1557004.
  if (VexaRand() % 2 == 1 && m_state.wavelength < WAVE_HIGH) m_state.wavelength += WAVE_STEP;
  else if (m_state.wavelength > WAVE_LOW) m_state.wavelength -= WAVE_STEP;

  if (VexaRand() % 2 == 1 && m_state.power < POWER_HIGH) m_state.power += POWER_STEP;
  else if (m_state.power > POWER_LOW) m_state.power -= POWER_STEP;

  // Must precede the bit handling below, since it replaces the whole word, flag bits included.
  if (VexaRand() % 21 == 0) m_state.status = m_state.status == STATUS_A ? STATUS_B : STATUS_A;

  if (m_state.bit10Request) {
    if (VexaRand() % 5 == 0) m_state.status |= BIT10;
    // One reading uses up the request, whether or not the 1 in 5 draw set the bit; a later reading
    // without a request clears the bit.
    m_state.bit10Request = 0;
  } else {
    m_state.status &= ~BIT10;
  }
  if (m_state.bit8Request) {
    if (VexaRand() % 5 == 0) m_state.status |= BIT8;
    m_state.bit8Request = 0;
  } else {
    m_state.status &= ~BIT8;
  }

  if (VexaRand() % 41 == 0) m_state.status |= BIT15;
  else m_state.status &= ~BIT15;

  bool powerShownZero = false;
  if (VexaRand() % 41 == 0) {
    m_state.status |= BIT14;
    // Half of the readings with bit 14 show a power of zero. Only the text is affected:
    // m_state.power keeps its walk value.
    powerShownZero = VexaRand() % 2 == 1;
  } else {
    m_state.status &= ~BIT14;
  }

  const bool is321 = m_owner && m_owner->GetModuleID(m_slot) == 321;
  // Only the shown value is shifted: 1556354 is printed as 1555.554 for ID 321 and as 1556.354
  // otherwise.
  const double wavelength = (is321 ? m_state.wavelength - 800 : m_state.wavelength) / 1000.0;
  const double power = powerShownZero ? 0.0 : m_state.power / 1000.0;
  std::snprintf(buffer, PACKET_SIZE, "%.3f %.2f 0x%.8x", wavelength, power,
                static_cast<unsigned>(m_state.status));
  return 1;
}

// Takes the lock that BuildReading expects, so code already holding m_lock must call BuildReading
// directly, as IsInterRequested does.
int CParserWave::GetRandomPacket(char* buffer) {
  std::lock_guard<std::mutex> guard(m_lock);
  return BuildReading(buffer);
}

int CParserWave::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserWave>({
      {'!', InterruptOff},
      {'*', InterruptOn},
      {'?', &CParserWave::Reading},
      {'B', Nothing},
      {'C', &CParserWave::Calibrate},
      {'N', &CParserWave::NCommand},
      {'Q', Nothing},
      {'e', EchoOn},
      {'i', &CParserWave::Identity},
      {'t', ReplyTextAndZero<SELF_TEST>},
      {'v', ReplyTextAndZero<VERSION>},
  });
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserWave::Reading(const CFrameArgs&) {
  char reading[PACKET_SIZE];
  GetRandomPacket(reading);
  // The + 1 sends the terminator, which closes the reading for the receiver.
  m_owner->InsertFifoOut(reading, static_cast<unsigned>(std::strlen(reading) + 1));
  return EOutcome::HANDLED;
}

EOutcome CParserWave::Calibrate(const CFrameArgs&) {
  // The lock is handed over rather than held here; the raised flag is consumed by the next
  // BuildReading, whether "?" or the polling thread calls it.
  RaiseAfterWait(m_lock, &m_state.bit10Request, 3000);
  return EOutcome::HANDLED;
}

EOutcome CParserWave::NCommand(const CFrameArgs&) {
  RaiseAfterWait(m_lock, &m_state.bit8Request, 2000);
  return EOutcome::HANDLED;
}

EOutcome CParserWave::Identity(const CFrameArgs&) {
  if (m_owner->GetModuleID(m_slot) == 321)
    m_owner->InsertFifoOut(IDENTITY_321, sizeof IDENTITY_321);
  else m_owner->InsertFifoOut(IDENTITY_OTHER, sizeof IDENTITY_OTHER);
  return EOutcome::HANDLED;
}

unsigned CParserWave::IsInterRequested() {
  char reading[PACKET_SIZE];
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Testing the period and building the reading under one lock keeps them together; a poll that
    // is not due leaves the walks untouched.
    if (!EmissionDue(VexaGetTickCount(), m_state.period)) return 0;
    BuildReading(reading);
  }
  const unsigned size = static_cast<unsigned>(std::strlen(reading) + 1);
  // Runs after the lock is released, on a local copy of the text.
  m_owner->AppendBC(reading, size);
  return size;
}
