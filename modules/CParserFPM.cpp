// The fast power meters' command interpreter core.

#include <vexa6/modules/CParserFPM.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

// Each code is a rate in tenths: "000040" stands for 4 a second. Identity sends the table and
// IsRateCode searches it, so what is announced and what is accepted stay the same.
constexpr char PERIOD_TABLE[] =
    "163840;081920;040960;020480;010240;005120;002560;001280;000640;000320;000160;000080;"
    "000040;000020;000010;000005;000002;000001;";
constexpr unsigned RATE_CODE_WIDTH = 7;  // six digits and ";"

constexpr char IDENTITY_TAIL[] = "000000;000000;I000040;S000080;D00;0;0334;1000;+0.001000E+00;";
constexpr char CHANNEL_IDENTITY[] =
    "0480;D01;H0;T0;C0000.0100;L1100.0000;1600.0000;E06;E01+5.000000E-03;+1.000000E-04;"
    "E02+1.000000E-04;+1.000000E-06;E03+1.000000E-06;+1.000000E-08;E04+1.000000E-07;"
    "+1.000000E-09;E05+1.000000E-08;+1.000000E-11;E06+1.000000E-10;+1.000000E-12;"
    "E51+5.000000E-03;+5.000000E-05;E52+5.000000E-05;+1.000000E-06;E53+1.000000E-06;"
    "+1.000000E-08;E54+1.000000E-07;+1.000000E-09;E55+1.000000E-08;+1.000000E-11;"
    "E56+0.000000E-00;+0.000000E-00;U3;O+1.000000E+00;R+1.000000E-03;L1550.0000;C05;E00;H0;"
    "M0001;";

// IsRateCode steps through the table by this width, so an entry of another length would shift all
// entries after it.
static_assert(sizeof PERIOD_TABLE - 1 == 18 * RATE_CODE_WIDTH, "18 rate codes");
static_assert(sizeof CHANNEL_IDENTITY - 1 == 484, "the channel text is 484 bytes");
// The terms 5, 3 and 3 are the fixed parts of the format in Identity: "0193;", a two-digit channel
// count with its semicolon, and "20;". The table adds 126 bytes and the tail 60.
static_assert(5 + 3 + 3 + (sizeof PERIOD_TABLE - 1) + (sizeof IDENTITY_TAIL - 1) == 197,
              "the module text is 197 bytes");

// The BC buffer's size (its count is 16 bits): an emission never exceeds it.
constexpr std::uint64_t BC_CAPACITY = 65535;
// A continuous emission at the highest possible period holds at most this
// many power records, and the period never exceeds this many seconds.
constexpr unsigned MAX_RECORDS_PER_EMISSION = 128;
constexpr unsigned MAX_PERIOD_SECONDS = 8;

// The count of readings still to deliver in the current non-continuous
// acquisition, over all channels. It belongs to the library, not to an
// interpreter: a new interpreter goes on from the count the last one left.
struct PointsRemaining {
  // Interpreters share the count but each has its own m_lock, so the count needs this one. It is
  // taken after m_lock, in BuildNonContinuousPacket.
  std::mutex lock;
  // Tells a count that was not yet filled in from one that has run down to 0.
  bool set = false;
  std::uint32_t count = 0;
};

// The local static is built on first use, which the language makes safe when several threads
// arrive at once.
PointsRemaining& Points() {
  static PointsRemaining points;
  return points;
}

// Writes the bits low byte first whatever the host's byte order: 1.0 is 0x3F800000 and goes out as
// 00 00 80 3F. The caller provides four bytes of room.
void PutFloat(char* at, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// The range number takes bits 2 to 5 and the range bit 6: range 1 with number 3 gives 0x4C.
char RangeByte(ERange range, ERangeNumber number) {
  return static_cast<char>(((static_cast<unsigned>(number) & 0x0F) << 2) |
                           ((static_cast<unsigned>(range) & 1) << 6));
}

}  // namespace

CParserFPM::CParserFPM(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {
  // The interpreter works from its own copy of the table, which travels with the state when it is
  // copied.
  m_state.periodTable = PERIOD_TABLE;
}

CParserFPM::CParserFPM(const CParserFPM& other) : CParser(other) { *this = other; }

CParserFPM& CParserFPM::operator=(const CParserFPM& other) {
  if (this == &other) return *this;
  // Both locks are held for the whole copy, so no thread sees settings half replaced, and taking
  // them together avoids deadlock between opposite assignments. The remaining-readings count is
  // not part of the state and is not copied.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserFPM::~CParserFPM() = default;

// ---- Commands ----

int CParserFPM::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserFPM>({
      {'!', &CParserFPM::Stop},
      {'*', &CParserFPM::Start},
      {'C', &CParserFPM::Digits},
      {'E', &CParserFPM::RangeNumber},
      {'F', &CParserFPM::Reference},
      {'L', &CParserFPM::Wavelength},
      {'M', &CParserFPM::Averages},
      {'O', Nothing},
      {'Q', StatusQuery},
      {'S', &CParserFPM::Rate},
      {'T', ClearStatus},
      {'W', &CParserFPM::BlockInput},
      {'c', &CParserFPM::Calibrate},
      {'e', EchoOn},
      {'f', &CParserFPM::Frequency},
      {'h', &CParserFPM::Range},
      {'i', &CParserFPM::Identity},
      {'r', Nothing},
      {'t', &CParserFPM::SelfTestOrTrigger},
      {'u', &CParserFPM::Unit},
      {'v', Version},
      {'x', Nothing},
  });
  // With no owner or no frame there is nothing to run or to notify, yet the result is still 1.
  if (!m_owner || !frame) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  bool running;
  {
    // Held just long enough to read the mode. It must be free again before RunCommand, since Start
    // and Stop call SetInterMode, whose polling lock comes before this one.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    running = m_state.acquisitionMode == 2;
  }
  const CFrameArgs args(frame, FrameLength());
  // During a non-continuous acquisition (mode 2) "!" is the one command that runs. Others do not
  // reach their handler and are reported as not handled.
  const bool handled = (!running || args.Letter() == '!') &&
                       RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED;
  Notify(window, notify, handled);
  return 1;
}

EOutcome CParserFPM::Stop(const CFrameArgs&) {
  // Interrupt mode goes off first: no poll can then find the stopped mode
  // with streaming still on.
  m_owner->SetInterMode(0);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Mode 3 is the stopped mode: IsInterRequested returns 0 for it before looking at the period.
  m_state.acquisitionMode = 3;
  return EOutcome::HANDLED;
}

EOutcome CParserFPM::Start(const CFrameArgs& args) {
  const std::uint32_t mode = args.UInt(2);
  // Modes 1 (continuous) and 2 (non-continuous) are the two that can be started; a rejected number
  // leaves a current acquisition untouched.
  if (mode != 1 && mode != 2) return EOutcome::REJECTED;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_state.acquisitionMode = static_cast<std::int32_t>(mode);
    // For a triggered start the trigger wait stands in for the period until the first block. With
    // a period of 500, savedPeriod becomes 500 and BuildNonContinuousPacket puts it back. The
    // saving has to come first, or the 500 would be lost.
    if (mode == 2 && m_state.triggerMode == 1) {
      m_state.savedPeriod = m_state.period;
      m_state.period = m_state.triggerWait;
      // The wait counts from the start, not from whatever was emitted last,
      // so the first block comes one trigger wait later.
      m_lastEmissionTick = VexaGetTickCount();
    }
  }
  // Interrupt mode goes on last, once mode and period are in place, so a poll cannot meet a
  // half-prepared start. It is called outside m_lock because of the lock order.
  m_owner->SetInterMode(1);
  return EOutcome::HANDLED;
}

EOutcome CParserFPM::Digits(const CFrameArgs& args) {
  // The handler takes the arguments from their offsets and DoCCommand decides; a result other than
  // 1 is reported as rejected. The handlers below follow the same pattern.
  return Outcome(DoCCommand(args.UInt(2), args.UInt(5)) == 1);
}

EOutcome CParserFPM::RangeNumber(const CFrameArgs& args) {
  return Outcome(DoECommand(args.UInt(2), args.UInt(5)) == 1);
}

EOutcome CParserFPM::Reference(const CFrameArgs& args) {
  return Outcome(DoFCommand(args.UInt(2)) == 1);
}

EOutcome CParserFPM::Frequency(const CFrameArgs& args) {
  // The word is tested first, so another command that begins with "f" cannot reach DoFreqCommand
  // and change the rate.
  return Outcome(args.Begins(">freq") && DoFreqCommand(args.UInt(5), args.UInt(10)) == 1);
}

EOutcome CParserFPM::Range(const CFrameArgs& args) {
  return Outcome(args.Begins(">hdr") && DoHdrCommand(args.UInt(4), args.UInt(7)) == 1);
}

EOutcome CParserFPM::Identity(const CFrameArgs& args) {
  const std::int32_t selector = args.Int(2);
  if (CheckiCommandArguments(selector) != 1) return EOutcome::REJECTED;
  // The channel text is constant and needs no lock; selector 0 asks for the module text, which is
  // put together below.
  if (selector != 0) {
    SendText(m_owner, CHANNEL_IDENTITY);
    return EOutcome::HANDLED;
  }
  char text[256];
  std::string table;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Copied under the lock so that the formatting and the sending can run without it.
    table = m_state.periodTable;
  }
  const int n = std::snprintf(text, sizeof text, "0193;%02u;20;%s%s", GetNbrOfChannels(),
                              table.c_str(), IDENTITY_TAIL);
  if (n <= 0) return EOutcome::REJECTED;
  // snprintf returns the length the full text would have had, so the minimum keeps the send within
  // the buffer should a longer table cut the text.
  m_owner->InsertFifoOut(text, std::min<unsigned>(static_cast<unsigned>(n), sizeof text - 1));
  return EOutcome::HANDLED;
}

EOutcome CParserFPM::Wavelength(const CFrameArgs& args) {
  // The part at offset 10 counts thousandths: 1550 and 250 give 1550.25.
  return Outcome(DoLCommand(args.UInt(2), args.UInt(5) + args.UInt(10) / 1000.0) == 1);
}

EOutcome CParserFPM::Averages(const CFrameArgs& args) {
  return Outcome(DoMCommand(args.UInt(2), args.UInt(5)) == 1);
}

EOutcome CParserFPM::Rate(const CFrameArgs& args) {
  return Outcome(DoSCommand(args.UInt(2), args.UInt(7)) == 1);
}

EOutcome CParserFPM::SelfTestOrTrigger(const CFrameArgs& args) {
  // Two commands share the letter "t"; a "<" at offset 2 marks the self-test, and anything else
  // must be a complete trigger command.
  if (args.At(2) == '<') return SelfTest(m_owner, args);
  // The number at offset 20 must be there, though its value is not used.
  return Outcome(args.Begins(">trig") && args.HasDecimal(20) &&
                 DoTrigCommand(args.UInt(5), args.UInt(8), args.UInt(10), args.UInt(15)) == 1);
}

EOutcome CParserFPM::Unit(const CFrameArgs& args) {
  return Outcome(args.Begins(">unit") && DoUnitCommand(args.UInt(5), args.UInt(8)) == 1);
}

EOutcome CParserFPM::BlockInput(const CFrameArgs&) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The lock covers the call because blockSent, part of the copied state, is handed over by
  // address.
  BlockInputOnce(m_owner, &m_state.blockSent);
  return EOutcome::HANDLED;
}

EOutcome CParserFPM::Calibrate(const CFrameArgs& args) {
  if (DocCommand(args.UInt(2)) != 1) return EOutcome::REJECTED;
  // Sleeps without holding m_lock in this handler, so other threads can go on polling.
  // ParseCommand notifies after the handler returns, which puts the completion message after these
  // 15 seconds. A rejected command does not wait.
  VexaSleep(15000);
  return EOutcome::HANDLED;
}

// Reads the table without taking the lock, so the caller must hold m_lock, as DoFreqCommand and
// DoSCommand do.
bool CParserFPM::IsRateCode(unsigned code) const {
  if (code > 999999) return false;
  char digits[16];
  // Pads with zeros to the six digits of an entry: 40 becomes "000040".
  std::snprintf(digits, sizeof digits, "%.6u", code);
  // Moves by whole entries, so digits that straddle two codes cannot match. The bound also keeps
  // the semicolon's index inside the table.
  for (std::size_t at = 0; at + RATE_CODE_WIDTH <= m_state.periodTable.size();
       at += RATE_CODE_WIDTH)
    if (m_state.periodTable.compare(at, 6, digits) == 0 && m_state.periodTable[at + 6] == ';')
      return true;
  return false;
}

unsigned CParserFPM::RetHighestPossPeriod(unsigned blockRate) {
  // A block rate of 0 puts no record in an emission: any period up to the
  // ceiling keeps within the bound, as for the lowest rates.
  if (blockRate == 0) return 1000 * MAX_PERIOD_SECONDS;
  // Records per second over all channels, multiplied in 64 bits so that a large rate cannot
  // overflow.
  const std::uint64_t perBlock = std::uint64_t{GetNbrOfChannels()} * blockRate;
  // Whole seconds, rounded down to keep the record bound: two channels at rate 20 make 40 records
  // a second, 128 / 40 gives 3, so the period may be 3000 ms with 120 records.
  const std::uint64_t seconds = perBlock ? MAX_RECORDS_PER_EMISSION / perBlock : MAX_PERIOD_SECONDS;
  return 1000 * static_cast<unsigned>(std::min<std::uint64_t>(seconds, MAX_PERIOD_SECONDS));
}

int CParserFPM::DoFreqCommand(unsigned channel, unsigned code) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (channel != 0 || !IsRateCode(code)) return 0;
  // Codes are tenths and the block rate is whole, so 40 gives 4 and 5 gives 0, the case
  // RetHighestPossPeriod handles apart.
  const unsigned rate = code / 10;
  if (m_state.acquisitionMode == 1) {
    if (rate > m_state.maxBlockRate) return 0;
    m_state.blockRate = rate;
    // A higher rate puts more records in an emission, so the period may have to shrink: with one
    // channel, a period of 8000 and a new rate of 64, it becomes 2000. A shorter period stays.
    m_state.period = std::min(m_state.period, RetHighestPossPeriod(rate));
    return 1;
  }
  m_state.blockRate = rate;
  return 1;
}

int CParserFPM::DoSCommand(unsigned channel, unsigned code) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (channel != 0) return 0;
  // The code is in tenths, as in DoFreqCommand, but the fraction is kept here: code 5 is 0.5 a
  // second and gives a period of 2000 ms.
  float rate = static_cast<float>(code * 0.1);
  if (rate > static_cast<float>(m_state.maxBlockRate)) return 0;
  // Every accepted code is at least 1, so the division below is safe.
  if (!IsRateCode(code)) return 0;
  // A rate above the emission limit is lowered to it rather than rejected; just the block-rate
  // limit above rejects.
  if (rate > static_cast<float>(m_state.maxEmissionRate))
    rate = static_cast<float>(m_state.maxEmissionRate);
  const auto period = static_cast<std::uint32_t>(1000.0 / static_cast<double>(rate));
  const unsigned highest = RetHighestPossPeriod(m_state.blockRate);
  // The result 0 does not mean that nothing changed: the period is moved to the longest one
  // allowed. Code 1 asks for about 10 s, beyond the 8 s ceiling, so it ends here.
  if (period > highest) {
    m_state.period = highest;
    return 0;
  }
  m_state.period = period;
  return 1;
}

int CParserFPM::DoMCommand(unsigned channel, unsigned averages) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (DoValidateChanArg(channel) != 1 || averages > m_state.maxAverages) return 0;
  // Takes the averages first and the channel second, the reverse of this method's own parameters.
  SetNbrOfAverage(averages, channel);
  return 1;
}

int CParserFPM::DoTrigCommand(unsigned mode, unsigned firstCount, unsigned secondCount, unsigned) {
  // The two counts are checked for range but not kept, and the fourth argument is ignored; the
  // mode alone is stored.
  if (mode > 1 || firstCount > READINGS_PER_ACQUISITION || secondCount > READINGS_PER_ACQUISITION)
    return 0;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Start reads the mode, so a trigger set now delays the first block of the next acquisition
  // started in mode 2.
  m_state.triggerMode = static_cast<std::int32_t>(mode);
  return 1;
}

// ---- Records ----

float CParserFPM::GetRandomPower(EFPMUnit unit, double reference, double) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Seeds on the first reading; testing and clearing the flag under the lock lets one thread
    // alone do it.
    if (m_state.seedPending) {
      m_state.seedPending = 0;
      VexaSRand(static_cast<unsigned>(VexaGetTime()));
    }
  }
  // A draw from 0 to 32767 is scaled to 0 to 9999, which makes p run from 20.0 to 20.9999.
  const int k = (VexaRand() + 1) * 9999 / 32768;
  const double p = 20.0 + k * 0.0001;
  // p is in microwatts, and the factor 0.001 turns it into milliwatts for the logarithms: 20 gives
  // about -16.99 dBm. For dB the reference is in milliwatts too, so 20 against a reference of 0.02
  // is 0 dB. Any other unit gets p unchanged.
  switch (unit) {
    case FPM_UNIT_WATT: return static_cast<float>(p * 1e-6);
    case FPM_UNIT_DBM: return static_cast<float>(10.0 * std::log10(p * 0.001));
    case FPM_UNIT_DB: return static_cast<float>(10.0 * std::log10(p * 0.001 / reference));
    default: return static_cast<float>(p);
  }
}

int CParserFPM::GetRandomPacket(char* record, unsigned channel) {
  // The lock is recursive, which this method relies on: IsInterRequested already holds it, and
  // GetRandomPower takes it once more.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ERange range = FPM_RANGE_NORMAL;
  ERangeNumber number = FPM_RANGE_NUMBER_MIN;
  GetRangeInfo(range, number, channel);
  const unsigned unit = GetUnits(channel);
  // The unit takes bits 0 to 2, and bit 3 tells that the channel is averaging.
  record[0] = static_cast<char>((unit & 0x07) | (GetAveragingState(channel) ? 0x08 : 0));
  // Channels count from 1 in the code but from 0 in the record. The significant digits take the
  // top three bits: channel 2 with 4 digits gives 0x81.
  record[1] = static_cast<char>(((channel - 1) & 0x1F) | ((GetNbrSignDig(channel) & 0x07u) << 5));
  record[2] = RangeByte(range, number);
  PutFloat(record + 3, GetRandomPower(static_cast<EFPMUnit>(unit), GetCurrentRef(channel), 0.0));
  return 1;
}

int CParserFPM::GetReferencePacket(char* record, unsigned channel) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  ERange range = FPM_RANGE_NORMAL;
  ERangeNumber number = FPM_RANGE_NUMBER_MIN;
  GetRangeInfo(range, number, channel);
  record[0] = static_cast<char>(0x21 | (GetAveragingState(channel) ? 0x08 : 0));
  record[1] = static_cast<char>(0x60 + channel - 1);
  record[2] = RangeByte(range, number);
  // The stored reference is in milliwatts, as GetRandomPower uses it, and the record carries
  // watts: 0.02 is sent as 0.00002.
  PutFloat(record + 3, static_cast<float>(GetCurrentRef(channel) * 0.001));
  return 1;
}

int CParserFPM::GetNonContRandomPacket(char* block, unsigned size, unsigned channel,
                                       unsigned readings, int last) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // The three header bytes are written unconditionally below, so a smaller block is refused before
  // anything is stored.
  if (size < 3) return 0;
  ERange range = FPM_RANGE_NORMAL;
  ERangeNumber number = FPM_RANGE_NUMBER_MIN;
  GetRangeInfo(range, number, channel);
  const unsigned unit = GetUnits(channel);
  // Bit 7 marks the channel's block as belonging to the last emission of the acquisition.
  block[0] = static_cast<char>((unit & 0xFF) | (last ? 0x80 : 0));
  block[1] = static_cast<char>(0x60 + channel - 1);
  block[2] = RangeByte(range, number);
  const double reference = GetCurrentRef(channel);
  for (unsigned i = 0; i < readings; ++i) {
    // The whole value must fit, not only its first byte.
    const unsigned at = 3 + 4 * i;
    // A block of 15 bytes holds three readings, at 3, 7 and 11; a fourth would need 19 and returns
    // 0, leaving the first three in place.
    if (at + 4 > size) return 0;
    PutFloat(block + at, GetRandomPower(static_cast<EFPMUnit>(unit), reference, 0.0));
  }
  return 1;
}

// ---- Emissions ----

bool CParserFPM::Fits(std::uint64_t size) {
  const std::uint64_t held = m_owner->NbBytesBC(m_slot);
  // The first test guards the subtraction: with more bytes held than the capacity, the unsigned
  // difference would wrap to a huge free room.
  return held <= BC_CAPACITY && size <= BC_CAPACITY - held;
}

unsigned CParserFPM::IsInterRequested() {
  if (!m_owner) return 0;
  unsigned count = 0;
  bool ended = false;
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Stopped means silent, even when interrupt mode was left on by another
    // interpreter of the process.
    if (m_state.acquisitionMode != 1 && m_state.acquisitionMode != 2) return 0;
    // A poll before the period is over returns 0. So does a due one whose packet does not fit, as
    // count then stays 0.
    if (!EmissionDue(VexaGetTickCount(), m_state.period)) return 0;
    if (m_state.acquisitionMode == 1) {
      BuildContinuousPacket(count);
    } else {
      BuildNonContinuousPacket(count);
      // BuildNonContinuousPacket switches to mode 3 after the last block. The fact is noted under
      // the lock and acted on after its release.
      ended = m_state.acquisitionMode == 3;
    }
  }
  // Outside the interpreter lock: SetInterMode takes the polling lock,
  // which comes first in the lock order.
  if (ended) m_owner->SetInterMode(0);
  return count;
}

void CParserFPM::BuildContinuousPacket(unsigned& count) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  count = 0;
  const unsigned channels = GetNbrOfChannels();
  // Blocks that fall into one period, rounded down: 250 ms at rate 10 is 2.5 and gives 2. The
  // result may be 0, and then the packet is the mode byte plus a waiting reference.
  const auto blocks = static_cast<std::uint64_t>(m_state.period / 1000.0 * m_state.blockRate);
  const bool withReference = m_state.referenceChannel != -1;
  const std::uint64_t size =
      1 + RECORD_SIZE * blocks * channels + (withReference ? RECORD_SIZE : 0);
  // Too large for the free room: dropped whole (never cut, never written
  // past the buffer), and the waiting reference waits for the next one.
  if (!Fits(size)) return;
  // Resized after Fits has bounded the size to 65535, and before the records are written through a
  // raw pointer that does no checking.
  m_emission.resize(static_cast<std::size_t>(size));
  char* at = m_emission.data();
  *at++ = static_cast<char>(m_state.acquisitionMode);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (unsigned channel = 1; channel <= channels; ++channel) {
      GetRandomPacket(at, channel);
      at += RECORD_SIZE;
    }
  }
  if (withReference) {
    // The waiting channel is stored from 0, with -1 for none, while the record builder counts from
    // 1.
    GetReferencePacket(at, static_cast<unsigned>(m_state.referenceChannel) + 1);
    // Cleared once the record is built, so each request is reported a single time.
    m_state.referenceChannel = -1;
  }
  m_owner->AppendBC(m_emission.data(), static_cast<unsigned>(size));
  count = static_cast<unsigned>(size);
}

void CParserFPM::BuildNonContinuousPacket(unsigned& count) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  count = 0;
  const unsigned channels = GetNbrOfChannels();
  // The first block after a triggered start ends the wait and brings back the saved period. This
  // comes before the Fits test, so a block that finds no room is retried at the normal period.
  if (m_state.period == m_state.triggerWait && m_state.triggerMode == 1)
    m_state.period = m_state.savedPeriod;

  PointsRemaining& points = Points();
  std::lock_guard<std::mutex> pointsGuard(points.lock);
  if (!points.set) {
    // The count covers all channels together: with two channels and blocks of 100 readings, one
    // emission takes 200 off it.
    points.count = channels * READINGS_PER_ACQUISITION;
    points.set = true;
  }
  // Judged on what remains before this block is subtracted, because the block's length and its
  // last-block marks depend on the answer.
  const bool last = points.count < m_state.lastBlockThreshold;
  const int wanted = GetNbOfPntsPerChannelPerBlock(last ? 1 : 0);
  // The lower bound matters for the conversion: a wanted count of -1 would turn into 4294967295
  // readings.
  const unsigned n =
      static_cast<unsigned>(std::clamp(wanted, 0, static_cast<int>(MAX_BLOCK_READINGS)));
  const unsigned blockSize = 3 + 4 * n;
  // Three bytes of packet header, then for each channel three bytes and four per reading: two
  // channels with 100 readings make 3 + 2 * 403 = 809.
  const unsigned size = 3 + channels * blockSize;
  // A block that does not fit is not counted: the acquisition goes on once
  // the reader has made room, and still delivers every reading.
  if (!Fits(size)) return;
  m_emission.resize(size);
  char* at = m_emission.data();
  // Written while the mode is still 2, so the last packet carries 2 as well, although the mode
  // becomes 3 further down.
  at[0] = static_cast<char>(m_state.acquisitionMode);
  // The reading count goes low byte first: 300 is sent as 0x2C 0x01.
  at[1] = static_cast<char>(n & 0xFF);
  at[2] = static_cast<char>((n >> 8) & 0xFF);
  at += 3;
  for (unsigned channel = 1; channel <= channels; ++channel) {
    // The result needs no check, since blockSize was computed from the same n and holds exactly
    // that many readings.
    GetNonContRandomPacket(at, blockSize, channel, n, last ? 1 : 0);
    at += blockSize;
    // A count left by a meter with other blocks may end below one block.
    points.count -= std::min(points.count, n);
  }
  // Refills the shared count for the next acquisition and stops this one; IsInterRequested sees
  // mode 3 and turns interrupt mode off.
  if (last) {
    points.count = channels * READINGS_PER_ACQUISITION;
    m_state.acquisitionMode = 3;
  }
  m_owner->AppendBC(m_emission.data(), size);
  count = size;
}
