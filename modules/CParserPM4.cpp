// The four-channel power meter's command interpreter.

#include <vexa6/modules/CParserPM4.h>

#include <algorithm>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;
using namespace vexa6::simulator;

namespace {

// Odd selectors give the first, even ones the second.
constexpr const char* IDENTITY[] = {
    "006304000800-170001-078.540+00-+014.460+00-014.700+00+000.000+00003",
    "0119+000.000+00,0-+000.000+00,000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000085003002516",
};

// Both limits are inclusive: 700 and 2000 are accepted, 699 and 2001 are rejected.
constexpr std::int32_t WAVELENGTH_MIN = 700, WAVELENGTH_MAX = 2000;
constexpr std::uint32_t CALIBRATION_MS = 15000, CALIBRATION_ALL_MS = 60000;

// Puts the channel into bits 3 and 4 of byte 1: channel 3 becomes 24 (0x18).
unsigned char ChannelByte(unsigned channel) { return static_cast<unsigned char>(channel * 8); }

// Uses no interpreter state and takes no lock, so the polling thread can go on emitting while this
// command sleeps on the sending thread.
EOutcome Calibrate(CSimulMod*, const CFrameArgs& args) {
  const std::int32_t channel = args.Int(2);
  const std::int32_t all = CParserPM4::ALL_CHANNELS;
  unsigned first = 0, last = 0;
  // Called for its check of the channel argument; the resulting range is not needed here.
  if (!ChannelRange(channel, CParserPM4::CHANNELS, all, &first, &last)) return EOutcome::REJECTED;
  VexaSleep(channel == all ? CALIBRATION_ALL_MS : CALIBRATION_MS);
  return EOutcome::HANDLED;
}

}  // namespace

CParserPM4::CParserPM4(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {
  // The array has no initializer in SState, so the power-on settings of every channel are set
  // here.
  std::fill(std::begin(m_state.reading), std::end(m_state.reading),
            SReadingSettings{DISPLAY_WATTS, 3, -14.7, 0.0});
}

CParserPM4::CParserPM4(const CParserPM4& other) : CParser(other) { *this = other; }

CParserPM4& CParserPM4::operator=(const CParserPM4& other) {
  // Returns early because locking m_lock and other.m_lock would otherwise name one mutex twice.
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserPM4::~CParserPM4() = default;

int CParserPM4::BuildReading(char* packet, unsigned channel, int flag) {
  // Checked before anything else because channel indexes both the reading and the wavelength
  // array.
  if (channel >= CHANNELS) return 0;
  SeedOnce(&m_state.seedPending);
  char field[FIELD_SIZE];
  if (!ReadingField(field, m_state.reading[channel], POWER_READING, VexaRand())) return 0;
  BuildPacket(packet, static_cast<unsigned char>(m_state.reading[channel].displayMode),
              ChannelByte(channel), static_cast<std::uint32_t>(m_state.wavelength[channel]), field,
              flag);
  return 1;
}

// Does not check channel: GetReferencePacket does so before calling, and IsInterRequested passes
// the channel that ReportReference returned.
void CParserPM4::BuildReference(char* packet, unsigned channel, int flag) {
  BuildPacket(packet, REFERENCE_MARK, ChannelByte(channel),
              static_cast<std::uint32_t>(m_state.wavelength[channel]), REFERENCE_FIELD, flag);
}

int CParserPM4::GetRandomPacket(char* packet, unsigned channel, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  return BuildReading(packet, channel, flag);
}

int CParserPM4::GetReferencePacket(char* packet, unsigned channel, int flag) {
  if (channel >= CHANNELS) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  BuildReference(packet, channel, flag);
  return 1;
}

int CParserPM4::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserPM4>({
      {'!', InterruptOff},
      {'*', InterruptOn},
      {'?', &CParserPM4::Reading},
      {'B', Nothing},
      {'C', &CParserPM4::Setting},
      {'D', &CParserPM4::Setting},
      {'E', Nothing},
      {'F', &CParserPM4::Reference},
      {'K', &CParserPM4::Setting},
      {'L', &CParserPM4::Wavelength},
      {'O', &CParserPM4::Setting},
      {'Q', StatusQuery},
      {'R', &CParserPM4::Setting},
      {'T', ClearStatus},
      {'W', &CParserPM4::Setting},
      {'c', Calibrate},
      {'e', EchoOn},
      {'i', &CParserPM4::Identity},
      {'r', &CParserPM4::Setting},
      {'t', SelfTest},
      {'v', Version},
      {'x', Nothing},
  });
  // Handlers use m_owner without testing it, so a missing owner has to end the command here.
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserPM4::Reading(const CFrameArgs& args) {
  unsigned first = 0, last = 0;
  // The range is half open: channel 2 gives first 2 and last 3, while the argument 4 gives 0 and
  // 4, all channels.
  if (!ChannelRange(args.Int(2), CHANNELS, ALL_CHANNELS, &first, &last)) return EOutcome::REJECTED;
  // Four packets and the last one's 0 byte, 4 * 15 + 1 = 61 bytes; a query never adds a reference
  // packet.
  char data[CHANNELS * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    // One lock spans all the packets, so a setting sent to every channel cannot take effect
    // halfway through the reply.
    std::lock_guard<std::mutex> guard(m_lock);
    for (unsigned k = first; k < last; ++k)
      if (BuildReading(data + size, k, 0)) size += PACKET_SIZE;
  }
  m_owner->InsertFifoOut(data, size);
  return EOutcome::HANDLED;
}

EOutcome CParserPM4::Reference(const CFrameArgs& args) {
  unsigned first = 0, last = 0;
  // Passing -1 in place of ALL_CHANNELS means that "F" names a single channel, so first alone
  // identifies it below.
  if (!ChannelRange(args.Int(2), CHANNELS, -1, &first, &last)) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  TakeReference(m_state.reading, first, &m_state.referenceReport);
  return EOutcome::HANDLED;
}

EOutcome CParserPM4::Wavelength(const CFrameArgs& args) {
  const std::int32_t value = args.Int(5);
  unsigned first = 0, last = 0;
  // Channel and value are both checked before the state is touched, so a rejected command leaves
  // every wavelength as it was.
  if (!ChannelRange(args.Int(2), CHANNELS, ALL_CHANNELS, &first, &last) || value < WAVELENGTH_MIN ||
      value > WAVELENGTH_MAX)
    return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // The end is exclusive, matching ChannelRange: channel 1 fills just element 1.
  std::fill(m_state.wavelength + first, m_state.wavelength + last, value);
  return EOutcome::HANDLED;
}

EOutcome CParserPM4::Identity(const CFrameArgs& args) {
  const std::int32_t selector = args.Int(2);
  // The lower bound also protects the index: selector 0 would give (0 - 1) % 2, which is -1 in
  // C++.
  if (selector < 1 || selector > 8) return EOutcome::REJECTED;
  SendIdentity(m_owner, IDENTITY[(selector - 1) % 2]);
  return EOutcome::HANDLED;
}

EOutcome CParserPM4::Setting(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  return Outcome(SettingCommand(args, m_state.reading, CHANNELS, ALL_CHANNELS));
}

unsigned CParserPM4::IsInterRequested() {
  if (!m_owner) return 0;
  // Unlike the buffer in Reading, this one has a fifth slot for the reference packet: (4 + 1) * 15
  // + 1 = 76 bytes.
  char data[(CHANNELS + 1) * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!EmissionDue(VexaGetTickCount(), PERIOD_MS)) return 0;
    for (unsigned k = 0; k < CHANNELS; ++k)
      if (BuildReading(data + size, k, 0)) size += PACKET_SIZE;
    // Gives the channel whose reference waits, or a negative number for none. It runs under the
    // same lock as "F", so a request cannot slip in between the test and the packet.
    const int reported = ReportReference(m_state.reading, &m_state.referenceReport);
    if (reported >= 0) {
      BuildReference(data + size, static_cast<unsigned>(reported), 0);
      size += PACKET_SIZE;
    }
  }
  // The append works on the local copy, outside m_lock.
  m_owner->AppendBC(data, size);
  return size;
}
