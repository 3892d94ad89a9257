// The PMD analyser's command interpreter: setup, commands, acquisitions and
// motor activities.

#include <vexa6/modules/CParserPmd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "modules/PmdFamily.h"
#include "platform/settings_store.h"
#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

constexpr unsigned char BIT_ACQUIRING = 0x04;
constexpr unsigned char BIT_MOTOR = 0x10;
// This bit and BIT_BUSY describe the current command and are handled in ParseCommand; the two
// above follow the activity that is running.
constexpr unsigned char BIT_FAILED = 0x20;
constexpr unsigned char BIT_BUSY = 0x40;

// Values of m_acqState. Each start method requires IDLE, so at most one activity runs at a time,
// and it shares the one period and last emission tick.
constexpr std::int32_t IDLE = 0, DC_ACQ = 1, FILTERED_ACQ = 2, RAW_ACQ = 3, MOTOR_RESET = 4,
                       MOTOR_MOVE = 5;

// Also sets the packet size: a scan sends as many samples per packet as its rate yields in 80 ms.
constexpr std::uint32_t SCAN_PERIOD_MS = 80;
constexpr std::uint32_t RESET_PERIOD_MS = 10000;
constexpr std::uint32_t MOVE_PERIOD_MS = 2000;

// Distance from the scanning center down to the scan start, indexed by range. Range 3 around 11000
// starts at 11000 - 400 = 10600.
constexpr std::uint32_t LOWER_SPAN[] = {50, 100, 200, 400, 1000, 2000, 4000, 10000, 4000, 4000};
// Distance from the center up to the scan stop. It equals the lower span except in ranges 8 and 9,
// which reach further up than down.
constexpr std::uint32_t UPPER_SPAN[] = {50, 100, 200, 400, 1000, 2000, 4000, 10000, 7000, 16000};
// Divides the sample count to give samples per second, so a longer scan sends smaller packets.
constexpr std::uint32_t SCAN_TIME_S[] = {1, 2, 4, 8, 18, 36, 72, 172, 100, 172};

constexpr char POLARIZATION_FACTOR[] = "1.5";

// The value as it must lie in memory to go out most significant byte first.
std::uint16_t Wire16(std::uint16_t v) {
  // On a big-endian machine the value already lies in the right order, and swapping would spoil
  // it.
  if constexpr (std::endian::native == std::endian::little) return CParserPmd::WORDBigToLittle(v);
  return v;
}
std::uint32_t Wire32(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return CParserPmd::DWORDBigToLittle(v);
  return v;
}

// Appends numbers most significant byte first.
class Reply {
 public:
  // The appenders do not check for room, so a new reply must keep its total within the 64 bytes of
  // m_bytes.
  void Byte(std::uint8_t v) { m_bytes[m_size++] = v; }
  void Word(std::uint16_t v) {
    const std::uint16_t w = Wire16(v);
    // Copied with memcpy because a leading length byte puts the numbers at odd offsets, where a
    // direct 16-bit store could be misaligned.
    std::memcpy(m_bytes + m_size, &w, 2);
    m_size += 2;
  }
  void DWord(std::uint32_t v) {
    const std::uint32_t w = Wire32(v);
    std::memcpy(m_bytes + m_size, &w, 4);
    m_size += 4;
  }
  void SendTo(CSimulMod* owner) const { owner->InsertFifoOut(m_bytes, m_size); }

 private:
  unsigned char m_bytes[64] = {};  // the largest reply, the range block, has 43
  unsigned m_size = 0;
};

// Keeps the low 16 bits, so -1 turns into 65535, which the checks in SelectRange and
// SelectWaveLength refuse.
std::uint16_t Low16(std::int32_t n) { return static_cast<std::uint16_t>(n); }

}  // namespace

CParserPmd::CParserPmd(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {
  // Has to precede the draw of dcLevel below for that level to depend on the clock.
  VexaSRand(static_cast<unsigned>(VexaGetTime()));
  if (m_owner) m_owner->SetTruePollingMode(1);
  // Each interpreter works on its own tables because SetExtendedRanges changes entries of them.
  std::copy(std::begin(LOWER_SPAN), std::end(LOWER_SPAN), m_state.lowerSpan);
  std::copy(std::begin(UPPER_SPAN), std::end(UPPER_SPAN), m_state.upperSpan);
  std::copy(std::begin(SCAN_TIME_S), std::end(SCAN_TIME_S), m_state.scanTime);
  m_state.dcLevel = static_cast<std::uint16_t>(VexaRand() % 39321);
  // Two wavelengths are in use, matching the index limit of 1 in SelectWaveLength and
  // SetScanningCenter. The zeros still go out, as setup block 0 sends all eight.
  m_state.waveLengthBlock = {{1550, 1310, 0, 0, 0, 0, 0, 0}};
  m_state.centerBlock = {{11000, 11000, 0, 0, 0, 0, 0, 0}};
  // The limits must agree with the center and range in the same block: 11000 and range 3 give
  // 10600 to 11400.
  m_state.scanBlock = {0,
                       1550,
                       11000,
                       11000 - LOWER_SPAN[3],
                       11000 + UPPER_SPAN[3],
                       200,
                       3,
                       static_cast<std::uint16_t>(vexa6::pmd::FILTERED_POINTS),
                       5,
                       2};
}

// The base is built from slot and owner alone, so the rest of the source is read after its lock is
// taken. The new object's own lock is not needed, as no other thread knows it yet.
CParserPmd::CParserPmd(const CParserPmd& other) : CParser(other.m_slot, other.m_owner) {
  std::lock_guard<std::mutex> guard(other.m_lock);
  CopyFrom(other);
}

CParserPmd& CParserPmd::operator=(const CParserPmd& other) {
  // Assigning an object to itself must not reach scoped_lock, which would lock the same mutex
  // twice.
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CopyFrom(other);
  return *this;
}

// The caller holds other.m_lock, and this object's lock too if other threads can already reach it.
void CParserPmd::CopyFrom(const CParserPmd& other) {
  CParser::operator=(other);
  // Own copies of the buffers: a copy never frees or fills its source's.
  m_state = other.m_state;
  // Loaded explicitly because an atomic cannot be assigned from another atomic.
  m_acqState = other.m_acqState.load();
  // A switch recorded in the source is applied by the call that recorded it, so it must not be
  // carried over and applied again.
  m_interChange = InterChange::None;
}

CParserPmd::~CParserPmd() = default;

std::uint16_t CParserPmd::WORDBigToLittle(std::uint16_t value) {
  // The shifts work on int, and the cast drops what moved above bit 15: 0x1234 gives 0x3412.
  return static_cast<std::uint16_t>(value >> 8 | value << 8);
}

std::uint32_t CParserPmd::DWORDBigToLittle(std::uint32_t value) {
  // Swaps the bytes within each half and then exchanges the halves: 0x12345678 gives 0x78563412.
  return static_cast<std::uint32_t>(WORDBigToLittle(static_cast<std::uint16_t>(value))) << 16 |
         WORDBigToLittle(static_cast<std::uint16_t>(value >> 16));
}

// ---- Frames ----

int CParserPmd::ParseCommand(const char* frame, int /*notify*/) {
  static constexpr auto COMMANDS = MakeCommands<CParserPmd>({
      {'!', &CParserPmd::Stop},
      {'#', &CParserPmd::OpticAC},
      {'$', &CParserPmd::RawScan},
      {'*', &CParserPmd::FilteredScan},
      {'?', &CParserPmd::DC},
      {'@', &CParserPmd::OpticAC},
      {'C', &CParserPmd::CCommand},
      {'E', &CParserPmd::ECommand},
      {'F', &CParserPmd::FCommand},
      {'G', Nothing},
      {'P', &CParserPmd::PCommand},
      {'R', Nothing},
      {'W', &CParserPmd::BlockInput},
      {'e', EchoOn},
      {'i', &CParserPmd::Setup},
      {'t', SelfTest},
      {'v', Version},
  });
  // No status bit can be set without an owner, so the return value of 0 is the sole sign of
  // failure here.
  if (!m_owner) return 0;
  // Held for the whole command, including the part after m_lock is released, so that the busy and
  // failed bits and the interrupt switch belong to one command at a time. It is taken before
  // m_lock; keep that order.
  std::lock_guard<std::mutex> serial(m_commandLock);
  // The failed bit speaks of the latest command, so the result of the one before is wiped first.
  m_owner->ClearStatusBits(BIT_FAILED);
  m_owner->SetStatusBits(BIT_BUSY);
  const CFrameArgs args(frame, FrameLength());
  bool handled = false;
  InterChange change = InterChange::None;
  {
    // Every handler runs under m_lock.
    std::lock_guard<std::mutex> guard(m_lock);
    handled = RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED;
    // Takes the switch recorded by the handler and resets the field, so the next command or
    // polling pass does not apply it a second time.
    change = std::exchange(m_interChange, InterChange::None);
  }
  // Outside m_lock: the switch waits for the polling thread's pass, which
  // may be waiting for m_lock in the emission.
  ApplyInterChange(change);
  // Set before the busy bit drops, so a host that waits for busy to clear finds the result already
  // there.
  if (!handled) m_owner->SetStatusBits(BIT_FAILED);
  m_owner->ClearStatusBits(BIT_BUSY);
  // The notify argument is not used: the outcome is told by this value and the failed bit.
  return handled ? 1 : 0;
}

// The start and stop methods merely record a switch in m_interChange. ParseCommand and
// IsInterRequested pass it here once they have released m_lock.
void CParserPmd::ApplyInterChange(InterChange change) {
  if (change == InterChange::On) m_owner->SetInterMode(1);
  if (change == InterChange::Off) m_owner->SetInterMode(0);
}

EOutcome CParserPmd::Stop(const CFrameArgs&) { return Outcome(StopAcq() != 0); }

EOutcome CParserPmd::OpticAC(const CFrameArgs&) { return Outcome(ReadOpticAC() != 0); }

EOutcome CParserPmd::RawScan(const CFrameArgs&) { return Outcome(StartRawAcq() != 0); }

EOutcome CParserPmd::FilteredScan(const CFrameArgs&) { return Outcome(StartFilteredAcq() != 0); }

EOutcome CParserPmd::DC(const CFrameArgs&) { return Outcome(ReadDC(nullptr) != 0); }

EOutcome CParserPmd::CCommand(const CFrameArgs& args) {
  switch (args.At(2)) {
    case 'C':
      // The center's five digits end where the index digit begins.
      return Outcome(SetScanningCenter(Low16(args.Int(3, 5)), Low16(args.Int(8, 1))) != 0);
    case 'D': return Outcome(GetNextAcqDir() != 0);
    case 'H': return Outcome(SelectWaveLength(Low16(args.Int(3))) != 0);
    case 'L': return EOutcome::HANDLED;
    // Without the "?" the command is accepted and sends nothing.
    case 'N': return args.At(3) == '?' ? Outcome(GetNbWaveLength() != 0) : EOutcome::HANDLED;
    case 'P':
      // Moves to the scan end on the motor's own side of the center. StartScan makes the same
      // comparison, so the next scan starts from the position reached here.
      return Outcome(MoveMotorToPos(m_state.motorPosition <= m_state.scanBlock.scanningCenter
                                        ? m_state.scanBlock.scanStart
                                        : m_state.scanBlock.scanStop) != 0);
    case 'S': return Outcome(SelectRange(Low16(args.Int(3))) != 0);
    case 'U': SetExtendedRanges(Low16(args.Int(3))); return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

EOutcome CParserPmd::ECommand(const CFrameArgs& args) {
  switch (args.At(2)) {
    case 'D': return Outcome(StartDCAcq(static_cast<unsigned>(args.Int(3))) != 0);
    case 'F': return Outcome(StopDCAcq() != 0);
    case 'T': return Outcome(SelectDCGain(Low16(args.Int(3))) != 0);
    default: return EOutcome::REJECTED;
  }
}

EOutcome CParserPmd::FCommand(const CFrameArgs& args) {
  switch (args.At(2)) {
    case 'R': return Outcome(GetPolarizationFactor() != 0);
    case 'W': return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

EOutcome CParserPmd::PCommand(const CFrameArgs& args) {
  switch (args.At(2)) {
    case 'F': return EOutcome::HANDLED;
    case 'V': SendText(m_owner, "0"); return EOutcome::HANDLED;
    case 'W': return Outcome(MoveMotorToPos(static_cast<std::uint32_t>(args.Int(3))) != 0);
    case 'Z': return Outcome(ResetMotor() != 0);
    default: return EOutcome::REJECTED;
  }
}

EOutcome CParserPmd::BlockInput(const CFrameArgs&) {
  // Only the first: the host unblocks input once and expects it to stay.
  BlockInputOnce(m_owner, &m_state.inputBlockSent);
  return EOutcome::HANDLED;
}

EOutcome CParserPmd::Setup(const CFrameArgs& args) {
  // A negative index becomes a very large unsigned one and is refused by the default case of
  // GetSetup.
  return Outcome(GetSetup(static_cast<unsigned>(args.Int(2))) != 0);
}

// ---- Setup and queries ----

bool CParserPmd::IsRangeAllowed(unsigned range) const {
  // Range 0 has table entries but is refused here, and ranges 8 and 9 depend on the extended
  // switch at the moment of the call.
  return (range >= 1 && range <= 7) || ((range == 8 || range == 9) && m_state.extendedRanges != 0);
}

void CParserPmd::RecomputeScanLimits() {
  // Uses the center stored in scanBlock, so callers must update that field first.
  m_state.scanBlock.scanStart = m_state.scanBlock.scanningCenter - m_state.lowerSpan[m_state.range];
  m_state.scanBlock.scanStop = m_state.scanBlock.scanningCenter + m_state.upperSpan[m_state.range];
}

// Each block starts with a byte giving the number of bytes after it. Whoever adds a field must
// raise that number too, or the host loses its place in the FIFO.
int CParserPmd::GetSetup(unsigned index) {
  Reply reply;
  switch (index) {
    case 0:
      reply.Byte(16);
      for (std::uint16_t w : m_state.waveLengthBlock.wavelength) reply.Word(w);
      break;
    case 1:
      reply.Byte(32);
      for (std::uint32_t c : m_state.centerBlock.center) reply.DWord(c);
      break;
    case 4: {
      const ScanBlock& s = m_state.scanBlock;
      // Six words and four double words follow: 6 * 2 + 4 * 4 = 28.
      reply.Byte(28);
      reply.Word(s.waveLengthIndex);
      reply.Word(s.waveLength);
      reply.DWord(s.scanningCenter);
      reply.DWord(s.scanStart);
      reply.DWord(s.scanStop);
      reply.DWord(s.fixed200);
      reply.Word(s.range);
      reply.Word(s.pointCount);
      reply.Word(s.dcGain);
      reply.Word(s.fixed2);
      break;
    }
    case 6:
      reply.Byte(2);
      reply.Word(m_state.maxCenter);
      break;
    case 7:
      // The range block is the range table as it stands, plus the count of
      // ranges the host may offer.
      reply.Byte(42);
      reply.Word(m_state.rangeCount);
      // Sends every row of the table whatever rangeCount says, since the length byte is fixed: 2 +
      // 10 * 4 = 42.
      for (unsigned r = 0; r < NBR_OF_RANGES; ++r) {
        // The narrowing loses nothing, as the largest span is 16000.
        reply.Word(static_cast<std::uint16_t>(m_state.lowerSpan[r]));
        reply.Word(static_cast<std::uint16_t>(m_state.upperSpan[r]));
      }
      break;
    default: return 0;
  }
  // Reached by known indexes alone, so a refused query puts nothing into the FIFO.
  reply.SendTo(m_owner);
  return 1;
}

int CParserPmd::SelectRange(std::uint16_t range) {
  // Tested before any field changes, so a refused range leaves the selection intact and sends no
  // reply.
  if (!IsRangeAllowed(range)) return 0;
  m_state.range = range;
  // A running scan keeps the sample count of the measurement it sends: a
  // raw one may hold fewer samples than a synthesized one.
  if (m_acqState != FILTERED_ACQ && m_acqState != RAW_ACQ)
    m_state.pointCount = static_cast<std::uint16_t>(vexa6::pmd::FILTERED_POINTS);
  // The reported block gets the standard count even during a raw scan; the scan itself runs on
  // m_state.pointCount.
  m_state.scanBlock.pointCount = static_cast<std::uint16_t>(vexa6::pmd::FILTERED_POINTS);
  m_state.scanBlock.range = range;
  // The mask keeps the index within the eight entries of the block.
  const std::uint32_t center = m_state.centerBlock.center[m_state.scanBlock.waveLengthIndex & 7];
  // With center 11000, range 4 gives 10000 to 12000.
  m_state.scanBlock.scanStart = center - m_state.lowerSpan[range];
  m_state.scanBlock.scanStop = center + m_state.upperSpan[range];
  Reply reply;
  reply.Word(m_state.scanBlock.pointCount);
  reply.SendTo(m_owner);
  return 1;
}

int CParserPmd::SelectWaveLength(std::uint16_t index) {
  if (index > 1) return 0;
  m_state.scanBlock.waveLengthIndex = index;
  m_state.scanBlock.waveLength = m_state.waveLengthBlock.wavelength[index];
  // The center has to be in place before RecomputeScanLimits derives start and stop from it.
  m_state.scanBlock.scanningCenter = m_state.centerBlock.center[index];
  RecomputeScanLimits();
  return 1;
}

int CParserPmd::SetScanningCenter(std::uint32_t center, std::uint16_t index) {
  // Covers both arguments before anything is stored; a center equal to maxCenter is still
  // accepted.
  if (index > 1 || center > m_state.maxCenter) return 0;
  m_state.centerBlock.center[index] = center;
  // Reloads the center of the selected wavelength, which need not be the one just changed. Setting
  // the center of index 1 while index 0 is selected therefore leaves the scan limits as they are.
  m_state.scanBlock.scanningCenter =
      m_state.centerBlock.center[m_state.scanBlock.waveLengthIndex & 7];
  RecomputeScanLimits();
  return 1;
}

int CParserPmd::SelectDCGain(std::uint16_t gain) {
  // A gain from 0 to 63 is stored without a reply. Anything larger makes the meter choose: gain 5,
  // a fresh DC level and a one-byte reply with the gain. The host must read that byte in the
  // second case and not wait for it in the first.
  if (gain <= 63) {
    m_state.scanBlock.dcGain = gain;
    return 1;
  }
  m_state.scanBlock.dcGain = 5;
  m_state.dcLevel = static_cast<std::uint16_t>(VexaRand() % 26214);
  Reply reply;
  reply.Byte(5);
  reply.SendTo(m_owner);
  return 1;
}

void CParserPmd::SetExtendedRanges(std::uint16_t on) {
  m_state.extendedRanges = on;
  if (!on) return;  // switching off keeps the changed table on purpose
  m_state.scanTime[7] = 120;
  // Needed with the lower center set below: 6500 - 4000 = 2500, whereas the initial span of 10000
  // would take the unsigned scan start below zero.
  m_state.lowerSpan[7] = 4000;
  m_state.centerBlock.center[0] = 6500;
  m_state.centerBlock.center[1] = 6500;
  // Written directly because both wavelengths now share this center, whichever is selected.
  m_state.scanBlock.scanningCenter = 6500;
  RecomputeScanLimits();
  m_state.rangeCount = 10;
}

int CParserPmd::GetNbWaveLength() {
  Reply reply;
  reply.Word(2);
  reply.SendTo(m_owner);
  return 1;
}

int CParserPmd::GetNextAcqDir() {
  Reply reply;
  // The same comparison as in StartScan, so the reply foretells the next direction as long as
  // neither motor nor center changes: 1 runs from scan start to scan stop, 0 the other way.
  reply.Byte(m_state.motorPosition <= m_state.scanBlock.scanningCenter ? 1 : 0);
  reply.SendTo(m_owner);
  return 1;
}

int CParserPmd::GetPolarizationFactor() {
  // Leaves out the terminating 0 byte, so three characters are sent.
  m_owner->InsertFifoOut(POLARIZATION_FACTOR, sizeof POLARIZATION_FACTOR - 1);
  return 1;
}

int CParserPmd::ReadOpticAC() {
  m_owner->SetStatusBits(BIT_ACQUIRING);
  Reply reply;
  reply.Word(static_cast<std::uint16_t>(VexaRand() % 100));
  reply.SendTo(m_owner);
  // Cleared even when an acquisition had set it: the module does the same.
  m_owner->ClearStatusBits(BIT_ACQUIRING);
  return 1;
}

// ---- Acquisitions and motor ----

void CParserPmd::StartActivity(std::int32_t state, std::uint32_t period) {
  m_state.period = period;
  // The polling thread can see the new state at once, but it then waits for m_lock and so finds
  // the period and the tick already set.
  m_acqState = state;
  // Recorded only; the mode is switched after the handler has returned and m_lock is free.
  m_interChange = InterChange::On;
  // The first emission falls due one period from now.
  m_lastEmissionTick = VexaGetTickCount();
}

// Picks the direction from the side of the center the motor is on and puts it at that end at once.
// With the motor at 0 and limits 10600 to 11400 it jumps to 10600 and scans upwards.
void CParserPmd::StartScan(std::int32_t state) {
  if (m_state.motorPosition <= m_state.scanBlock.scanningCenter) {
    m_state.direction = 1;
    m_state.motorPosition = m_state.scanBlock.scanStart;
  } else {
    m_state.direction = 0;
    m_state.motorPosition = m_state.scanBlock.scanStop;
  }
  m_owner->SetStatusBits(BIT_ACQUIRING | BIT_MOTOR);
  // Passes on the period already stored, so callers must set m_state.period before calling.
  StartActivity(state, m_state.period);
}

void CParserPmd::ReleaseBuffers() {
  m_state.hasMeasure = false;
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<std::uint16_t>().swap(m_state.measure);
  m_state.hasPacket = false;
  std::vector<std::uint16_t>().swap(m_state.packet);
}

int CParserPmd::StartFilteredAcq() {
  // The range is checked again because the extended ranges may have been switched off after 8 or 9
  // was selected.
  if (!IsRangeAllowed(m_state.range) || m_acqState != IDLE) return 0;
  const unsigned points = vexa6::pmd::FILTERED_POINTS;
  const unsigned perSecond =
      m_state.scanTime[m_state.range] ? points / m_state.scanTime[m_state.range] : 0;
  // Less than one sample per second rounds down to 0 and cannot make a scan.
  if (perSecond == 0) return 0;
  // Samples due in one 80 ms period: 1000 per second give 80, while 10 per second give 0, raised
  // to 1 because an empty packet would never move the scan forward.
  const unsigned perPacket = std::max(1u, perSecond * SCAN_PERIOD_MS / 1000);
  try {
    m_state.packet.assign(perPacket, 0);
    m_state.hasPacket = true;
    // Must be set before BuildFilteredMeasure, which creates exactly this many samples.
    m_state.pointCount = static_cast<std::uint16_t>(points);
    BuildFilteredMeasure();
  } catch (const std::bad_alloc&) {
    // Either allocation may have failed, so both buffers are dropped and the state stays idle.
    ReleaseBuffers();
    m_state.pointCount = static_cast<std::uint16_t>(points);
    return 0;
  }
  m_state.pointsPerPacket = static_cast<std::uint16_t>(perPacket);
  m_state.period = SCAN_PERIOD_MS;
  m_state.pointsSent = 0;
  m_acqState = FILTERED_ACQ;
  StartScan(FILTERED_ACQ);
  return 1;
}

void CParserPmd::BuildFilteredMeasure() {
  m_state.measure = vexa6::pmd::SynthesizeMeasure(
      m_state.range, m_state.extendedRanges != 0, m_state.lowerSpan[m_state.range],
      m_state.upperSpan[m_state.range], m_state.pointCount);
  m_state.hasMeasure = true;
}

std::string CParserPmd::GetFrangeFilePath() {
  using namespace vexa6::platform;
  try {
    // Opened, not created: looking for the file leaves the store as it was.
    if (auto key = CSettingsKey::Open("SOFTWARE\\TARSEK\\ZR")) {
      std::uint32_t type = REG_NONE;
      std::vector<std::uint8_t> data;
      // A value that is missing, empty or of another type leads to the bare file name at the end.
      if (key->QueryValue("Path", &type, &data) == StoreResult::Ok && type == REG_SZ &&
          !data.empty()) {
        // The text ends at its first zero byte, or with the data if it has none.
        const auto end = std::find(data.begin(), data.end(), 0);
        return std::string(data.begin(), end) + "/BIN/SIMPMD.DAT";
      }
    }
  } catch (const std::bad_alloc&) {
  }
  // Relative, so the file is then looked for in the current directory. Running out of memory above
  // ends here too.
  return "SIMPMD.DAT";
}

void CParserPmd::LoadRawMeasure() {
  std::vector<std::uint16_t> loaded;
  // Loads into a local vector first, so a failed load leaves measure, hasMeasure and pointCount
  // untouched. StartRawAcq then finds no measurement and refuses.
  if (!vexa6::pmd::LoadStoredMeasure(GetFrangeFilePath(), &loaded)) return;
  m_state.measure = std::move(loaded);
  m_state.hasMeasure = true;
  m_state.pointCount = static_cast<std::uint16_t>(m_state.measure.size());
}

int CParserPmd::StartRawAcq() {
  // Raw scans exist for range 1 alone, which is why scanTime[1] is used below.
  if (m_state.range != 1 || m_acqState != IDLE) return 0;
  m_state.period = SCAN_PERIOD_MS;
  LoadRawMeasure();
  // The divisor is 2 and no command changes that entry. A file of 1000 samples gives 500 per
  // second, hence 500 * 80 / 1000 = 40 samples per packet.
  const unsigned perSecond = m_state.pointCount / m_state.scanTime[1];
  unsigned perPacket = 0;
  bool ready = perSecond != 0 && m_state.hasMeasure;
  if (ready) {
    perPacket = std::max(1u, perSecond * m_state.period / 1000);
    try {
      m_state.packet.assign(perPacket, 0);
      m_state.hasPacket = true;
    } catch (const std::bad_alloc&) {
      ready = false;
    }
  }
  if (!ready) {
    // Nothing of the failed start stays behind: idle means no buffers and
    // the synthesized sample count.
    ReleaseBuffers();
    m_state.pointCount = static_cast<std::uint16_t>(vexa6::pmd::FILTERED_POINTS);
    return 0;
  }
  m_state.pointsPerPacket = static_cast<std::uint16_t>(perPacket);
  m_state.pointsSent = 0;
  Reply reply;
  // The host learns the sample count before the first data packet, because m_lock is held here and
  // keeps the emission out until the handler is done.
  reply.DWord(m_state.pointCount);
  reply.SendTo(m_owner);
  m_acqState = RAW_ACQ;
  StartScan(RAW_ACQ);
  return 1;
}

std::uint16_t CParserPmd::BuildPacket() {
  // Limited by the real sizes of both vectors as well as by the counters, so the loop cannot run
  // past either buffer.
  const unsigned count = std::min<std::size_t>(m_state.pointCount, m_state.measure.size());
  const unsigned room = std::min<std::size_t>(m_state.pointsPerPacket, m_state.packet.size());
  unsigned copied = 0;
  while (m_state.pointsSent < count && copied < room) {
    // A downward scan sends the measurement from its end: with 1000 samples the first index is 999
    // and the last 0.
    const unsigned index = m_state.direction ? m_state.pointsSent : count - 1 - m_state.pointsSent;
    m_state.packet[copied++] = Wire16(m_state.measure[index]);
    // Stays in the state between calls, so the next packet goes on where this one ended.
    ++m_state.pointsSent;
  }
  // Returns bytes, not samples: 40 samples make 80. It is 0 when nothing was left to copy.
  return static_cast<std::uint16_t>(2 * copied);
}

// Runs for the "!" command and from the emission when a scan is complete. Both hold m_lock, so the
// switch-off is recorded and not made here.
int CParserPmd::StopAcq() {
  if (m_acqState != FILTERED_ACQ && m_acqState != RAW_ACQ) return 0;
  // StartScan left the motor at the starting end. From half the samples on it counts as having
  // reached the other end: of 1000 samples, 499 leave it and 500 move it.
  if (m_state.pointsSent >= m_state.pointCount / 2)
    m_state.motorPosition =
        m_state.direction ? m_state.scanBlock.scanStop : m_state.scanBlock.scanStart;
  m_interChange = InterChange::Off;
  m_acqState = IDLE;
  m_state.pointsSent = 0;
  m_state.pointsPerPacket = 1;
  // Comes after the motor position is settled, since that test still needs the counters of the
  // scan.
  ReleaseBuffers();
  m_state.pointCount = static_cast<std::uint16_t>(vexa6::pmd::FILTERED_POINTS);
  m_owner->ClearStatusBits(BIT_ACQUIRING | BIT_MOTOR);
  return 1;
}

int CParserPmd::StartDCAcq(unsigned value) {
  // Refuses any value but 1; stopping has its own command, handled by StopDCAcq.
  if (value != 1 || m_acqState != IDLE) return 0;
  m_owner->SetStatusBits(BIT_ACQUIRING);
  StartActivity(DC_ACQ, SCAN_PERIOD_MS);
  return 1;
}

int CParserPmd::StopDCAcq() {
  // Ends a DC acquisition alone, so it cannot cut off a scan or a motor move.
  if (m_acqState != DC_ACQ) return 0;
  m_interChange = InterChange::Off;
  m_acqState = IDLE;
  m_owner->ClearStatusBits(BIT_ACQUIRING);
  return 1;
}

int CParserPmd::ReadDC(std::uint16_t* out) {
  // Gives -1966 to 1965. The level drawn at the start is at most 39320, so the sum stays below
  // 65536 and just the lower side needs the clamp.
  const int offset = VexaRand() % 3932 - 1966;
  const int level = m_state.dcLevel + offset;
  const std::uint16_t reading = static_cast<std::uint16_t>(level < 0 ? 0 : level);
  // Both callers here pass null and rely on the FIFO reply alone.
  if (out) *out = reading;
  Reply reply;
  reply.Word(reading);
  reply.SendTo(m_owner);
  return 1;
}

int CParserPmd::ResetMotor() {
  if (m_acqState != IDLE) return 0;
  // The new position counts from the start of the move; what lasts 10 s is the busy state, which
  // IsInterRequested ends.
  m_state.motorPosition = 0;
  m_owner->SetStatusBits(BIT_MOTOR);
  StartActivity(MOTOR_RESET, RESET_PERIOD_MS);
  return 1;
}

int CParserPmd::MoveMotorToPos(std::uint32_t position) {
  // Succeeds also when there is nothing to do or the motor is busy.
  if (m_acqState == IDLE && position != m_state.motorPosition) {
    m_state.motorPosition = position;
    m_owner->SetStatusBits(BIT_MOTOR);
    StartActivity(MOTOR_MOVE, MOVE_PERIOD_MS);
  }
  return 1;
}

unsigned CParserPmd::IsInterRequested() {
  // Idle is the common case between activities: no lock, so a command that
  // holds it (reading the stored file, say) never stalls the polling pass.
  if (m_acqState.load() == IDLE) return 0;
  InterChange change = InterChange::None;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint32_t now = VexaGetTickCount();
    // After the tick counter wraps the period starts again rather than
    // firing at once.
    if (now < m_lastEmissionTick) {
      m_lastEmissionTick = now;
      return 0;
    }
    if (!EmissionDue(now, m_state.period)) return 0;
    // The state is read again under the lock: a command may have stopped the activity after the
    // test above, and then the default case does nothing.
    switch (m_acqState.load()) {
      case DC_ACQ: ReadDC(nullptr); break;
      case FILTERED_ACQ:
      case RAW_ACQ:
        if (m_state.hasMeasure && m_state.hasPacket) {
          // The scan is ended one period after its last packet, not together with it, so interrupt
          // mode is still on when that packet goes out.
          if (m_state.pointsSent < m_state.pointCount) {
            const std::uint16_t size = BuildPacket();
            if (size) m_owner->InsertFifoOut(m_state.packet.data(), size);
          } else {
            StopAcq();
          }
        }
        break;
      case MOTOR_RESET:
      case MOTOR_MOVE:
        // One elapsed period completes a motor activity; there are no intermediate positions.
        m_acqState = IDLE;
        m_interChange = InterChange::Off;
        m_owner->ClearStatusBits(BIT_MOTOR);
        break;
      default: break;
    }
    change = std::exchange(m_interChange, InterChange::None);
  }
  // Has to stay outside the block above, so that m_lock is free during the switch.
  ApplyInterChange(change);
  // Returns 0 even after sending, as the data is already in the output FIFO.
  return 0;
}
