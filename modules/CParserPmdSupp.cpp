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

#include "modules/PmdFamily.h"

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

void SendText(CSimulMod* owner, const char* text, unsigned size) {
  owner->InsertFifoOut(text, size);
}

void SendIdentity4(CSimulMod* owner) {
  unsigned char record[4 + 4 * std::size(IDENTITY_4_VALUES)] = {'0', '0', '2', '4'};
  unsigned at = 4;
  for (float v : IDENTITY_4_VALUES) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (unsigned b = 0; b < 4; ++b) record[at++] = static_cast<unsigned char>(bits >> (8 * b));
  }
  owner->InsertFifoOut(record, sizeof record);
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
  m_operationRunning = other.m_operationRunning;
  m_operationDone = other.m_operationDone;
  m_pollCount = other.m_pollCount;
  m_position1 = other.m_position1;
  m_position2 = other.m_position2;
  std::memcpy(m_text1, other.m_text1, sizeof m_text1);
  std::memcpy(m_text2, other.m_text2, sizeof m_text2);
  std::memcpy(m_aText, other.m_aText, sizeof m_aText);
  return *this;
}

CParserPmdSupp::~CParserPmdSupp() = default;

int CParserPmdSupp::ParseCommand(const char* frame, int notify) {
  if (!m_owner) return 1;
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  // Nothing is read past the frame; beyond it every character reads as 0.
  const unsigned length = FrameLength();
  auto at = [&](unsigned i) -> char { return i < length ? frame[i] : '\0'; };
  bool accepted = true;

  switch (at(1)) {
    case 'C':
      SendText(m_owner, TEMPERATURE, sizeof TEMPERATURE - 1);
      break;
    case 'S':
      if (std::string_view(frame, length).find(QUERY_MARK) != std::string_view::npos)
        SendText(m_owner, "0", 1);
      break;
    case 'W':
      m_owner->SetInputBlocked(1);
      break;
    case 'a':
      if (at(2) == '?') {
        char text[A_WIDTH];
        {
          std::lock_guard<std::mutex> guard(m_lock);
          std::memcpy(text, m_aText, A_WIDTH);
        }
        SendText(m_owner, text, A_WIDTH);
        break;
      }
      if (ChangePosition(frame, 0, window)) return 1;
      accepted = false;
      break;
    case 'd': {
      const std::int32_t n = length > 2 ? vexa6::pmd::ReadDecimal(frame + 2, length - 2) : 0;
      if (n != 1 && n != 2) {
        accepted = false;
        break;
      }
      if (at(3) == '?') {
        char text[D_WIDTH];
        {
          std::lock_guard<std::mutex> guard(m_lock);
          std::memcpy(text, n == 1 ? m_text1 : m_text2, D_WIDTH);
        }
        SendText(m_owner, text, D_WIDTH);
        break;
      }
      if (ChangePosition(frame, static_cast<unsigned>(n), window)) return 1;
      accepted = false;
      break;
    }
    case 'e':
      m_owner->SetEchoMode(1);
      break;
    case 'i':
      switch (at(3)) {
        case '1':
          SendText(m_owner, IDENTITY_1, sizeof IDENTITY_1 - 1);
          break;
        case '2':
          SendText(m_owner, IDENTITY_2, sizeof IDENTITY_2 - 1);
          break;
        case '3':
          SendText(m_owner, IDENTITY_3, sizeof IDENTITY_3 - 1);
          break;
        case '4':
          SendIdentity4(m_owner);
          break;
        default:
          accepted = false;
          break;
      }
      break;
    case 'l':
      if (at(2) == 'S') {
        bool silent = false;
        const int interMode = TimedOperation(at(3), &silent);
        // Outside m_lock: the switch waits for the polling pass, which may be
        // inside IsInterRequested waiting for m_lock.
        if (interMode > 0) m_owner->SetInterMode(1);
        if (interMode < 0) m_owner->SetInterMode(0);
        if (silent) return 1;
      }
      break;
    case 'r':
      SendText(m_owner, REVISION, sizeof REVISION - 1);
      break;
    case 't':
      SendText(m_owner, SELF_TEST, sizeof SELF_TEST - 1);
      break;
    case 'v':
      SendText(m_owner, VERSION, sizeof VERSION - 1);
      break;
    default:
      accepted = false;
      break;
  }
  Notify(window, notify, accepted);
  return 1;
}

int CParserPmdSupp::TimedOperation(char ch, bool* silent) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (ch == '0') {
    // A stop that cuts the operation short also ends what its start began:
    // the busy bit and the polling it asked for.
    const bool cutShort = m_operationRunning && !m_operationDone;
    m_operationRunning = 0;
    m_operationDone = 0;
    if (!cutShort) return 0;
    m_owner->ClearStatusBits(BIT_BUSY);
    return -1;
  }
  if (m_operationRunning) return 0;  // acknowledged, and nothing more
  m_owner->SetStatusBits(BIT_BUSY);
  m_operationRunning = 1;
  m_operationDone = 0;
  // Each start counts its own 200 polls, also after a stop cut one short.
  m_pollCount = 0;
  *silent = true;
  return 1;
}

bool CParserPmdSupp::ChangePosition(const char* frame, unsigned which, HWND window) {
  const unsigned offset = which == 0 ? A_OFFSET : D_OFFSET;
  const unsigned width = which == 0 ? A_WIDTH : D_WIDTH;
  // The value's characters must all come before the closing "<".
  if (FrameLength() < offset + width + 1) return false;

  m_owner->SetStatusBits(BIT_MOVING | BIT_BUSY);
  // The value is its characters alone, so that the position and the text
  // that reports it never disagree.
  const double target = vexa6::pmd::ReadDecimal(frame + offset, width);
  double previous = 0.0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    char* text = which == 0 ? m_aText : which == 1 ? m_text1 : m_text2;
    previous = which == 0 ? vexa6::pmd::ReadDecimal(m_aText, A_WIDTH)
                          : which == 1 ? m_position1 : m_position2;
    std::memcpy(text, frame + offset, width);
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
    (which == 1 ? m_position1 : m_position2) = target;
  }
  m_owner->ClearStatusBits(BIT_MOVING);
  PostMessage(window, WM_MOD_DATA_READY, 0, 0);
  return true;
}

unsigned CParserPmdSupp::IsInterRequested() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_operationRunning || m_operationDone) return 0;
    if (++m_pollCount < POLLS_TO_COMPLETE) return 0;
    m_operationDone = 1;
    m_pollCount = 0;
  }
  m_owner->ClearStatusBits(BIT_BUSY);
  PostMessage(m_owner->GetHandleWithModule(m_slot), WM_MOD_CMD_DONE, 0, 0);
  m_owner->SetInterMode(0);  // the polling lock is already this thread's
  return 0;
}
