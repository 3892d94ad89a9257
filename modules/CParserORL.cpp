// The return-loss meter's command interpreter.

#include <vexa6/modules/CParserORL.h>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;
using namespace vexa6::simulator;

namespace {

// The length digits of the first announce four more characters than follow
// them; SendIdentity completes it with blanks.
constexpr const char* IDENTITY[] = {
    "007001001250-160001-090.000+00-+010.000+00-014.650+00+000.000+000.1203",
    "01011310-155013100400020001000050001000050001000000000000000000000000000000000000000000000"
    "000000003000511",
};

constexpr std::uint32_t CALIBRATION_MS = 10000;

}  // namespace

CParserORL::CParserORL(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

// The new object gets a mutex of its own; the assignment then copies the settings with both locks
// held.
CParserORL::CParserORL(const CParserORL& other) : CParser(other) { *this = other; }

CParserORL& CParserORL::operator=(const CParserORL& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  // This includes the pending marks: a copy taken while a minimum-reflection packet waits will
  // report one as well.
  m_state = other.m_state;
  return *this;
}

CParserORL::~CParserORL() = default;

// The caller holds m_lock, because seedPending and the reading settings are used here. Seeding
// comes before the draw passed to ReadingField. When that refuses the display mode, 0 is returned
// and packet is left unwritten.
int CParserORL::BuildReading(char* packet, int flag) {
  SeedOnce(&m_state.seedPending);
  char field[FIELD_SIZE];
  if (!ReadingField(field, m_state.reading, REFLECTION_READING, VexaRand())) return 0;
  BuildPacket(packet, static_cast<unsigned char>(m_state.reading.displayMode), 0,
              static_cast<std::uint32_t>(m_state.wavelength), field, flag);
  return 1;
}

int CParserORL::GetRandomPacket(char* packet, int flag) {
  // Locks and then delegates; code that already holds m_lock, such as IsInterRequested, must call
  // BuildReading directly or it would lock the mutex twice.
  std::lock_guard<std::mutex> guard(m_lock);
  return BuildReading(packet, flag);
}

int CParserORL::GetMinReflectionPacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  MinReflectionPacket(packet, static_cast<std::uint32_t>(m_state.wavelength), flag);
  return 1;
}

int CParserORL::ParseCommand(const char* frame, int notify) {
  // No "T", and no "r": the reference is fixed.
  static constexpr auto COMMANDS = MakeCommands<CParserORL>({
      {'!', InterruptOff},
      {'*', InterruptOn},
      {'?', &CParserORL::Reading},
      {'B', Nothing},
      {'C', &CParserORL::Setting},
      {'D', &CParserORL::Setting},
      {'E', Nothing},
      {'F', Nothing},
      {'K', &CParserORL::Setting},
      {'L', &CParserORL::Wavelength},
      {'M', NothingOnChannelZero},
      {'O', &CParserORL::Offset},
      {'P', &CParserORL::WavelengthPair},
      {'Q', StatusQuery},
      {'R', &CParserORL::Setting},
      {'S', &CParserORL::Rate},
      {'W', &CParserORL::Setting},
      {'c', CalibrateChannelZero<CALIBRATION_MS>},
      {'e', EchoOn},
      {'i', &CParserORL::Identity},
      {'t', SelfTest},
      {'v', Version},
      {'x', Nothing},
      {'z', Nothing},
  });
  // Without an owner there is no window to notify and no FIFO to reply into, so the frame is
  // dropped, still with 1.
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserORL::Reading(const CFrameArgs& args) {
  // A channel other than 0 counts as handled but gets no reply, unlike "L", "P" and "S", which
  // reject it.
  if (args.Int(2) != 0) return EOutcome::HANDLED;
  char packet[PACKET_BUFFER];
  // Only the 15 packet bytes are sent, not the 0 byte behind them. A refused display mode sends
  // nothing, and the command still counts as handled.
  if (GetRandomPacket(packet, 0)) m_owner->InsertFifoOut(packet, PACKET_SIZE);
  return EOutcome::HANDLED;
}

EOutcome CParserORL::Wavelength(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.wavelength = args.Int(5);
  return EOutcome::HANDLED;
}

EOutcome CParserORL::Offset(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The report is armed only once the offset has been accepted. Both happen under one lock, so an
  // emission never sees the mark without the new offset.
  if (!SettingCommand(args, &m_state.reading, 1, -1)) return EOutcome::REJECTED;
  m_state.minReflectionReport = 0;
  return EOutcome::HANDLED;
}

EOutcome CParserORL::WavelengthPair(const CFrameArgs& args) {
  const std::int32_t entry = args.Int(5);
  // The entry is checked before it serves as an index: entry 2 with value 1625 sets
  // wavelengthPair[1], and entry 0 or 3 is rejected.
  if (args.Int(2) != 0 || (entry != 1 && entry != 2)) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.wavelengthPair[entry - 1] = args.Int(7);
  return EOutcome::HANDLED;
}

EOutcome CParserORL::Rate(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // Rate and period are handed over together under the lock, because IsInterRequested takes its
  // timing from one and its packet count from the other.
  return Outcome(SetBurstRate(args.Int(5), &m_state.rate, &m_state.period));
}

EOutcome CParserORL::Identity(const CFrameArgs& args) {
  const std::int32_t selector = args.Int(2);
  // Keeps the index below within the two identity texts.
  if (selector != 1 && selector != 2) return EOutcome::REJECTED;
  SendIdentity(m_owner, IDENTITY[selector - 1]);
  return EOutcome::HANDLED;
}

// Serves "C", "D", "K", "R" and "W" alike; SettingCommand gets the whole frame and so can tell
// them apart.
EOutcome CParserORL::Setting(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Outcome(SettingCommand(args, &m_state.reading, 1, -1));
}

unsigned CParserORL::IsInterRequested() {
  if (!m_owner) return 0;
  // The builders write a 0 byte behind each packet, which the next packet overwrites. Only the
  // last one needs the extra byte: three packets start at 0, 15 and 30, and the final 0 lands at
  // 45.
  char data[MAX_PACKETS_PER_EMISSION * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!EmissionDue(VexaGetTickCount(), m_state.period)) return 0;
    for (unsigned n = PacketsPerEmission(m_state.rate); n > 0; --n) {
      // The waiting report takes the place of one reading in this emission. Resetting the mark to
      // -1 under the lock makes sure it is sent once.
      if (m_state.minReflectionReport == 0) {
        MinReflectionPacket(data + size, static_cast<std::uint32_t>(m_state.wavelength), 0);
        m_state.minReflectionReport = -1;
        size += PACKET_SIZE;
      } else if (BuildReading(data + size, 0)) {
        // size grows only for a packet that was built, so a refused reading leaves no gap in the
        // data.
        size += PACKET_SIZE;
      }
    }
  }
  // Appended after m_lock is released, from the local buffer. size is 0 when no packet could be
  // built, and the caller then sees 0.
  m_owner->AppendBC(data, size);
  return size;
}
