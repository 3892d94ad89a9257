// The per-user runtime folder that holds message windows and named mutexes.
#pragma once

#include <string>

namespace vexa6::platform {

// $XDG_RUNTIME_DIR/vexa6 when XDG_RUNTIME_DIR is an absolute path naming a
// real folder (not a link) of the user's, else /tmp/vexa6-<uid>. Created with
// mode 0700 when missing. Empty when the folder cannot be made, or exists but
// is not a real folder owned by the user with no access for others (it is
// then not used at all). *why (may be null) receives why XDG_RUNTIME_DIR was
// passed over or why the folder is not used, in words for a user; empty when
// $XDG_RUNTIME_DIR/vexa6 is used.
std::string RuntimeDir(std::string* why = nullptr);

}  // namespace vexa6::platform
