// What the interpreters' private command handlers are declared with. Both
// types are defined inside the library: applications never need them.
#pragma once

namespace vexa6::simulator {

/// The reader of a command frame's arguments.
class CFrameArgs;
/// What a command handler did with its command.
enum class EOutcome;

}  // namespace vexa6::simulator
