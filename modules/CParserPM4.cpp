// The four-channel power meter's command interpreter.

#include <vexa6/modules/CParserPM4.h>

#include <algorithm>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;

namespace {

// Odd selectors give the first, even ones the second.
constexpr const char* IDENTITY[] = {
    "006304000800-170001-078.540+00-+014.460+00-014.700+00+000.000+00003",
    "0119+000.000+00,0-+000.000+00,000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000085003002516",
};

constexpr std::int32_t WAVELENGTH_MIN = 700, WAVELENGTH_MAX = 2000;
constexpr std::uint32_t CALIBRATION_MS = 15000, CALIBRATION_ALL_MS = 60000;

unsigned char ChannelByte(unsigned channel) { return static_cast<unsigned char>(channel * 8); }

}  // namespace

CParserPM4::CParserPM4(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {
  std::fill(std::begin(m_reading), std::end(m_reading),
            SReadingSettings{DISPLAY_WATTS, 3, -14.7, 0.0});
}

CParserPM4::CParserPM4(const CParserPM4& other) : CParser(other) { *this = other; }

CParserPM4& CParserPM4::operator=(const CParserPM4& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  std::copy(std::begin(other.m_reading), std::end(other.m_reading), m_reading);
  std::copy(std::begin(other.m_wavelength), std::end(other.m_wavelength), m_wavelength);
  m_referenceReport = other.m_referenceReport;
  m_seedPending = other.m_seedPending;
  return *this;
}

CParserPM4::~CParserPM4() = default;

int CParserPM4::BuildReading(char* packet, unsigned channel, int flag) {
  if (channel >= CHANNELS) return 0;
  SeedOnce(&m_seedPending);
  char field[FIELD_SIZE];
  if (!ReadingField(field, m_reading[channel], POWER_READING, VexaRand())) return 0;
  BuildPacket(packet, static_cast<unsigned char>(m_reading[channel].displayMode),
              ChannelByte(channel), static_cast<std::uint32_t>(m_wavelength[channel]), field, flag);
  return 1;
}

void CParserPM4::BuildReference(char* packet, unsigned channel, int flag) {
  BuildPacket(packet, REFERENCE_MARK, ChannelByte(channel),
              static_cast<std::uint32_t>(m_wavelength[channel]), REFERENCE_FIELD, flag);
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
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength() + FRAME_PAD);
  Notify(window, notify, Execute(args));
  return 1;
}

bool CParserPM4::Execute(const CFrameArgs& args) {
  const char letter = args.Letter();
  if (CustomaryCommand(m_owner, letter)) return true;
  const std::int32_t channel = args.Channel();
  unsigned first = 0, last = 0;
  switch (letter) {
    case 'B':
    case 'E':
    case 'x': return true;
    case '?': {
      if (!ChannelRange(channel, CHANNELS, ALL_CHANNELS, &first, &last)) return false;
      char data[CHANNELS * PACKET_SIZE + 1];
      unsigned size = 0;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        for (unsigned k = first; k < last; ++k)
          if (BuildReading(data + size, k, 0)) size += PACKET_SIZE;
      }
      m_owner->InsertFifoOut(data, size);
      return true;
    }
    case 'F': {
      if (!ChannelRange(channel, CHANNELS, -1, &first, &last)) return false;
      std::lock_guard<std::mutex> guard(m_lock);
      TakeReference(m_reading, first, &m_referenceReport);
      return true;
    }
    case 'L': {
      const std::int32_t value = args.Value();
      if (!ChannelRange(channel, CHANNELS, ALL_CHANNELS, &first, &last) || value < WAVELENGTH_MIN ||
          value > WAVELENGTH_MAX)
        return false;
      std::lock_guard<std::mutex> guard(m_lock);
      std::fill(m_wavelength + first, m_wavelength + last, value);
      return true;
    }
    case 'Q': m_owner->InsertFifoOut(STATUS_QUERY_REPLY, sizeof STATUS_QUERY_REPLY); return true;
    case 'T': m_owner->ClearStatusBits(STATUS_CLEARED_BY_T); return true;
    case 'c':
      if (!ChannelRange(channel, CHANNELS, ALL_CHANNELS, &first, &last)) return false;
      VexaSleep(channel == ALL_CHANNELS ? CALIBRATION_ALL_MS : CALIBRATION_MS);
      return true;
    case 'i':
      if (channel < 1 || channel > 8) return false;
      SendIdentity(m_owner, IDENTITY[(channel - 1) % 2]);
      return true;
    default: {
      std::lock_guard<std::mutex> guard(m_lock);
      return SettingCommand(args, m_reading, CHANNELS, ALL_CHANNELS) == ERow::HANDLED;
    }
  }
}

unsigned CParserPM4::IsInterRequested() {
  if (!m_owner) return 0;
  char data[(CHANNELS + 1) * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!EmissionDue(VexaGetTickCount(), PERIOD_MS)) return 0;
    for (unsigned k = 0; k < CHANNELS; ++k)
      if (BuildReading(data + size, k, 0)) size += PACKET_SIZE;
    const int reported = ReportReference(m_reading, &m_referenceReport);
    if (reported >= 0) {
      BuildReference(data + size, static_cast<unsigned>(reported), 0);
      size += PACKET_SIZE;
    }
  }
  m_owner->AppendBC(data, size);
  return size;
}
