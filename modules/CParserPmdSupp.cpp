// The PMD support module's command interpreter.

#include <vexa6/modules/CParserPmdSupp.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

#include <vexa6/clock.h>
#include <vexa6/messages.h>
#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

constexpr unsigned char BIT_MOVING = 0x08;
constexpr unsigned char BIT_BUSY = 0x40;

constexpr char TEMPERATURE[] = "+24.7";
constexpr char REVISION[] = "00000088";
constexpr char SELF_TEST[] = "OK----------------";
constexpr char VERSION[] = "LE0139SM";
constexpr std::string_view QUERY_MARK = "SCP0000?";

constexpr char IDENTITY_1[] =
    "01012180.0000.0000.10009+000.0000.0000.0000.00000+000.0000.0000.0000.00000+000.0000.0000."
    "0000.00000+000.0";
constexpr char IDENTITY_2[] = "00110980.010033";
constexpr char IDENTITY_3[] = "0013210.000.000.1";
constexpr float IDENTITY_4_VALUES[] = {700.0f, -0.0002f, -0.001f, 193.42f, 25.0f, 5.36e-6f};

static_assert(sizeof IDENTITY_1 - 1 == 105 && sizeof IDENTITY_2 - 1 == 15 &&
                  sizeof IDENTITY_3 - 1 == 17 && sizeof SELF_TEST - 1 == 18,
              "record lengths without the zero byte");

// Value widths and offsets of the position changes: "a" then "d".
constexpr unsigned A_OFFSET = 2, A_WIDTH = 4, D_OFFSET = 4, D_WIDTH = 6;

void SendIdentity4(CSimulMod* owner) {
  unsigned char record[4 + 4 * std::size(IDENTITY_4_VALUES)] = {'0', '0', '2', '4'};
  unsigned at = 4;
  for (float v : IDENTITY_4_VALUES) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (unsigned b = 0; b < 4; ++b) record[at++] = static_cast<unsigned char>(bits >> (8 * b));
  }
  owner->InsertFifoOut(record, sizeof record);
}

EOutcome SQuery(CSimulMod* owner, const CFrameArgs& args) {
  if (args.Text().find(QUERY_MARK) != std::string_view::npos) SendText(owner, "0");
  return EOutcome::HANDLED;
}

// Every "W" blocks the input, not only the first.
EOutcome BlockInput(CSimulMod* owner, const CFrameArgs&) {
  owner->SetInputBlocked(1);
  return EOutcome::HANDLED;
}

EOutcome Identity(CSimulMod* owner, const CFrameArgs& args) {
  switch (args.At(3)) {
    case '1': SendText(owner, IDENTITY_1); return EOutcome::HANDLED;
    case '2': SendText(owner, IDENTITY_2); return EOutcome::HANDLED;
    case '3': SendText(owner, IDENTITY_3); return EOutcome::HANDLED;
    case '4': SendIdentity4(owner); return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

}  // namespace

CParserPmdSupp::CParserPmdSupp(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserPmdSupp::CParserPmdSupp(const CParserPmdSupp& other) : CParser(other.m_slot, other.m_owner) {
  *this = other;
}

CParserPmdSupp& CParserPmdSupp::operator=(const CParserPmdSupp& other) {
  if (this == &other) return *this;
  std::scoped_lock guard(m_lock, other.m_lock);
  CParser::operator=(other);
  m_state = other.m_state;
  return *this;
}

CParserPmdSupp::~CParserPmdSupp() = default;

int CParserPmdSupp::ParseCommand(const char* frame, int notify) {
  // The handlers of the position changes post their messages to the window.
  static constexpr auto COMMANDS = MakeCommands<CParserPmdSupp, HWND>({
      {'C', ReplyText<TEMPERATURE>},
      {'S', SQuery},
      {'W', BlockInput},
      {'a', &CParserPmdSupp::APosition},
      {'d', &CParserPmdSupp::DPosition},
      {'e', EchoOn},
      {'i', Identity},
      {'l', &CParserPmdSupp::LCommand},
      {'r', ReplyText<REVISION>},
      {'t', ReplyText<SELF_TEST>},
      {'v', ReplyText<VERSION>},
  });
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  const EOutcome outcome = RunCommand(COMMANDS, *this, m_owner, args, window);
  if (outcome != EOutcome::POSTED) Notify(window, notify, outcome == EOutcome::HANDLED);
  return 1;
}

EOutcome CParserPmdSupp::APosition(const CFrameArgs& args, HWND window) {
  if (args.At(2) == '?') {
    char text[A_WIDTH];
    {
      std::lock_guard<std::mutex> guard(m_lock);
      std::memcpy(text, m_state.aText, A_WIDTH);
    }
    SendText(m_owner, text, A_WIDTH);
    return EOutcome::HANDLED;
  }
  return ChangePosition(args, 0, window) ? EOutcome::POSTED : EOutcome::REJECTED;
}

EOutcome CParserPmdSupp::DPosition(const CFrameArgs& args, HWND window) {
  const std::int32_t n = args.Int(2);
  if (n != 1 && n != 2) return EOutcome::REJECTED;
  if (args.At(3) == '?') {
    char text[D_WIDTH];
    {
      std::lock_guard<std::mutex> guard(m_lock);
      std::memcpy(text, n == 1 ? m_state.text1 : m_state.text2, D_WIDTH);
    }
    SendText(m_owner, text, D_WIDTH);
    return EOutcome::HANDLED;
  }
  const bool changed = ChangePosition(args, static_cast<unsigned>(n), window);
  return changed ? EOutcome::POSTED : EOutcome::REJECTED;
}

EOutcome CParserPmdSupp::LCommand(const CFrameArgs& args, HWND) {
  if (args.At(2) != 'S') return EOutcome::HANDLED;
  bool silent = false;
  const int interMode = TimedOperation(args.At(3), &silent);
  // Outside m_lock: the switch waits for the polling pass, which may be
  // inside IsInterRequested waiting for m_lock.
  if (interMode > 0) m_owner->SetInterMode(1);
  if (interMode < 0) m_owner->SetInterMode(0);
  // A start posts nothing: its end does.
  return silent ? EOutcome::POSTED : EOutcome::HANDLED;
}

int CParserPmdSupp::TimedOperation(char ch, bool* silent) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (ch == '0') {
    // A stop that cuts the operation short also ends what its start began:
    // the busy bit and the polling it asked for.
    const bool cutShort = m_state.operationRunning && !m_state.operationDone;
    m_state.operationRunning = 0;
    m_state.operationDone = 0;
    if (!cutShort) return 0;
    m_owner->ClearStatusBits(BIT_BUSY);
    return -1;
  }
  if (m_state.operationRunning) return 0;  // acknowledged, and nothing more
  m_owner->SetStatusBits(BIT_BUSY);
  m_state.operationRunning = 1;
  m_state.operationDone = 0;
  // Each start counts its own 200 polls, also after a stop cut one short.
  m_state.pollCount = 0;
  *silent = true;
  return 1;
}

bool CParserPmdSupp::ChangePosition(const CFrameArgs& args, unsigned which, HWND window) {
  const unsigned offset = which == 0 ? A_OFFSET : D_OFFSET;
  const unsigned width = which == 0 ? A_WIDTH : D_WIDTH;
  // The value's characters must all come before the closing "<".
  if (args.Length() < offset + width + 1) return false;

  m_owner->SetStatusBits(BIT_MOVING | BIT_BUSY);
  // The value is its characters alone, so that the position and the text
  // that reports it never disagree.
  const double target = args.Int(offset, width);
  double previous = 0.0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    char* text = which == 0 ? m_state.aText : which == 1 ? m_state.text1 : m_state.text2;
    previous = which == 0   ? CFrameArgs(m_state.aText, A_WIDTH, 0).Int(0)
               : which == 1 ? m_state.position1
                            : m_state.position2;
    std::memcpy(text, args.Text().data() + offset, width);
    text[width] = '\0';
  }
  m_owner->ClearStatusBits(BIT_BUSY);
  PostMessage(window, WM_MOD_CMD_DONE, 0, 0);

  // At most about 1.1 million units (six characters each way): the product
  // stays well inside 32 bits.
  const double units = std::trunc(std::fabs(target - previous));
  VexaSleep(static_cast<std::uint32_t>(units) * MS_PER_UNIT);

  if (which != 0) {
    std::lock_guard<std::mutex> guard(m_lock);
    (which == 1 ? m_state.position1 : m_state.position2) = target;
  }
  m_owner->ClearStatusBits(BIT_MOVING);
  PostMessage(window, WM_MOD_DATA_READY, 0, 0);
  return true;
}

unsigned CParserPmdSupp::IsInterRequested() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_state.operationRunning || m_state.operationDone) return 0;
    if (++m_state.pollCount < POLLS_TO_COMPLETE) return 0;
    m_state.operationDone = 1;
    m_state.pollCount = 0;
  }
  m_owner->ClearStatusBits(BIT_BUSY);
  PostMessage(m_owner->GetHandleWithModule(m_slot), WM_MOD_CMD_DONE, 0, 0);
  m_owner->SetInterMode(0);  // the polling lock is already this thread's
  return 0;
}
