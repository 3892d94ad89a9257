// The PDL meter's command interpreter.

#include <vexa6/modules/CParserPDL.h>

#include <cmath>
#include <cstring>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PowerMeterCommon.h"

using namespace vexa6::powermeter;
using namespace vexa6::simulator;

namespace {

// The values are the numbers that "m" carries at offset 2, so Mode compares and stores the
// argument without converting it.
enum EMode { PDL_MODE = 0, REFLECTION_MODE = 1 };

// By mode and selector. The third of PDL mode announces six more characters
// than follow its length digits; SendIdentity completes it with blanks.
constexpr const char* PDL_IDENTITY[] = {
    "00420200L1200.0000-L1624.9972D-90.00-+20.00C03",
    "0033U1L1550,1550M0005P0005A2500E10,10",
    "006810+20.00+15.00+10.00+05.00+00.00-05.00-10.00-15.00-20.00-25.00",
    "0024R+000.000+00P+000.000+00",
};
// The four digits in front announce the characters after them: 0055 in the first entry is followed
// by 55. Identity holds the number of entries of both tables as plain numbers, which must change
// with them.
constexpr const char* REFLECTION_IDENTITY[] = {
    "005501001525-156901-089.999+00-+020.000+00+000.000+000.1103",
    "01011545-155015350400020001000050001000050001000000000000000000000000000000000000000000000"
    "000000003005010",
};

constexpr char OPTICAL_POWER_FIELD[] = "-010.100+00";
// Named arrays, because a string literal cannot be the template argument that ReplyText takes in
// the command table.
constexpr char B_REPLY[] = "0";
constexpr char Q_REPLY[] = "0000,0";
constexpr std::uint32_t CALIBRATION_MS = 10000;
constexpr std::int32_t MAX_PACKETS = 9999, MIN_PERIOD_S = 2, MAX_PERIOD_S = 9999;
// REFERENCE_KIND is a bit added to the other two: a reference packet has kind 0x10 for DUT and
// 0x11 for CPL.
constexpr unsigned char DUT_KIND = 0x00, CPL_KIND = 0x01, REFERENCE_KIND = 0x10;
// Seven leading bytes and the 4-byte floats: 7 + 5 * 4 = 27 for DUT, 7 + 13 * 4 = 59 for CPL. A
// field added to a builder moves its end.
constexpr unsigned DUT_END = 27, CPL_END = 59;  // where each closes with "<"

// Float fields travel as IEEE 754 single precision, most significant byte
// first.
void PutFloat(char* at, double value) {
  // Narrowed first, since the four bytes must be those of a float and not half of a double.
  const float f = static_cast<float>(value);
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof bits);
  // Shifting takes the top byte first whatever the byte order of the host: 1.0 is 0x3F800000 and
  // goes out as 3F 80 00 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xFF);
}

// One draw scaled to thousandths: 0.001 * (rand mod m).
double Thousandths(int m) { return 0.001 * (VexaRand() % m); }

// Bytes 0 to 6 of DUT and CPL packets, and the "<" and "0" characters after
// the last field.
void Frame(char* packet, unsigned char kind, int reference, int last, std::uint32_t count,
           unsigned end) {
  packet[0] = 0;
  packet[1] = 'K';
  packet[2] = '>';
  packet[3] = static_cast<char>(reference ? kind | REFERENCE_KIND : kind);
  // Inverted: 0 marks the last packet of an acquisition, 1 says that more follow.
  packet[4] = static_cast<char>(last ? 0 : 1);
  // The count goes high byte first, 300 as 01 2C. MAX_PACKETS keeps the limit of an acquisition
  // well inside 16 bits.
  packet[5] = static_cast<char>((count >> 8) & 0xFF);
  packet[6] = static_cast<char>(count & 0xFF);
  packet[end] = '<';
  // Fills offsets 28 to 74 of a DUT packet and 60 to 74 of a CPL packet. The zero byte after them
  // is not sent, but the caller's buffer needs room for it: STREAM_PACKET_SIZE + 1 bytes.
  std::memset(packet + end + 1, '0', CParserPDL::STREAM_PACKET_SIZE - end - 1);
  packet[CParserPDL::STREAM_PACKET_SIZE] = 0;
}

// A 15-byte packet made up to 75 bytes with "0" characters.
void PadPacket(char* packet) {
  std::memset(packet + PACKET_SIZE, '0', CParserPDL::STREAM_PACKET_SIZE - PACKET_SIZE);
  packet[CParserPDL::STREAM_PACKET_SIZE] = 0;
}

EOutcome Calibrate(CSimulMod*, const CFrameArgs&) {
  // Sleeps without m_lock, so packets can still be built meanwhile. ParseCommand notifies the
  // window only after the 10 s.
  VexaSleep(CALIBRATION_MS);
  return EOutcome::HANDLED;
}

EOutcome InputQuery(CSimulMod* owner, const CFrameArgs& args) {
  switch (args.At(3)) {
    case 'R': SendText(owner, "OFF"); return EOutcome::HANDLED;
    case 'W': SendText(owner, "00=ON"); return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

}  // namespace

CParserPDL::CParserPDL(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserPDL::CParserPDL(const CParserPDL& other) : CParser(other) { *this = other; }

CParserPDL& CParserPDL::operator=(const CParserPDL& other) {
  // Needed for more than speed: the next line would otherwise lock the same non-recursive mutex
  // twice.
  if (this == &other) return *this;
  // Taking both locks in one step avoids a deadlock when two threads assign a pair of interpreters
  // in opposite directions.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserPDL::~CParserPDL() = default;

// ---- Packets ----

void CParserPDL::BuildReflection(char* packet, int flag) {
  // Must precede the draw below. The flag is part of m_state, so m_lock has to be held, and a
  // copied interpreter takes the flag over.
  SeedOnce(&m_state.seedPending);
  // The reflection reading ignores the display mode.
  const SReadingSettings reading{DISPLAY_RELATIVE, m_state.resolution, m_state.reference,
                                 m_state.offset[0]};
  char field[FIELD_SIZE];
  ReadingField(field, reading, REFLECTION_READING, VexaRand());
  // Reflection packets use entry 1 of the display modes and wavelengths, but entry 0 of the
  // offsets.
  BuildPacket(packet, static_cast<unsigned char>(m_state.displayMode[1] & 0xFF), 0,
              static_cast<std::uint32_t>(m_state.wavelength[1]), field, flag);
  PadPacket(packet);
}

void CParserPDL::BuildMinReflection(char* packet, int flag) {
  MinReflectionPacket(packet, static_cast<std::uint32_t>(m_state.wavelength[1]), flag);
  PadPacket(packet);
}

void CParserPDL::BuildOpticalPower(char* packet, unsigned channel) {
  SeedOnce(&m_state.seedPending);
  // The channel takes the place where BuildReflection passes the wavelength, moved up one byte:
  // channel 1 becomes 0x0100. The packet is not padded, so that OpticalPower can set two side by
  // side.
  BuildPacket(packet, static_cast<unsigned char>(m_state.displayMode[1] & 0x7F), 0,
              (channel & 0xFF) << 8, OPTICAL_POWER_FIELD, 0);
}

// Updates the running mean and mean absolute deviation of series j without keeping the samples.
// Each deviation is taken from the mean as it stands after the new sample. With 0.110 and then
// 0.114, the mean goes from 0.110 to 0.112 and the deviation from 0 to (0 + 0.002) / 2 = 0.001.
void CParserPDL::Average(unsigned j, double sample) {
  if (m_state.referenceFlag) {
    m_state.mean[j] = m_state.meanDeviation[j] = 0.0f;
    return;
  }
  // The packet count is at least 1 once an emission has counted the packet;
  // a packet built outside an acquisition counts as the first.
  const double n = m_state.packetCount ? m_state.packetCount : 1;
  // For the first packet n - 1 is 0, so whatever mean was stored before has no weight.
  const double mean = ((n - 1) * m_state.mean[j] + sample) / n;
  const double deviation = ((n - 1) * m_state.meanDeviation[j] + std::fabs(mean - sample)) / n;
  m_state.mean[j] = static_cast<float>(mean);
  m_state.meanDeviation[j] = static_cast<float>(deviation);
}

void CParserPDL::BuildDUT(char* packet, int last) {
  SeedOnce(&m_state.seedPending);
  const int ref = m_state.referenceFlag;
  Frame(packet, DUT_KIND, ref, last, m_state.packetCount, DUT_END);
  // 0.110 to 0.119, or 0 in a reference packet, where Average also clears its series.
  const double sample = ref ? 0.0 : 0.11 + Thousandths(10);
  Average(0, sample);
  PutFloat(packet + 7, sample);
  PutFloat(packet + 11, m_state.mean[0]);
  PutFloat(packet + 15, m_state.meanDeviation[0]);
  PutFloat(packet + 19, ref ? -5.245 : -5.44 - Thousandths(10));
  // Drawn in reference packets too: -27.084 to -27.086 there, -27.584 to -27.586 otherwise.
  PutFloat(packet + 23, (ref ? -27.084 : -27.584) - Thousandths(3));
  // A reference start marks one packet only. The flag is cleared last because Average reads it as
  // well.
  m_state.referenceFlag = 0;
}

void CParserPDL::BuildCPL(char* packet, int last) {
  SeedOnce(&m_state.seedPending);
  const int ref = m_state.referenceFlag;
  Frame(packet, CPL_KIND, ref, last, m_state.packetCount, CPL_END);
  // In a reference packet every value but the last is 0, and nothing is
  // drawn for them.
  auto value = [ref](double base, int m) { return ref ? 0.0 : base - Thousandths(m); };
  PutFloat(packet + 7, value(-2.923, 3));
  const double first = ref ? 0.0 : 0.012 + Thousandths(4);
  Average(0, first);
  PutFloat(packet + 11, first);
  PutFloat(packet + 15, m_state.mean[0]);
  PutFloat(packet + 19, m_state.meanDeviation[0]);
  PutFloat(packet + 23, value(-4.997, 3));
  PutFloat(packet + 27, value(-3.119, 3));
  const double second = ref ? 0.0 : 0.015 + Thousandths(3);
  // The second series has its own mean and deviation; both series divide by the same packet count.
  Average(1, second);
  PutFloat(packet + 31, second);
  PutFloat(packet + 35, m_state.mean[1]);
  PutFloat(packet + 39, m_state.meanDeviation[1]);
  PutFloat(packet + 43, value(-5.117, 3));
  PutFloat(packet + 47, value(-2.052, 3));
  // Steps of a hundredth here, not a thousandth: 0.07, 0.08 or 0.09.
  PutFloat(packet + 51, ref ? 0.0 : 0.09 - 0.01 * (VexaRand() % 3));
  PutFloat(packet + 55, (ref ? -22.151 : -22.787) - Thousandths(3));
  m_state.referenceFlag = 0;
}

// The Get methods take m_lock and the Build methods expect it held. IsInterRequested already holds
// it and so must call the Build methods, as the mutex is not recursive.
int CParserPDL::GetRandomPacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildReflection(packet, flag);
  return 1;
}

int CParserPDL::GetMinReflectionPacket(char* packet, int flag) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildMinReflection(packet, flag);
  return 1;
}

int CParserPDL::GetOpticalPowerPacket(char* packet, unsigned channel) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildOpticalPower(packet, channel);
  return 1;
}

// Not a mere read: the call feeds a sample into the running mean and uses up a pending reference
// flag.
int CParserPDL::GetPDLDUTPacket(char* packet, int last) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildDUT(packet, last);
  return 1;
}

int CParserPDL::GetPDLCPLPacket(char* packet, int last) {
  std::lock_guard<std::mutex> guard(m_lock);
  BuildCPL(packet, last);
  return 1;
}

// ---- Commands ----

int CParserPDL::ParseCommand(const char* frame, int notify) {
  // Some letters share a handler, which tells them apart by args.Letter(): "*" and "Z" in Start,
  // "D", "K" and "W" in DisplayMode.
  static constexpr auto COMMANDS = MakeCommands<CParserPDL>({
      {'!', InterruptOff},
      {'*', &CParserPDL::Start},
      {'?', &CParserPDL::OpticalPower},
      {'A', Nothing},
      {'B', ReplyText<B_REPLY>},
      {'C', &CParserPDL::Resolution},
      {'D', &CParserPDL::DisplayMode},
      {'E', Nothing},
      {'F', Nothing},
      {'G', Nothing},
      {'H', Nothing},
      {'I', InputQuery},
      {'K', &CParserPDL::DisplayMode},
      {'L', &CParserPDL::Wavelength},
      {'M', &CParserPDL::PacketsPerAcquisition},
      {'O', &CParserPDL::Offset},
      {'P', &CParserPDL::Period},
      {'Q', ReplyText<Q_REPLY>},
      {'R', Nothing},
      {'S', &CParserPDL::Rate},
      {'T', ClearStatus},
      {'W', &CParserPDL::DisplayMode},
      {'Z', &CParserPDL::Start},
      {'c', Calibrate},
      {'e', EchoOn},
      {'i', &CParserPDL::Identity},
      {'m', &CParserPDL::Mode},
      {'o', Nothing},
      {'t', SelfTest},
      {'v', Version},
      {'x', Nothing},
      {'z', Nothing},
  });
  // Without an owner the frame is dropped with no notification, and the result is still 1.
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

// Called with m_lock held. It leaves referenceFlag alone, since Start sets it for "Z" just before.
void CParserPDL::BeginAcquisition() {
  m_state.packetCount = 0;
  m_state.mean[0] = m_state.mean[1] = 0.0f;
  m_state.meanDeviation[0] = m_state.meanDeviation[1] = 0.0f;
  // The first packet follows one full period later.
  m_lastEmissionTick = VexaGetTickCount();
}

EOutcome CParserPDL::Start(const CFrameArgs& args) {
  const std::int32_t selector = args.Int(2);
  {
    // The settings of the start and the reset of the counters go in one
    // step, so that an emission sees the old acquisition or the new one.
    std::lock_guard<std::mutex> guard(m_lock);
    const bool valid = selector == 0 || selector == 1;
    if (args.Letter() == 'Z') {
      // A reference start exists in PDL mode only, and a refusal here leaves the settings and the
      // running acquisition untouched.
      if (m_state.mode == REFLECTION_MODE || !valid) return EOutcome::REJECTED;
      m_state.cplSelection = selector;
      // Makes the reference a single packet, after which IsInterRequested ends the acquisition.
      // The limit stays at 1 for later "*" starts until "M" sets another.
      m_state.packetsPerAcquisition = 1;
      m_state.referenceFlag = 1;
    } else if (m_state.mode == PDL_MODE) {
      // Reflection mode has no such check: there "*" starts with any selector and leaves
      // cplSelection as it was.
      if (!valid) return EOutcome::REJECTED;
      m_state.cplSelection = selector;
    }
    BeginAcquisition();
  }
  // Interrupt mode goes on once the acquisition is set up; the polling
  // lock is never taken under the interpreter's lock.
  m_owner->SetInterMode(1);
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::OpticalPower(const CFrameArgs& args) {
  const std::int32_t selector = args.Int(2);
  if (selector < 0 || selector > 2) return EOutcome::REJECTED;
  // Room for both packets and one byte more.
  char data[2 * PACKET_SIZE + 1];
  unsigned size = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Selector 0 gives channel byte 1, selector 1 channel byte 0, 2 both.
    if (selector != 1) {
      BuildOpticalPower(data, 1);
      size += PACKET_SIZE;
    }
    if (selector != 0) {
      BuildOpticalPower(data + size, 0);
      size += PACKET_SIZE;
    }
  }
  // One insertion for both packets, so that nothing comes between them; selector 2 sends 30 bytes,
  // channel byte 1 first.
  m_owner->InsertFifoOut(data, size);
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Resolution(const CFrameArgs& args) {
  if (args.Int(2) != 0) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // ResolutionOf is handed the field itself, so the lock has to cover the call.
  return Outcome(ResolutionOf(args.Int(5), &m_state.resolution));
}

EOutcome CParserPDL::DisplayMode(const CFrameArgs& args) {
  const char letter = args.Letter();
  if (letter == 'W') {
    // Before anything else, even when the channel is then refused.
    std::lock_guard<std::mutex> guard(m_lock);
    BlockInputOnce(m_owner, &m_state.inputBlockSent);
  }
  unsigned first = 0, last = 0;
  if (!ChannelRange(args.Int(2), 2, 2, &first, &last)) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // The range is half-open: last is one past the final channel.
  for (unsigned k = first; k < last; ++k) m_state.displayMode[k] = DisplayModeOf(letter);
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Identity(const CFrameArgs& args) {
  int mode = PDL_MODE;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Copied out so that the reply is sent without m_lock.
    mode = m_state.mode;
  }
  const bool pdl = mode == PDL_MODE;
  const std::int32_t offered = pdl ? 4 : 2;
  const std::int32_t selector = args.Int(2);
  if (selector < 1 || selector > offered) return EOutcome::REJECTED;
  SendIdentity(m_owner, (pdl ? PDL_IDENTITY : REFLECTION_IDENTITY)[selector - 1]);
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Wavelength(const CFrameArgs& args) {
  unsigned first = 0, last = 0;
  if (!ChannelRange(args.Int(2), 2, 2, &first, &last)) return EOutcome::REJECTED;
  const std::int32_t value = args.Int(5);
  std::lock_guard<std::mutex> guard(m_lock);
  for (unsigned k = first; k < last; ++k) m_state.wavelength[k] = value;
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::PacketsPerAcquisition(const CFrameArgs& args) {
  const std::int32_t value = args.Int(5);
  // 0 is accepted and acts like 1, because IsInterRequested counts a packet before it compares: 1
  // >= 0 ends the acquisition at the first packet.
  if (value < 0 || value > MAX_PACKETS) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.packetsPerAcquisition = static_cast<std::uint32_t>(value);
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Mode(const CFrameArgs& args) {
  const std::int32_t mode = args.Int(2);
  if (mode != PDL_MODE && mode != REFLECTION_MODE) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  // Neither stops nor restarts an acquisition: the next poll simply follows the new mode, with the
  // packet count and last tick as they are.
  m_state.mode = mode;
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Offset(const CFrameArgs& args) {
  // The index is checked after the value has been read.
  const double value = args.SignedDecimal(5, 10);
  const std::int32_t index = args.Int(2);
  if (index != 0 && index != 1) return EOutcome::REJECTED;
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.offset[index] = value;
  // Makes the next reflection emission a minimum reflection packet, whichever offset was set.
  if (m_state.mode == REFLECTION_MODE) m_state.minReflectionReport = 0;
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Period(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  // A comma at offset 6 marks the wavelength pair form, for reflection mode: the entry, 1 or 2, at
  // offset 5 and its value from offset 7. Otherwise the number at offset 5 is the period in
  // seconds, for PDL mode. The lock spans the mode check and the write, so the mode cannot change
  // between them.
  if (args.At(6) == ',') {
    const std::int32_t entry = args.Int(5);
    if (m_state.mode == PDL_MODE || args.Int(2) != 0 || (entry != 1 && entry != 2))
      return EOutcome::REJECTED;
    m_state.wavelengthPair[entry - 1] = args.Int(7);
    return EOutcome::HANDLED;
  }
  const std::int32_t seconds = args.Int(5);
  if (m_state.mode == REFLECTION_MODE || seconds < MIN_PERIOD_S || seconds > MAX_PERIOD_S)
    return EOutcome::REJECTED;
  // Kept in seconds. IsInterRequested multiplies by 1000, and the largest, 9,999,000 ms, fits 32
  // bits.
  m_state.acquisitionPeriod = static_cast<std::uint32_t>(seconds);
  return EOutcome::HANDLED;
}

EOutcome CParserPDL::Rate(const CFrameArgs& args) {
  if (args.At(4) == ',') {
    const std::int32_t rate = args.Int(5);
    if (args.Int(2) != 0 || !IsOneOf(rate, STREAM_RATES)) return EOutcome::REJECTED;
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.rate = rate;
    // Derived from the rate and stored beside it under one lock; IsInterRequested reads only the
    // period.
    m_state.streamPeriod = RatePeriod(rate);
    return EOutcome::HANDLED;
  }
  const char what = args.At(2);
  if (what == 'o' && args.At(3) == '?') {
    SendText(m_owner, ">So0001<");
    return EOutcome::HANDLED;
  }
  // The query form is answered before this test, so it needs no "<" at offset 7.
  if (args.At(7) != '<') return EOutcome::REJECTED;
  // Accepted without storing anything; the query above gives the same answer afterwards.
  if (what == 'o') return EOutcome::HANDLED;
  if (what == 'p') {
    SendText(m_owner, ">Sp12,03,02<");
    return EOutcome::HANDLED;
  }
  return EOutcome::REJECTED;
}

// ---- Emission ----

unsigned CParserPDL::IsInterRequested() {
  if (!m_owner) return 0;
  char packet[STREAM_PACKET_BUFFER];
  bool endsAcquisition = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Unlike the base throttle, a tick that is not past the stored one (as
    // after a wrap) only restarts the wait.
    const std::uint32_t now = VexaGetTickCount();
    if (now <= m_lastEmissionTick) {
      m_lastEmissionTick = now;
      return 0;
    }
    const std::uint32_t elapsed = now - m_lastEmissionTick;
    if (m_state.mode == PDL_MODE) {
      if (elapsed < m_state.acquisitionPeriod * 1000u) return 0;
      // Counted before the packet is built, since the packet carries the count and Average divides
      // by it.
      ++m_state.packetCount;
      // Not an equality test, because "M" may lower the limit during an acquisition: with 5
      // packets sent and a new limit of 3, the sixth is the last.
      endsAcquisition = m_state.packetCount >= m_state.packetsPerAcquisition;
    } else if (elapsed < m_state.streamPeriod) {
      return 0;
    }
    // The next wait runs from this poll, not from the time the packet was due, so a late poll
    // delays the later packets and none are made up.
    m_lastEmissionTick = now;
    if (m_state.mode == PDL_MODE) {
      if (m_state.cplSelection) BuildCPL(packet, endsAcquisition);
      else BuildDUT(packet, endsAcquisition);
    } else if (m_state.minReflectionReport == 0) {
      BuildMinReflection(packet, 0);
      // Sent once: reflection packets follow until an offset command in reflection mode sets the
      // field to 0 again.
      m_state.minReflectionReport = -1;
    } else {
      BuildReflection(packet, 0);
    }
  }
  // The polling thread already holds the polling lock, which is re-entrant.
  if (endsAcquisition) m_owner->SetInterMode(0);
  // Both modes send 75 bytes, as every builder used here fills the packet to that size. m_lock is
  // already released.
  m_owner->InsertFifoOut(packet, STREAM_PACKET_SIZE);
  return STREAM_PACKET_SIZE;
}
