// What the polling pass of the simulator shares with the rest of it.
#pragma once

namespace vexa6::simulator {

// Tells the polling thread that what the current interpreter may be due to
// do could have changed: after every frame, change of interpreter and change
// of the mode flags. Ends what NothingDueUntilCommand said.
void CountInterpreterChange();

}  // namespace vexa6::simulator
