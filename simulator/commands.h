// The command tables of the interpreters and the commands that most
// families answer alike: a table maps each command letter to its handler;
// the shared handlers give the customary replies ("!" "*" "e" "t" "v", the
// status query and clear) once for all families.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "simulator/frame_args.h"

class CSimulMod;

namespace vexa6::simulator {

/// What a handler did with its command.
enum class EOutcome {
  HANDLED,   ///< carried out: WM_MOD_CMD_DONE when notification is asked for
  REJECTED,  ///< refused: WM_MOD_CMD_ERROR when notification is asked for
  POSTED,    ///< carried out, and the handler posted whatever it had to post
};

/// A handler that every family may use: it works through the owner alone.
using SharedHandler = EOutcome (*)(CSimulMod* owner, const CFrameArgs& args);

/// One row of an interpreter's command table: a letter and its handler,
/// either a member of the interpreter P (called with the frame's arguments
/// and whatever Extra the interpreter passes on) or a shared handler.
template <class P, class... Extra>
struct SCommand {
  /// A handler of the interpreter's own.
  using Member = EOutcome (P::*)(const CFrameArgs& args, Extra... extra);

  /// An empty row, the filler of a table under construction.
  constexpr SCommand() = default;
  /// A row for one of the interpreter's own handlers.
  constexpr SCommand(char l, Member m) : letter(l), member(m) {}
  /// A row for a shared handler.
  constexpr SCommand(char l, SharedHandler s) : letter(l), shared(s) {}

  char letter = 0;                 ///< the command letter, offset 1 of the frame
  Member member = nullptr;         ///< the interpreter's handler, or null
  SharedHandler shared = nullptr;  ///< the shared handler where member is null
};

/// Named, never defined as constexpr: a command table with a letter twice,
/// or a letter outside 7-bit ASCII, stops the compilation here.
void DuplicateOrNonAsciiCommandLetter();

/// An interpreter's command table, built at compile time (MakeCommands):
/// its rows and, for every 7-bit letter, the row it selects.
template <class P, std::size_t N, class... Extra>
class CCommandTable {
 public:
  /// The row of each letter; each letter at most once.
  consteval explicit CCommandTable(const SCommand<P, Extra...> (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto letter = static_cast<unsigned char>(rows[i].letter);
      if (letter >= LETTERS || m_index[letter] != 0) DuplicateOrNonAsciiCommandLetter();
      m_rows[i] = rows[i];
      m_index[letter] = static_cast<std::uint8_t>(i + 1);
    }
  }

  /// The row of letter; null for a letter without one.
  const SCommand<P, Extra...>* Find(char letter) const {
    const auto l = static_cast<unsigned char>(letter);
    return l < LETTERS && m_index[l] != 0 ? &m_rows[m_index[l] - 1] : nullptr;
  }

 private:
  static constexpr unsigned LETTERS = 128;
  static_assert(N < 256, "the index holds row numbers in a byte");

  SCommand<P, Extra...> m_rows[N] = {};
  std::uint8_t m_index[LETTERS] = {};  // row number + 1; 0: no row
};

/// The command table of the interpreter P from its rows, as
/// MakeCommands<P>({{'?', &P::Reading}, {'t', SelfTest}, ...}), or
/// MakeCommands<P, Extra...> where the handlers take more.
template <class P, class... Extra, std::size_t N>
consteval CCommandTable<P, N, Extra...> MakeCommands(const SCommand<P, Extra...> (&rows)[N]) {
  return CCommandTable<P, N, Extra...>(rows);
}

/// Runs the handler of the frame's letter; a letter without a row is
/// REJECTED.
template <class P, std::size_t N, class... Extra>
EOutcome RunCommand(const CCommandTable<P, N, Extra...>& table, P& parser, CSimulMod* owner,
                    const CFrameArgs& args, std::type_identity_t<Extra>... extra) {
  const SCommand<P, Extra...>* row = table.Find(args.Letter());
  if (!row) return EOutcome::REJECTED;
  return row->member ? (parser.*row->member)(args, extra...) : row->shared(owner, args);
}

/// HANDLED for true, REJECTED for false.
constexpr EOutcome Outcome(bool handled) {
  return handled ? EOutcome::HANDLED : EOutcome::REJECTED;
}

// ---- Replies most families share ----

/// The reply of "t" in most families.
inline constexpr char SELF_TEST_REPLY[] = "OK--------";
/// The reply of "v" in most families.
inline constexpr char VERSION_REPLY[] = "SIMUL2.0";
/// The reply of "Q" where a family has it: two bytes 0x00 0x01.
inline constexpr unsigned char STATUS_QUERY_REPLY[2] = {0x00, 0x01};
/// Every bit of the status byte that "T" clears where a family has it: all
/// but bit 7.
inline constexpr unsigned char STATUS_CLEARED_BY_T = 0x7F;

/// Puts a text literal into owner's output FIFO without its zero byte.
void SendText(CSimulMod* owner, const char* text, std::size_t size);
/// Puts a text literal into owner's output FIFO without its zero byte.
template <std::size_t N>
void SendText(CSimulMod* owner, const char (&text)[N]) {
  SendText(owner, text, N - 1);
}

/// A slow request of the wavelength meters: blocks the calling thread for
/// halfMs, raises *flag under lock (so that a reading built meanwhile may
/// already show it), and blocks for halfMs more. Never call it with lock
/// held.
void RaiseAfterWait(std::mutex& lock, int* flag, std::uint32_t halfMs);

/// Sets owner's input blocked the first time only, as *sent records: a host
/// that has unblocked the input is not blocked again by a repeated command.
void BlockInputOnce(CSimulMod* owner, std::int32_t* sent);

// ---- Shared handlers ----

/// A handler that replies the text literal TEXT without its zero byte.
template <const auto& TEXT>
EOutcome ReplyText(CSimulMod* owner, const CFrameArgs&) {
  SendText(owner, TEXT);
  return EOutcome::HANDLED;
}

/// A handler that replies the literal TEXT with its zero byte, for the
/// families whose replies count it.
template <const auto& TEXT>
EOutcome ReplyTextAndZero(CSimulMod* owner, const CFrameArgs&) {
  SendText(owner, TEXT, sizeof TEXT);
  return EOutcome::HANDLED;
}

/// Accepted, with no effect.
EOutcome Nothing(CSimulMod* owner, const CFrameArgs& args);
/// "!": interrupt mode off.
EOutcome InterruptOff(CSimulMod* owner, const CFrameArgs& args);
/// "*": interrupt mode on.
EOutcome InterruptOn(CSimulMod* owner, const CFrameArgs& args);
/// "e": echo mode on.
EOutcome EchoOn(CSimulMod* owner, const CFrameArgs& args);
/// "t": SELF_TEST_REPLY.
EOutcome SelfTest(CSimulMod* owner, const CFrameArgs& args);
/// "v": VERSION_REPLY.
EOutcome Version(CSimulMod* owner, const CFrameArgs& args);
/// "Q": STATUS_QUERY_REPLY.
EOutcome StatusQuery(CSimulMod* owner, const CFrameArgs& args);
/// "T": clears STATUS_CLEARED_BY_T.
EOutcome ClearStatus(CSimulMod* owner, const CFrameArgs& args);

}  // namespace vexa6::simulator
