// The per-user runtime folder that holds message windows and named mutexes.
#pragma once

#include <string>

namespace vexa6::platform {

// $XDG_RUNTIME_DIR/vexa6 when XDG_RUNTIME_DIR names a folder of the user's,
// else /tmp/vexa6-<uid>. Created with mode 0700 when missing. Empty when the
// folder cannot be made, or exists but is not a real folder owned by the user
// with no access for others (it is then not used at all).
std::string RuntimeDir();

}  // namespace vexa6::platform
