// The multi-wavelength meter's command interpreter.

#include <vexa6/modules/CParserMWM.h>

#include <bit>
#include <cstring>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

// Length prefix, text, and a zero byte that the prefix does not count.
constexpr char SELF_TEST[] =
    "\x00\x0B"
    "OK---------";
constexpr char VERSION[] =
    "\x00\x35"
    "Halvorne Instruments KT-2863 S/N SIMUL  VERSION 01.00";
static_assert(sizeof SELF_TEST == 14 && sizeof VERSION == 56, "replies end with their zero byte");

constexpr unsigned INFO_SIZE = 30;
constexpr unsigned HEADER_SIZE = 14;
static_assert(HEADER_SIZE + 4 * CParserMWM::SAMPLE_COUNT == CParserMWM::PACKET_SIZE);

// The walks' step and bounds; the "i" reply names the bounds as well.
constexpr double STEP = 0.00001;
constexpr double HIGH = 0.01;
constexpr double LOW = 1e-7;

constexpr std::uint32_t BIT8 = 0x100;
constexpr std::uint32_t BIT14 = 0x4000;
constexpr std::uint32_t BIT26 = 0x4000000;

// The "S" frame: ">S", two bytes of count, "<".
constexpr unsigned SERIES_FRAME_LENGTH = 5;

struct Peak {
  unsigned first;
  float start;
  float step;
};
constexpr Peak PEAKS[] = {
    {2100, 0.001f, 0.0002f},
    {2400, 0.00015f, 0.0004f},
    {4800, 0.0002f, 0.0001f},
    {5900, 0.0016f, 0.00009f},
};

void PutU32(unsigned char* at, std::uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
  at[2] = static_cast<unsigned char>(v >> 16);
  at[3] = static_cast<unsigned char>(v >> 24);
}

void PutFloat(unsigned char* at, float v) { PutU32(at, std::bit_cast<std::uint32_t>(v)); }

EOutcome Info(CSimulMod* owner, const CFrameArgs&) {
  unsigned char info[INFO_SIZE];
  info[0] = 0x00;
  info[1] = INFO_SIZE - 2;
  PutU32(info + 2, CParserMWM::SAMPLE_COUNT);
  PutFloat(info + 6, 5927.0f);
  PutFloat(info + 10, 6911.0f);
  PutFloat(info + 14, 650.5f);
  PutFloat(info + 18, static_cast<float>(LOW));
  PutFloat(info + 22, static_cast<float>(HIGH));
  PutU32(info + 26, 3);
  owner->InsertFifoOut(info, INFO_SIZE);
  return EOutcome::HANDLED;
}

}  // namespace

CParserMWM::CParserMWM(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {
  VexaSRand(static_cast<unsigned>(VexaGetTime()));
}

CParserMWM::CParserMWM(const CParserMWM& other) : CParser(other) { *this = other; }

CParserMWM& CParserMWM::operator=(const CParserMWM& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_periodUnderWay = other.m_periodUnderWay;
  m_state = other.m_state;
  return *this;
}

CParserMWM::~CParserMWM() = default;

bool CParserMWM::BuildPacket(unsigned char* buffer) {
  // The first walk tests its bound after the step, the second before it, so
  // the second can end up to one step beyond a bound. Both kept as they are.
  if (VexaRand() % 2 == 1 && m_state.firstValue + STEP < HIGH)
    m_state.firstValue = static_cast<float>(m_state.firstValue + STEP);
  else if (m_state.firstValue - STEP > LOW)
    m_state.firstValue = static_cast<float>(m_state.firstValue - STEP);

  if (VexaRand() % 2 == 1 && m_state.secondValue < HIGH)
    m_state.secondValue = static_cast<float>(m_state.secondValue + STEP);
  else if (m_state.secondValue > LOW)
    m_state.secondValue = static_cast<float>(m_state.secondValue - STEP);

  if (m_state.nFlag) {
    if (VexaRand() % 5 == 0) m_state.statusWord |= BIT8;
    m_state.nFlag = 0;
  } else {
    m_state.statusWord &= ~BIT8;
  }

  bool last = false;
  const auto length = static_cast<std::uint32_t>(m_state.seriesLength);
  if (length != 0) {
    // Held at its top rather than wrapped: after "!" in a stream of length
    // -1 the count stands at 0xFFFFFFFF, and a wrap to 0 would let the
    // stream run on.
    if (m_state.seriesCount != 0xFFFFFFFFu) ++m_state.seriesCount;
    if (m_state.seriesCount < length) {
      m_state.statusWord &= ~BIT26;
    } else {
      last = true;
      m_state.stopRequest = 0;
      m_state.statusWord |= BIT26;
    }
  } else if (m_state.stopRequest == 1) {
    last = true;
    m_state.stopRequest = 0;
    m_state.statusWord |= BIT26;
  }

  bool dropout = false;
  if (VexaRand() % 41 == 0) {
    m_state.statusWord |= BIT14;
    dropout = VexaRand() % 2 == 1;
  } else {
    m_state.statusWord &= ~BIT14;
  }

  buffer[0] = 0x80;
  buffer[1] = 0x10;
  PutFloat(buffer + 2, dropout ? 0.0f : m_state.firstValue);
  PutFloat(buffer + 6, m_state.secondValue);
  PutU32(buffer + 10, m_state.statusWord);

  unsigned char* const samples = buffer + HEADER_SIZE;
  for (unsigned k = 0; k < SAMPLE_COUNT; ++k) {
    const int n = VexaRand();
    PutFloat(samples + 4 * k, static_cast<float>((n % 100 - 50) * 1e-8 + 2e-6));
  }
  for (const Peak& peak : PEAKS) {
    double value = peak.start;
    for (unsigned i = 0; i < 10; ++i) {
      value += i < 5 ? peak.step : -static_cast<double>(peak.step);
      PutFloat(samples + 4 * (peak.first + i), static_cast<float>(value));
    }
  }
  return last;
}

unsigned CParserMWM::GetRandomPacket(unsigned char* buffer) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    last = BuildPacket(buffer);
  }
  // Not under m_lock: the polling lock comes before it.
  if (last) m_owner->SetInterMode(0);
  return PACKET_SIZE;
}

int CParserMWM::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserMWM>({
      {'!', &CParserMWM::Stop},
      {'*', &CParserMWM::Start},
      {'?', &CParserMWM::Packet},
      {'B', Nothing},
      {'M', Nothing},
      {'N', &CParserMWM::NCommand},
      {'Q', Nothing},
      {'S', &CParserMWM::SeriesLength},
      {'e', EchoOn},
      {'i', Info},
      {'t', ReplyTextAndZero<SELF_TEST>},
      {'v', ReplyTextAndZero<VERSION>},
  });
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserMWM::Stop(const CFrameArgs&) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.stopRequest = 1;
  m_state.seriesCount = static_cast<std::uint32_t>(m_state.seriesLength);
  return EOutcome::HANDLED;
}

EOutcome CParserMWM::Start(const CFrameArgs&) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.statusWord = 0;
    m_state.seriesCount = 0;
    m_periodUnderWay = false;
  }
  m_owner->SetInterMode(1);  // not under m_lock: the polling lock comes first
  return EOutcome::HANDLED;
}

EOutcome CParserMWM::Packet(const CFrameArgs&) {
  unsigned char packet[PACKET_SIZE];
  bool last;
  {
    // Built and put out under the lock, so that a streamed packet never
    // slips in between and pushes this one out of the FIFO.
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.statusWord = 0;
    last = BuildPacket(packet);
    m_owner->InsertFifoOut(packet, PACKET_SIZE);
  }
  if (last) m_owner->SetInterMode(0);
  return EOutcome::HANDLED;
}

EOutcome CParserMWM::NCommand(const CFrameArgs&) {
  RaiseAfterWait(m_lock, &m_state.nFlag, 2000);
  return EOutcome::HANDLED;
}

EOutcome CParserMWM::SeriesLength(const CFrameArgs& args) {
  // The count is binary: any byte value is a digit of it, so only the
  // frame's length tells whether both bytes came.
  if (args.Length() < SERIES_FRAME_LENGTH) return EOutcome::REJECTED;
  const auto low = static_cast<unsigned char>(args.At(2));
  const auto high = static_cast<unsigned char>(args.At(3));
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.seriesLength = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
  return EOutcome::HANDLED;
}

unsigned CParserMWM::IsInterRequested() {
  unsigned char packet[PACKET_SIZE];
  bool last;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint32_t now = VexaGetTickCount();
    if (!m_periodUnderWay) {
      // The output FIFO takes one packet but never two: while anything
      // waits there, a new packet would be dropped whole yet announced.
      // Hold it back until the host has read.
      if (m_owner->GetOutputCount() != 0) return 0;
      m_periodUnderWay = true;
      m_lastEmissionTick = now;
    }
    // The period runs between passes: a pass that waited it would hold the
    // polling lock, which every process's streams share.
    if (now - m_lastEmissionTick < m_state.period) return 0;
    m_periodUnderWay = false;
    if (m_owner->GetOutputCount() != 0) return 0;  // a reply came during the period
    last = BuildPacket(packet);
    m_owner->InsertFifoOut(packet, PACKET_SIZE);
  }
  if (last) m_owner->SetInterMode(0);  // the polling lock is held: re-entrant
  return PACKET_SIZE;
}
