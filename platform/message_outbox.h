// The messages of this process that a window's socket had no room for yet.
#pragma once

#include <vexa6/types.h>

namespace vexa6::platform {

// Hands this process's waiting messages for window over as far as the
// window's queue has room, on the calling thread; true when some still wait
// (read the window, then call again). Lets a reader in this process take
// everything posted so far without waiting for the delivery thread.
bool DeliverPending(HWND window);

}  // namespace vexa6::platform
