// A way for a thread to take aside the messages it posts, so that they can
// be held back or dropped before they reach the window (the faults of the
// simulated slots).
#pragma once

#include <cstdint>

#include <vexa6/types.h>

namespace vexa6::platform {

// While installed on a thread, PostMessage of that thread calls take instead
// of sending, and does not trace: the message is traced when it is posted
// for real.
struct PostDiversion {
  void (*take)(void* context, HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam);
  void* context;
};

// Installs diversion (null: none) on the calling thread; returns the one it
// replaces.
PostDiversion* DivertPosts(PostDiversion* diversion);

}  // namespace vexa6::platform
