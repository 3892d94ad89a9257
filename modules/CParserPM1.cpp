// The single-channel power meter's command interpreter.

#include <vexa6/modules/CParserPM1.h>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;
using namespace vexa6::simulator;

namespace {

// Indexed by the "i" selector minus 1, so the order of the entries matters: selector 1 sends the
// first, selector 2 the second.
constexpr const char* IDENTITY[] = {
    "006301030750-170001-061.866+00-+028.133+00-014.700+00+000.000+00003",
    "0119+000.000+00,0-+000.000+00,004000200010000500010000500010000000000000000000000000000000"
    "000000000000000000000085004001011",
};

constexpr std::uint32_t CALIBRATION_MS = 15000;

}  // namespace

CParserPM1::CParserPM1(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

// The assignment copies the base once more, now with both locks held, together with m_state.
CParserPM1::CParserPM1(const CParserPM1& other) : CParser(other) { *this = other; }

CParserPM1& CParserPM1::operator=(const CParserPM1& other) {
  // Must come before the lock: with other being this object, scoped_lock would be given the same
  // std::mutex twice, which is undefined behaviour.
  if (this == &other) return *this;
  // Takes both mutexes without deadlock, even when another thread assigns the same two objects the
  // other way round.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserPM1::~CParserPM1() = default;

// Expects m_lock to be held. The mutex is not recursive, so IsInterRequested, which holds it,
// calls this and not GetRandomPacket.
int CParserPM1::BuildReading(char* packet, int flag) {
  SeedOnce(&m_state.seedPending);
  char field[FIELD_SIZE];
  if (!ReadingField(field, m_state.reading, POWER_READING, VexaRand())) return 0;
  BuildPacket(packet, static_cast<unsigned char>(m_state.reading.displayMode), 0,
              static_cast<std::uint32_t>(m_state.wavelength), field, flag);
  return 1;
}

int CParserPM1::GetRandomPacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  return BuildReading(packet, flag);
}

void CParserPM1::BuildReference(char* packet, int flag) {
  // REFERENCE_MARK stands where a reading packet carries its display mode.
  BuildPacket(packet, REFERENCE_MARK, 0, static_cast<std::uint32_t>(m_state.wavelength),
              REFERENCE_FIELD, flag);
}

int CParserPM1::GetReferencePacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildReference(packet, flag);
  return 1;
}

int CParserPM1::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserPM1>({
      {'!', InterruptOff},
      {'*', InterruptOn},
      {'?', &CParserPM1::Reading},
      {'B', Nothing},
      {'C', &CParserPM1::Setting},
      {'D', &CParserPM1::Setting},
      {'E', Nothing},
      {'F', &CParserPM1::Reference},
      {'K', &CParserPM1::Setting},
      {'L', &CParserPM1::Wavelength},
      {'M', NothingOnChannelZero},
      {'O', &CParserPM1::Setting},
      {'Q', StatusQuery},
      {'R', &CParserPM1::Setting},
      {'S', &CParserPM1::Rate},
      {'T', ClearStatus},
      {'W', &CParserPM1::Setting},
      {'c', CalibrateChannelZero<CALIBRATION_MS>},
      {'e', EchoOn},
      {'i', &CParserPM1::Identity},
      {'r', &CParserPM1::Setting},
      {'t', SelfTest},
      {'v', Version},
      {'x', Nothing},
  });
  // Without an owner there is no window to notify and no FIFO to answer into, so the frame is
  // dropped.
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  // A rejected command shows in the notification alone; the return value is 1 either way.
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserPM1::Reading(const CFrameArgs& args) {
  // Another channel is no error: there is simply nothing to read.
  if (args.Int(2) != 0) return EOutcome::HANDLED;
  char packet[PACKET_BUFFER];
  // GetRandomPacket takes and releases m_lock itself, so the lock is not held during the insert.
  // The packet's closing 0 byte stays behind in the local buffer.
  if (GetRandomPacket(packet, 0)) m_owner->InsertFifoOut(packet, PACKET_SIZE);
  return EOutcome::HANDLED;
}

EOutcome CParserPM1::Reference(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  TakeReference(&m_state.reading, 0, &m_state.referenceReport);
  return EOutcome::HANDLED;
}

EOutcome CParserPM1::Wavelength(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.wavelength = args.Int(5);
  return EOutcome::HANDLED;
}

EOutcome CParserPM1::Rate(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // Rate and period change under one lock, so an emission cannot combine a new burst size with an
  // old period.
  return Outcome(SetBurstRate(args.Int(5), &m_state.rate, &m_state.period));
}

EOutcome CParserPM1::Identity(const CFrameArgs& args) {
  const std::int32_t selector = args.Int(2);
  // Keeps the index below within the two entries.
  if (selector != 1 && selector != 2) return EOutcome::REJECTED;
  SendIdentity(m_owner, IDENTITY[selector - 1]);
  return EOutcome::HANDLED;
}

EOutcome CParserPM1::Setting(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Outcome(SettingCommand(args, &m_state.reading, 1, -1));
}

unsigned CParserPM1::IsInterRequested() {
  if (!m_owner) return 0;
  // Room for the largest burst, one reference packet and the last builder's 0 byte: with bursts of
  // 8 that is (8 + 1) * 15 + 1 = 136 bytes.
  char data[(MAX_PACKETS_PER_EMISSION + 1) * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!EmissionDue(VexaGetTickCount(), m_state.period)) return 0;
    // Each packet overwrites the 0 byte that the one before it left at data + size. A reading that
    // cannot be built leaves size alone, so no gap appears in the stream.
    for (unsigned n = PacketsPerEmission(m_state.rate); n > 0; --n)
      if (BuildReading(data + size, 0)) size += PACKET_SIZE;
    // A negative result means that no reference waits. The packet follows the readings of the same
    // emission.
    if (ReportReference(&m_state.reading, &m_state.referenceReport) >= 0) {
      BuildReference(data + size, 0);
      size += PACKET_SIZE;
    }
  }
  // Sent from the local buffer after m_lock is released, so commands need not wait for the append.
  m_owner->AppendBC(data, size);
  return size;
}
