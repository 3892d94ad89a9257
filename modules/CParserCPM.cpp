// The CPM power meter's command interpreter.

#include <vexa6/modules/CParserCPM.h>

#include <cmath>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;
using namespace vexa6::simulator;

namespace {

constexpr const char* IDENTITY_ID20 =
    "007101010450.0-1100.00000.1-090.000+00-+005.000+00-014.700+00+000.000+00003";
constexpr const char* IDENTITY_OTHER_ID =
    "007101020750.0-1800.00000.1-090.000+00-+005.000+00-014.700+00+000.000+00003";
constexpr const char* IDENTITY_2 =
    "0121+000.000+00,0-+000.000+00,000500020001000050001000000000000000000000000000000000000000"
    "0000000000000000000000850.004001009";
constexpr const char* IDENTITY_3 =
    "0092030845.01310.01550.00000.00000.00000.00000.00000.00000.00000.00000.00000.00000.00000."
    "00000.0";

// Readings per 10 s that "S" may set. Rate rejects a number missing from this list, so RatePeriod
// sees no others.
constexpr int RATES[] = {1, 5, 10, 20, 50};
constexpr std::uint32_t CALIBRATION_MS = 15000;
constexpr unsigned char TWELVE_MINUTES_BYTE = 4;

// Bytes 2 and 3: the wavelength in tenths of a nanometre, truncated; the
// bound keeps the conversion defined for any value a frame can give.
std::uint32_t WavelengthWord(double nm) {
  const double tenths = std::trunc(std::fmax(std::fmin(nm * 10.0, 1e15), -1e15));
  // The step through a signed 64-bit integer makes a negative wavelength wrap modulo 2^32 instead
  // of being an undefined conversion: 850.0 nm gives 8500, and -0.5 nm gives 4294967291.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(tenths));
}

}  // namespace

// The one place that arms the twelve-minute timer; the tick taken here is its start.
CParserCPM::CParserCPM(unsigned slot, CSimulMod* owner)
    : CParser(slot, owner), m_timerArmed(true), m_createdTick(VexaGetTickCount()) {}

// Delegates to the assignment, which takes the locks. The timer members keep their defaults, so
// the copy's timer stays unarmed and its flag can come only from the copied state.
CParserCPM::CParserCPM(const CParserCPM& other) : CParser(other) { *this = other; }

CParserCPM& CParserCPM::operator=(const CParserCPM& other) {
  // Needed before the locks: on self-assignment the same non-recursive mutex would be taken twice.
  if (this == &other) return *this;
  // Takes both mutexes without deadlock, even when two threads assign a pair of interpreters in
  // opposite directions.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  m_state.twelveMinutes = other.TwelveMinuteFlag();  // the other's timer counts too
  return *this;
}

CParserCPM::~CParserCPM() = default;

int CParserCPM::TwelveMinuteFlag() const {
  // The builders store this result back into the state, so the flag stays set once a packet has
  // seen it. An interpreter made at tick 1000 turns at tick 721000.
  return m_state.twelveMinutes ||
         (m_timerArmed && VexaGetTickCount() - m_createdTick >= TWELVE_MINUTES_MS);
}

int CParserCPM::BuildReading(char* packet, int flag) {
  // Seeding has to come before the VexaRand call below, or the first reading would be drawn from
  // an unseeded generator.
  SeedOnce(&m_state.seedPending);
  m_state.twelveMinutes = TwelveMinuteFlag();
  char field[FIELD_SIZE];
  // A display mode without a field ends the build before BuildPacket runs, so on 0 the caller must
  // not send the packet.
  if (!ReadingField(field, m_state.reading, POWER_READING, VexaRand())) return 0;
  BuildPacket(packet, static_cast<unsigned char>(m_state.reading.displayMode),
              m_state.twelveMinutes ? TWELVE_MINUTES_BYTE : 0, WavelengthWord(m_state.wavelength),
              field, flag);
  return 1;
}

// Draws no random number and uses a constant field, so unlike BuildReading it has no failure to
// report.
void CParserCPM::BuildReference(char* packet, int flag) {
  m_state.twelveMinutes = TwelveMinuteFlag();
  BuildPacket(packet, REFERENCE_MARK, m_state.twelveMinutes ? TWELVE_MINUTES_BYTE : 0,
              WavelengthWord(m_state.wavelength), REFERENCE_FIELD, flag);
}

int CParserCPM::GetRandomPacket(char* packet, int flag) {
  // m_lock is not recursive: code that already holds it, such as IsInterRequested, has to call
  // BuildReading directly.
  std::lock_guard<std::mutex> guard(m_lock);
  return BuildReading(packet, flag);
}

int CParserCPM::GetReferencePacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildReference(packet, flag);
  return 1;
}

int CParserCPM::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserCPM>({
      {'!', InterruptOff},
      {'*', InterruptOn},
      {'?', &CParserCPM::Reading},
      {'B', Nothing},
      {'C', &CParserCPM::Setting},
      {'D', &CParserCPM::Setting},
      {'E', Nothing},
      {'F', &CParserCPM::Reference},
      {'H', &CParserCPM::HSetting},
      {'K', &CParserCPM::Setting},
      {'L', &CParserCPM::Wavelength},
      {'M', NothingOnChannelZero},
      {'O', &CParserCPM::Setting},
      {'Q', StatusQuery},
      {'R', &CParserCPM::Setting},
      {'S', &CParserCPM::Rate},
      {'T', ClearStatus},
      {'W', &CParserCPM::Setting},
      {'c', CalibrateChannelZero<CALIBRATION_MS>},
      {'e', EchoOn},
      {'i', &CParserCPM::Identity},
      {'r', &CParserCPM::Setting},
      {'t', SelfTest},
      {'v', Version},
      {'x', Nothing},
  });
  // A command needs the owner for its window and its answers; without one the frame is dropped and
  // no message is posted.
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  // m_lock is not held here, because the handlers that touch the state take it themselves.
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserCPM::Reading(const CFrameArgs& args) {
  // A selector other than 0 counts as handled but gets no answer, whereas Reference and Wavelength
  // reject it.
  if (args.Int(2) != 0) return EOutcome::HANDLED;
  char packet[PACKET_BUFFER];
  if (GetRandomPacket(packet, 0)) m_owner->InsertFifoOut(packet, PACKET_SIZE);
  return EOutcome::HANDLED;
}

EOutcome CParserCPM::Reference(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // Sends nothing itself: the reference packet goes out with a later emission, when
  // IsInterRequested finds the report waiting.
  TakeReference(&m_state.reading, 0, &m_state.referenceReport);
  return EOutcome::HANDLED;
}

EOutcome CParserCPM::HSetting(const CFrameArgs& args) {
  const char choice = args.At(2);
  if (choice != 'A' && choice != 'D') return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.hSetting = choice == 'A' ? 1 : 0;
  return EOutcome::HANDLED;
}

EOutcome CParserCPM::Wavelength(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  // The integer part is signed, the thousandths are not.
  const double nm = args.Int(5) + args.UInt(10) / 1000.0;
  std::lock_guard<std::mutex> guard(m_lock);
  // An integer part of 1310 and thousandths of 250 give 1310.25 nm, which the packets carry as
  // 13102.
  m_state.wavelength = nm;
  return EOutcome::HANDLED;
}

EOutcome CParserCPM::Rate(const CFrameArgs& args) {
  const std::int32_t rate = args.Int(5);
  // The rate is checked before the lock is taken, so a rejected command leaves the period as it
  // was.
  if (args.Int(2) != 0 || !IsOneOf(rate, RATES)) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.period = RatePeriod(rate);
  return EOutcome::HANDLED;
}

EOutcome CParserCPM::Identity(const CFrameArgs& args) {
  // Selector 1 is the one answer that depends on the module, and the registered ID is read anew
  // for each request.
  switch (args.Int(2)) {
    case 1:
      SendIdentity(m_owner,
                   m_owner->GetRegisteredModuleID() == 20 ? IDENTITY_ID20 : IDENTITY_OTHER_ID);
      return EOutcome::HANDLED;
    case 2: SendIdentity(m_owner, IDENTITY_2); return EOutcome::HANDLED;
    case 3: SendIdentity(m_owner, IDENTITY_3); return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

EOutcome CParserCPM::Setting(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Outcome(SettingCommand(args, &m_state.reading, 1, -1));
}

unsigned CParserCPM::IsInterRequested() {
  if (!m_owner) return 0;
  // Room for both packets and one 0 byte: the second packet starts on the 0 byte that ended the
  // first.
  char data[2 * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The due check, both packets and the cleared report share one lock, so a command cannot
    // change the settings between reading and reference.
    if (!EmissionDue(VexaGetTickCount(), m_state.period)) return 0;
    if (BuildReading(data, 0)) size += PACKET_SIZE;
    // Independent of the reading: if that failed, size is still 0 and the reference packet starts
    // the buffer.
    if (ReportReference(&m_state.reading, &m_state.referenceReport) >= 0) {
      BuildReference(data + size, 0);
      size += PACKET_SIZE;
    }
  }
  // Appended after m_lock is released; data is local, so no other thread can alter it.
  m_owner->AppendBC(data, size);
  return size;
}
