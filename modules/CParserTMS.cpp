// The tunable sweep module's command interpreter.

#include <vexa6/modules/CParserTMS.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

// Simulates a sweep without stepping it: starting one stores a tick and a duration, and the
// position is worked out from the elapsed time whenever it is asked for. The "S" commands set the
// ends, speed and direction before "S" 6 starts the run. From then on "L?" interpolates, while
// IsInterRequested on the polling thread fixes the end value once the time is over. Both sides
// share m_state and hold m_lock around it; owner status bits mirror the sweep and the command in
// progress.
constexpr char IDENTITY_1[] =
    "00660000100001001510.00001650.00000000.05000000.00100000.10000000.0800";
constexpr char IDENTITY_2[] = "003500.1010.0000.011.00025.0000.0101.00";
constexpr char VERSION[] = "SIMUL2.2";
constexpr unsigned char ONE_ZERO[] = {0x00};

static_assert(sizeof IDENTITY_1 == 71 && sizeof IDENTITY_2 == 40 && sizeof VERSION == 9,
              "the texts are sent without their zero byte");

// Masks, not bit numbers: 0x08 is bit 3, 0x20 bit 5 and 0x40 bit 6 of the owner's status.
constexpr unsigned char BIT_SWEEP = 0x08;
constexpr unsigned char BIT_5 = 0x20;
constexpr unsigned char BIT_BUSY = 0x40;

// Where the number of "LS" and "S" 1 to 3 begins.
constexpr unsigned NUMBER_OFFSET = 4;

// Whether offset lies in the frame before its closing "<": what "G" and "Z"
// keep of the frame.
bool BeforeClose(const CFrameArgs& args, std::size_t offset) { return offset + 1 < args.Length(); }

// A number must follow the letters at its offset.
bool NumberPresent(const CFrameArgs& args) { return args.Length() > NUMBER_OFFSET + 1; }

// "P!" ends the sweep's status bit (the sweep itself goes on); "P?" replies
// one zero byte.
EOutcome PCommand(CSimulMod* owner, const CFrameArgs& args) {
  // Any other character after "P" is accepted without effect.
  if (args.At(2) == '!') {
    owner->ClearStatusBits(BIT_SWEEP);
  } else if (args.At(2) == '?') {
    owner->InsertFifoOut(ONE_ZERO, sizeof ONE_ZERO);
    // ParseCommand has already cleared this bit before the handler ran; clearing it again after
    // the insertion makes sure it is down once the reply is queued.
    owner->ClearStatusBits(BIT_5);
  }
  return EOutcome::HANDLED;
}

EOutcome RCommand(CSimulMod* owner, const CFrameArgs& args) {
  if (args.At(2) == '?') {
    owner->InsertFifoOut(ONE_ZERO, sizeof ONE_ZERO);
    owner->ClearStatusBits(BIT_5);
  }
  return EOutcome::HANDLED;
}

// A selector other than 1 and 2 sends nothing, and is no error.
EOutcome Identity(CSimulMod* owner, const CFrameArgs& args) {
  const std::int32_t which = args.Int(2);
  if (which == 1) SendText(owner, IDENTITY_1);
  else if (which == 2) SendText(owner, IDENTITY_2);
  return EOutcome::HANDLED;
}

}  // namespace

CParserTMS::CParserTMS(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

// The mutex cannot be copied, so the new object gets its own and the assignment copies the state
// while holding the source's lock.
CParserTMS::CParserTMS(const CParserTMS& other) : CParser(other) { *this = other; }

CParserTMS& CParserTMS::operator=(const CParserTMS& other) {
  // Needed before locking: with the same object on both sides, one non-recursive mutex would be
  // locked twice.
  if (this == &other) return *this;
  // Taking both locks in one step avoids a deadlock when two threads assign a pair of interpreters
  // to each other.
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserTMS::~CParserTMS() = default;

std::uint32_t CParserTMS::SweepDurationMs() const {
  // A speed that is zero or negative gives no usable duration: such a sweep
  // is over at once. A speed so slow that the sweep would outlast the 32-bit
  // tick count is held at the longest duration it can measure.
  if (!(m_state.speed > 0.0)) return 0;
  // Whole seconds only: 140 units at speed 3 take 46.67 s and count as 46, giving 46000 ms.
  // Anything under a second becomes 0. fabs allows a start above the stop.
  const double seconds = std::trunc(std::fabs(m_state.stop - m_state.start) / m_state.speed);
  const double ms = seconds * 1000.0;
  // Written as a negated "less than" so that NaN is caught too; converting a value outside the
  // 32-bit range would be undefined.
  if (!(ms < 4294967295.0)) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(ms);
}

// Puts the position at the end the sweep leaves from: start when upward, stop when downward. The
// duration is fixed here, so a speed set later counts only from the next "S" 6. Calling it during
// a sweep begins again from that end.
void CParserTMS::StartSweep() {
  m_state.sweepActive = 1;
  m_owner->SetStatusBits(BIT_SWEEP);
  m_state.position = m_state.direction == 1 ? m_state.start : m_state.stop;
  m_state.sweepStartTick = VexaGetTickCount();
  m_state.sweepDuration = SweepDurationMs();
}

void CParserTMS::ReportPosition() {
  if (m_state.sweepActive) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    const std::uint32_t elapsed = VexaGetTickCount() - m_state.sweepStartTick;
    // A duration of 0 keeps this value, which avoids the division and reports the far end at once.
    double fraction = 1.0;
    if (m_state.sweepDuration != 0) fraction = static_cast<double>(elapsed) / m_state.sweepDuration;
    // The time can be over before the polling thread has ended the sweep; the limit keeps the
    // position from running past its end.
    if (fraction > 1.0) fraction = 1.0;
    const double width = m_state.stop - m_state.start;
    // With 1510 to 1650 in 140000 ms, 35000 ms give a fraction of 0.25: 1545.000 upward, 1615.000
    // downward.
    m_state.position =
        m_state.direction == 1 ? m_state.start + width * fraction : m_state.stop - width * fraction;
  }
  // Room for the widest double that "%.3f" can print.
  char text[400];
  const int n = std::snprintf(text, sizeof text, "%4.3f", m_state.position);
  // snprintf returns the length without the terminator, so no zero byte is sent; a negative or
  // truncated result sends nothing.
  if (n > 0 && static_cast<unsigned>(n) < sizeof text)
    m_owner->InsertFifoOut(text, static_cast<unsigned>(n));
}

int CParserTMS::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserTMS>({
      {'!', InterruptOff},
      {'*', InterruptOn},
      {'B', Nothing},
      {'G', &CParserTMS::GText},
      {'J', &CParserTMS::SweepWindow},
      {'L', &CParserTMS::Position},
      {'M', Nothing},
      {'P', PCommand},
      {'Q', StatusQuery},
      {'S', &CParserTMS::Sweep},
      {'T', ClearStatus},
      {'W', &CParserTMS::BlockInput},
      {'Z', &CParserTMS::ZText},
      {'e', EchoOn},
      {'i', Identity},
      {'l', Nothing},
      {'r', RCommand},
      {'t', SelfTest},
      {'v', ReplyText<VERSION>},
      {'x', Nothing},
  });
  m_owner->ClearStatusBits(BIT_5);
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  m_owner->SetStatusBits(BIT_BUSY);
  const CFrameArgs args(frame, FrameLength());
  const bool handled = RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED;
  // Cleared before Notify, so that the command no longer counts as in progress when its result is
  // announced.
  m_owner->ClearStatusBits(BIT_BUSY);
  Notify(window, notify, handled);
  return 1;
}

EOutcome CParserTMS::GText(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Unused places become zero bytes: a frame of length 5 fills the first two from offsets 2 and 3.
  // Four characters fill the array without a terminator, so it must not be read as a C string.
  for (unsigned i = 0; i < sizeof m_state.gText; ++i)
    m_state.gText[i] = BeforeClose(args, 2 + i) ? args.At(2 + i) : '\0';
  return EOutcome::HANDLED;
}

EOutcome CParserTMS::SweepWindow(const CFrameArgs& args) {
  const std::int32_t mode = args.Int(2);
  std::lock_guard<std::mutex> guard(m_lock);
  if (mode == 0 || mode == 1) {
    m_state.start = m_state.lowerLimit;
    m_state.stop = m_state.upperLimit;
  } else if (mode == 2) {
    // Centres on the stored position without applying the limits: at 1510 with span 0.08 the
    // window is 1509.96 to 1510.04. Other modes leave the window alone.
    m_state.start = m_state.position - m_state.span / 2;
    m_state.stop = m_state.position + m_state.span / 2;
  }
  return EOutcome::HANDLED;
}

EOutcome CParserTMS::Position(const CFrameArgs& args) {
  if (args.At(2) == '?') {
    std::lock_guard<std::mutex> guard(m_lock);
    ReportPosition();
  } else if (args.At(2) == 'S') {
    double value = 0.0;
    // Parsing finishes before the lock is taken and the field written, so a rejected number leaves
    // the old position in place.
    if (!NumberPresent(args) || !args.Double(NUMBER_OFFSET, &value)) return EOutcome::REJECTED;
    std::lock_guard<std::mutex> guard(m_lock);
    // While a sweep is active, the next "L?" replaces this value with the interpolated one.
    m_state.position = value;
  }
  return EOutcome::HANDLED;
}

EOutcome CParserTMS::Sweep(const CFrameArgs& args) {
  const std::int32_t n = args.Int(2);
  if (n >= 1 && n <= 3) {
    double value = 0.0;
    if (!NumberPresent(args) || !args.Double(NUMBER_OFFSET, &value)) return EOutcome::REJECTED;
    std::lock_guard<std::mutex> guard(m_lock);
    (n == 1 ? m_state.start : n == 2 ? m_state.stop : m_state.speed) = value;
  } else if (n == 4 || n == 5) {
    std::lock_guard<std::mutex> guard(m_lock);
    // 5 selects upward and 4 downward; this takes effect in StartSweep and in the interpolation.
    m_state.direction = n == 5 ? 1 : 0;
  } else if (n == 6) {
    std::lock_guard<std::mutex> guard(m_lock);
    StartSweep();
  }
  return EOutcome::HANDLED;
}

EOutcome CParserTMS::BlockInput(const CFrameArgs&) {
  // Once per interpreter life: a host that has unblocked the input is not
  // blocked again by a repeated "W".
  std::lock_guard<std::mutex> guard(m_lock);
  BlockInputOnce(m_owner, &m_state.inputBlockDone);
  return EOutcome::HANDLED;
}

EOutcome CParserTMS::ZText(const CFrameArgs& args) {
  // Only "ZP" replaces the stored text; any other form is accepted and leaves it unchanged.
  if (args.At(2) != 'P') return EOutcome::HANDLED;
  std::lock_guard<std::mutex> guard(m_lock);
  for (unsigned i = 0; i < sizeof m_state.zText; ++i)
    m_state.zText[i] = BeforeClose(args, 4 + i) ? args.At(4 + i) : '\0';
  return EOutcome::HANDLED;
}

unsigned CParserTMS::IsInterRequested() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_state.sweepActive) return 0;
  // Strictly more than the duration must have passed, so even a sweep of duration 0 stays active
  // until the tick count has moved on.
  if (VexaGetTickCount() - m_state.sweepStartTick <= m_state.sweepDuration) return 0;
  m_state.sweepActive = 0;
  // The far end is stored because "L?" returns the stored position once sweepActive is 0.
  m_state.position = m_state.direction == 1 ? m_state.stop : m_state.start;
  m_owner->ClearStatusBits(BIT_SWEEP);
  return 0;
}
