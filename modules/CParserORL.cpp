// The return-loss meter's command interpreter.

#include <vexa6/modules/CParserORL.h>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;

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

CParserORL::CParserORL(const CParserORL& other) : CParser(other) { *this = other; }

CParserORL& CParserORL::operator=(const CParserORL& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_period = other.m_period;
  m_reading = other.m_reading;
  m_wavelength = other.m_wavelength;
  m_minReflectionReport = other.m_minReflectionReport;
  m_seedPending = other.m_seedPending;
  m_rate = other.m_rate;
  m_wavelengthPair[0] = other.m_wavelengthPair[0];
  m_wavelengthPair[1] = other.m_wavelengthPair[1];
  return *this;
}

CParserORL::~CParserORL() = default;

int CParserORL::BuildReading(char* packet, int flag) {
  SeedOnce(&m_seedPending);
  char field[FIELD_SIZE];
  if (!ReadingField(field, m_reading, REFLECTION_READING, VexaRand())) return 0;
  BuildPacket(packet, static_cast<unsigned char>(m_reading.displayMode), 0,
              static_cast<std::uint32_t>(m_wavelength), field, flag);
  return 1;
}

int CParserORL::GetRandomPacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  return BuildReading(packet, flag);
}

int CParserORL::GetMinReflectionPacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  MinReflectionPacket(packet, static_cast<std::uint32_t>(m_wavelength), flag);
  return 1;
}

int CParserORL::ParseCommand(const char* frame, int notify) {
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength() + FRAME_PAD);
  Notify(window, notify, Execute(args));
  return 1;
}

bool CParserORL::Execute(const CFrameArgs& args) {
  const char letter = args.Letter();
  if (CustomaryCommand(m_owner, letter)) return true;
  if (const ERow row = SingleChannelCommand(args, m_owner, CALIBRATION_MS); row != ERow::OTHER)
    return row == ERow::HANDLED;
  const std::int32_t channel = args.Channel();
  switch (letter) {
    case 'F':
    case 'z': return true;
    case '?': {
      if (channel != 0) return true;
      char packet[PACKET_BUFFER];
      if (GetRandomPacket(packet, 0)) m_owner->InsertFifoOut(packet, PACKET_SIZE);
      return true;
    }
    case 'L': {
      if (channel != 0) return false;
      std::lock_guard<std::mutex> guard(m_lock);
      m_wavelength = args.Value();
      return true;
    }
    case 'O': {
      std::lock_guard<std::mutex> guard(m_lock);
      if (SettingCommand(args, &m_reading, 1, -1) != ERow::HANDLED) return false;
      m_minReflectionReport = 0;
      return true;
    }
    case 'P': {
      const std::int32_t entry = args.Value();
      if (channel != 0 || (entry != 1 && entry != 2)) return false;
      std::lock_guard<std::mutex> guard(m_lock);
      m_wavelengthPair[entry - 1] = args.Int(7);
      return true;
    }
    case 'S': {
      if (channel != 0) return false;
      std::lock_guard<std::mutex> guard(m_lock);
      return SetBurstRate(args.Value(), &m_rate, &m_period);
    }
    case 'i':
      if (channel != 1 && channel != 2) return false;
      SendIdentity(m_owner, IDENTITY[channel - 1]);
      return true;
    case 'r':  // the reference is fixed
      return false;
    default: {
      std::lock_guard<std::mutex> guard(m_lock);
      return SettingCommand(args, &m_reading, 1, -1) == ERow::HANDLED;
    }
  }
}

unsigned CParserORL::IsInterRequested() {
  if (!m_owner) return 0;
  char data[MAX_PACKETS_PER_EMISSION * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!EmissionDue(VexaGetTickCount(), m_period)) return 0;
    for (unsigned n = PacketsPerEmission(m_rate); n > 0; --n) {
      if (m_minReflectionReport == 0) {
        MinReflectionPacket(data + size, static_cast<std::uint32_t>(m_wavelength), 0);
        m_minReflectionReport = -1;
        size += PACKET_SIZE;
      } else if (BuildReading(data + size, 0)) {
        size += PACKET_SIZE;
      }
    }
  }
  m_owner->AppendBC(data, size);
  return size;
}
