// The optical spectrum analyser's command interpreter.

#include <vexa6/modules/CParserOSA.h>

#include <cmath>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

constexpr char IDENTITY_1[] = "006002001524.9993-1570.00150000.0066-75.00-+25.00+00.00+00.00102";
constexpr char IDENTITY_2[] =
    "0090+0000.00002000330802101000+15.00+10.00+05.00+00.00-05.00-10.00-15.00-20.00-25.00"
    "-30.006748";
constexpr char IDENTITY_3[] =
    "0174002957-02994967481524.9993-1570.00150066.9045+0000.000-0000.4000-0064.0000+1570.0015"
    "0.12022640.12022640.12022640.12022640.12022640.12022640.12022640.12022640.12022640.1202264";

static_assert(sizeof IDENTITY_1 - 1 == 64 && sizeof IDENTITY_2 - 1 == 94 &&
                  sizeof IDENTITY_3 - 1 == 178,
              "identity lengths without the zero byte");

constexpr std::uint32_t CALIBRATION_MS = 15000;

// The header of a sweep block, in the pieces in which it is written: a
// full FIFO drops a piece whole.
constexpr unsigned char COUNT[] = {0x34, 0xE2};  // 13,538 bytes follow
constexpr unsigned char TAG[] = {'>', 'S', '1', '0', '0', '7'};
constexpr unsigned char SAMPLES[] = {0x1A, 0x5C};  // 6,748
constexpr unsigned char KIND[] = {0x32};
constexpr unsigned char START[] = {0x44, 0xBE, 0x9F, 0xFA};  // 1524.9993f
constexpr unsigned char STOP[] = {0x44, 0xC4, 0x40, 0x0C};   // 1570.0015f
constexpr unsigned char FILLER[] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x',
                                    'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
static_assert(sizeof COUNT + sizeof TAG + sizeof SAMPLES + sizeof KIND + sizeof START +
                      sizeof STOP + sizeof FILLER + 2 * CParserOSA::SAMPLE_COUNT + 1 ==
                  CParserOSA::SWEEP_SIZE,
              "the header, the samples and the closing byte make the block");

struct Breakpoint {
  int x;
  int y;
};

// The floor, the three peaks at 3532, 3772 and 4018 and the falling edge.
constexpr Breakpoint MODEL[] = {
    {0, -5300},    {1750, -4854}, {2772, -3925}, {3468, -3700}, {3532, -1900}, {3589, -3677},
    {3648, -3747}, {3710, -3574}, {3772, -1726}, {3847, -3659}, {3890, -3713}, {3958, -3531},
    {4018, -1700}, {4085, -3570}, {4174, -3670}, {5175, -3776}, {5798, -4608}, {6746, -5113},
};
constexpr int MODEL_END_VALUE = -5114;  // x = 6,747, past the last breakpoint

constexpr double NOISE_STEP = 1.0 / 1500;

}  // namespace

CParserOSA::CParserOSA(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserOSA::CParserOSA(const CParserOSA& other) : CParser(other) { *this = other; }

CParserOSA& CParserOSA::operator=(const CParserOSA& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_sweepUnderWay = other.m_sweepUnderWay;
  m_state = other.m_state;
  return *this;
}

CParserOSA::~CParserOSA() = default;

double CParserOSA::NoiselessValue(unsigned x) {
  constexpr unsigned last = sizeof MODEL / sizeof MODEL[0] - 1;
  for (unsigned k = 0; k < last; ++k) {
    const Breakpoint& a = MODEL[k];
    const Breakpoint& b = MODEL[k + 1];
    if (x < static_cast<unsigned>(b.x)) {
      const double slope = static_cast<double>(b.y - a.y) / (b.x - a.x);
      return a.y + (static_cast<double>(x) - a.x) * slope;
    }
  }
  if (x == static_cast<unsigned>(MODEL[last].x)) return MODEL[last].y;
  return MODEL_END_VALUE;
}

unsigned CParserOSA::FillFifoWithRandCurve() {
  m_owner->InsertFifoOut(COUNT, sizeof COUNT);
  m_owner->InsertFifoOut(TAG, sizeof TAG);
  m_owner->InsertFifoOut(SAMPLES, sizeof SAMPLES);
  m_owner->InsertFifoOut(KIND, sizeof KIND);
  m_owner->InsertFifoOut(START, sizeof START);
  m_owner->InsertFifoOut(STOP, sizeof STOP);
  m_owner->InsertFifoOut(FILLER, sizeof FILLER);

  // Reseeded at every sweep: sweeps of the same second carry the same noise.
  VexaSRand(static_cast<unsigned>(VexaGetTime()));
  unsigned char tail[2 * SAMPLE_COUNT + 1];
  for (unsigned i = 0; i < SAMPLE_COUNT; ++i) {
    double v = NoiselessValue(SAMPLE_COUNT - 1 - i);
    if (v < 0) v += (VexaRand() % 100 - 50) * std::fabs(v) * NOISE_STEP;
    const auto sample = static_cast<std::uint16_t>(static_cast<int>(v));
    tail[2 * i] = static_cast<unsigned char>(sample >> 8);
    tail[2 * i + 1] = static_cast<unsigned char>(sample & 0xFF);
  }
  tail[2 * SAMPLE_COUNT] = '<';
  // Byte by byte as far as the FIFO goes: a full FIFO cuts the sweep short
  // at the byte.
  m_owner->PushFifoOutBytes(tail, sizeof tail);
  return SWEEP_SIZE - 1;
}

unsigned CParserOSA::IsInterRequested() {
  std::uint8_t mode;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint32_t now = VexaGetTickCount();
    if (m_sweepUnderWay == NO_SWEEP) {
      if (m_state.sweepMode > 3) {
        m_owner->NothingDueUntilCommand();  // until a frame sets a sweep mode
        return 0;
      }
      // The mode that began the sweep decides what follows it.
      m_sweepUnderWay = m_state.sweepMode;
      m_lastEmissionTick = now;
    }
    // The sweep's own time runs between passes: a pass that waited it
    // would hold the polling lock, which every process's streams share.
    if (now - m_lastEmissionTick < SWEEP_WAIT_MS) return 0;
    mode = m_sweepUnderWay;
    m_sweepUnderWay = NO_SWEEP;
  }
  bool lastSweep = mode == 1;
  if (mode == 3) {
    std::lock_guard<std::mutex> guard(m_lock);
    lastSweep = --m_state.sweepCount == 0;
  }
  if (lastSweep) m_owner->SetInterMode(0);
  std::lock_guard<std::mutex> guard(m_lock);
  return FillFifoWithRandCurve();
}

int CParserOSA::ParseCommand(const char* frame, int notify) {
  static constexpr auto COMMANDS = MakeCommands<CParserOSA>({
      {'!', InterruptOff},
      {'*', &CParserOSA::Sweep},
      {'?', Nothing},
      {'E', Nothing},
      {'J', Nothing},
      {'M', &CParserOSA::SweepCount},
      {'N', Nothing},
      {'O', Nothing},
      {'P', Nothing},
      {'T', Nothing},
      {'W', &CParserOSA::BlockInput},
      {'c', &CParserOSA::Calibrate},
      {'e', EchoOn},
      {'i', &CParserOSA::Identity},
      {'l', Nothing},
      {'t', &CParserOSA::GuardedSelfTest},
      {'v', &CParserOSA::GuardedVersion},
      {'x', Nothing},
  });
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  Notify(window, notify, RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED);
  return 1;
}

void CParserOSA::Reply(const char* text, unsigned size) {
  // Never inside a sweep that the polling thread is writing.
  std::lock_guard<std::mutex> guard(m_lock);
  m_owner->InsertFifoOut(text, size);
}

EOutcome CParserOSA::Sweep(const CFrameArgs& args) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.sweepMode = static_cast<std::uint8_t>(args.Int64(2));
    m_sweepUnderWay = NO_SWEEP;
  }
  m_owner->SetInterMode(1);
  return EOutcome::HANDLED;
}

EOutcome CParserOSA::SweepCount(const CFrameArgs& args) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_state.sweepCount = static_cast<std::uint8_t>(args.Int64(5));
  return EOutcome::HANDLED;
}

EOutcome CParserOSA::BlockInput(const CFrameArgs&) {
  // Once per interpreter: after the host has unblocked the input, the
  // module does not block it again.
  std::lock_guard<std::mutex> guard(m_lock);
  BlockInputOnce(m_owner, &m_state.inputBlockSent);
  return EOutcome::HANDLED;
}

EOutcome CParserOSA::Calibrate(const CFrameArgs& args) {
  if (args.Int(2) != 2) return EOutcome::REJECTED;
  VexaSleep(CALIBRATION_MS);
  return EOutcome::HANDLED;
}

EOutcome CParserOSA::Identity(const CFrameArgs& args) {
  switch (args.Int(2)) {
    case 1: Reply(IDENTITY_1, sizeof IDENTITY_1 - 1); return EOutcome::HANDLED;
    case 2: Reply(IDENTITY_2, sizeof IDENTITY_2 - 1); return EOutcome::HANDLED;
    case 3: Reply(IDENTITY_3, sizeof IDENTITY_3 - 1); return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

EOutcome CParserOSA::GuardedSelfTest(const CFrameArgs&) {
  Reply(SELF_TEST_REPLY, sizeof SELF_TEST_REPLY - 1);
  return EOutcome::HANDLED;
}

EOutcome CParserOSA::GuardedVersion(const CFrameArgs&) {
  Reply(VERSION_REPLY, sizeof VERSION_REPLY - 1);
  return EOutcome::HANDLED;
}
