// The polarization module's command interpreter.

#include <vexa6/modules/CParserPolar.h>

#include <cstdlib>

#include <vexa6/simulmod.h>

namespace {

constexpr char IDENTITY_1[] = "003411200.0-1635.01550.01550.015001500";
constexpr char IDENTITY_2[] =
    "0112C0,12000C1,12000C2,12000C3,12000D0,0.000-0.500-2.000D1,0.000-0.500-2.000D2,0.000-0.500"
    "-2.000D3,0.000-0.500-2.000";
constexpr char IDENTITY_3[] = "0049P0,25A0,12000Z0,02000G0,1.00G1,0.76G2,0.68G3,0.60";
constexpr char B_REPLY[] = "0";
constexpr char Q_REPLY[] = "01,0";
constexpr char SELF_TEST[] = "OK--------";
constexpr char VERSION[] = "SIMUL2.0";

static_assert(sizeof IDENTITY_1 - 1 == 38 && sizeof IDENTITY_2 - 1 == 116 &&
                  sizeof IDENTITY_3 - 1 == 53,
              "identity lengths without the zero byte");

}  // namespace

CParserPolar::CParserPolar(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserPolar::~CParserPolar() = default;

int CParserPolar::ParseCommand(const char* frame, int notify) {
  if (!m_owner) {
    Notify(0, notify, false);
    return 0;
  }
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  auto reply = [this](const char* text, unsigned size) { m_owner->InsertFifoOut(text, size); };

  bool handled = true;
  switch (frame[1]) {
    case '!':
    case '*':
    case 'A':
    case 'C':
    case 'D':
    case 'F':
    case 'G':
    case 'L':
    case 'M':
    case 'N':
    case 'P':
    case 'T':
    case 'Z':
    case 'x':
      break;
    case '9':
      handled = frame[2] == '0';
      break;
    case 'B':
      reply(B_REPLY, sizeof B_REPLY - 1);
      break;
    case 'H':
      handled = frame[2] == 'A' || frame[2] == 'D';
      break;
    case 'Q':
      reply(Q_REPLY, sizeof Q_REPLY - 1);
      break;
    case 'e':
      m_owner->SetEchoMode(1);
      break;
    case 'i':
      // A decimal selector, as atoi reads it; the frame's zero padding ends
      // the scan.
      switch (std::strtoll(frame + 2, nullptr, 10)) {
        case 1: reply(IDENTITY_1, sizeof IDENTITY_1 - 1); break;
        case 2: reply(IDENTITY_2, sizeof IDENTITY_2 - 1); break;
        case 3: reply(IDENTITY_3, sizeof IDENTITY_3 - 1); break;
        default: handled = false; break;
      }
      break;
    case 't':
      reply(SELF_TEST, sizeof SELF_TEST - 1);
      break;
    case 'v':
      reply(VERSION, sizeof VERSION - 1);
      break;
    default:
      handled = false;
      break;
  }
  Notify(window, notify, handled);
  return handled ? 1 : 0;
}
