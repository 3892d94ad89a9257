// The polarization module's command interpreter.

#include <vexa6/modules/CParserPolar.h>

#include <vexa6/simulmod.h>

#include "simulator/commands.h"

using namespace vexa6::simulator;

namespace {

// Answers each command frame from a constant table, without keeping anything between frames.
// ParseCommand wraps the frame for argument access and RunCommand runs the handler listed for its
// letter. The handler's outcome then decides both the notification and the return value. Fixed
// replies go out through the owner, so a missing owner is dealt with before any lookup.
constexpr char IDENTITY_1[] = "003411200.0-1635.01550.01550.015001500";
constexpr char IDENTITY_2[] =
    "0112C0,12000C1,12000C2,12000C3,12000D0,0.000-0.500-2.000D1,0.000-0.500-2.000D2,0.000-0.500"
    "-2.000D3,0.000-0.500-2.000";
constexpr char IDENTITY_3[] = "0049P0,25A0,12000Z0,02000G0,1.00G1,0.76G2,0.68G3,0.60";
constexpr char B_REPLY[] = "0";
constexpr char Q_REPLY[] = "01,0";

// sizeof counts the terminator, hence the - 1: IDENTITY_1 occupies 39 bytes for 38 characters.
// Editing a text without its count stops the build.
static_assert(sizeof IDENTITY_1 - 1 == 38 && sizeof IDENTITY_2 - 1 == 116 &&
                  sizeof IDENTITY_3 - 1 == 53,
              "identity lengths without the zero byte");

EOutcome Ninety(CSimulMod*, const CFrameArgs& args) { return Outcome(args.At(2) == '0'); }

EOutcome HCommand(CSimulMod*, const CFrameArgs& args) {
  return Outcome(args.At(2) == 'A' || args.At(2) == 'D');
}

// A selector outside 1 to 3 sends nothing and makes the whole frame count as rejected.
EOutcome Identity(CSimulMod* owner, const CFrameArgs& args) {
  switch (args.Int(2)) {
    case 1: SendText(owner, IDENTITY_1); return EOutcome::HANDLED;
    case 2: SendText(owner, IDENTITY_2); return EOutcome::HANDLED;
    case 3: SendText(owner, IDENTITY_3); return EOutcome::HANDLED;
    default: return EOutcome::REJECTED;
  }
}

}  // namespace

CParserPolar::CParserPolar(unsigned slot, CSimulMod* owner) : CParser(slot, owner) {}

CParserPolar::~CParserPolar() = default;

int CParserPolar::ParseCommand(const char* frame, int notify) {
  // "!" and "*" leave interrupt mode as it is.
  static constexpr auto COMMANDS = MakeCommands<CParserPolar>({
      {'!', Nothing}, {'*', Nothing}, {'9', Ninety},  {'A', Nothing},  {'B', ReplyText<B_REPLY>},
      {'C', Nothing}, {'D', Nothing}, {'F', Nothing}, {'G', Nothing},  {'H', HCommand},
      {'L', Nothing}, {'M', Nothing}, {'N', Nothing}, {'P', Nothing},  {'Q', ReplyText<Q_REPLY>},
      {'T', Nothing}, {'Z', Nothing}, {'e', EchoOn},  {'i', Identity}, {'t', SelfTest},
      {'v', Version}, {'x', Nothing},
  });
  // Must come before the window lookup, which goes through m_owner; the rejection is therefore
  // notified with window 0.
  if (!m_owner) {
    Notify(0, notify, false);
    return 0;
  }
  const HWND window = m_owner->GetHandleWithModule(m_slot);
  const CFrameArgs args(frame, FrameLength());
  const bool handled = RunCommand(COMMANDS, *this, m_owner, args) == EOutcome::HANDLED;
  Notify(window, notify, handled);
  return handled ? 1 : 0;
}
