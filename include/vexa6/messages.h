// Window messages between processes of one user: the window handles that
// modules post their notifications to, and a window to receive them.
#pragma once

#include <cstdint>
#include <string>

#include "vexa6/export.h"
#include "vexa6/types.h"

/// Posts a message to a window of this process or of another process of the
/// same user. Never blocks and reports nothing: a message to the null window,
/// to a window that no longer exists or whose queue is full is dropped.
VEXA6_API void PostMessage(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam);

/// A window that receives posted messages: give GetHandle() to RegisterApp or
/// RegisterShell and read what modules post with WaitMessage, or watch GetFd()
/// in a poll/epoll loop. Windows live in a per-user runtime folder of mode
/// 0700, and messages from another user are dropped on arrival, so another
/// user cannot post to a window. The handle is released when the object is
/// destroyed. Not copyable; one thread at a time may wait on a window.
class VEXA6_API CMessageWindow {
 public:
  /// Creates the window. On failure (no runtime folder can be made, no socket)
  /// the window is not valid: GetHandle() is 0 and WaitMessage returns false.
  CMessageWindow();
  ~CMessageWindow();
  CMessageWindow(const CMessageWindow&) = delete;
  CMessageWindow& operator=(const CMessageWindow&) = delete;

  /// True when the window was created.
  bool IsValid() const;

  /// The folder windows are made in now, for showing to a user:
  /// $XDG_RUNTIME_DIR/vexa6, or /tmp/vexa6-<uid> when XDG_RUNTIME_DIR is
  /// unset, not absolute, a link, not a folder or another user's. Empty when
  /// that folder cannot be used (it cannot be made, another user made it,
  /// it is a link or open to other users, its path is too long for a
  /// socket's name): no window can then be made.
  /// *why (may be null) receives why XDG_RUNTIME_DIR was passed over and why
  /// the folder cannot be used, empty when neither happened.
  static std::string RuntimeFolder(std::string* why);

  /// The window's handle, nonzero while it is valid.
  HWND GetHandle() const;

  /// Waits up to timeoutMs (0: just look) for the next message and takes it.
  /// A message this process posted to the window before the call is seen
  /// even with timeoutMs 0, however many were waiting for room in the
  /// queue. Returns false on time-out or when the window is not valid.
  bool WaitMessage(MSG& msg, unsigned timeoutMs);

  /// A file descriptor that is readable while messages wait; -1 when the
  /// window is not valid. Take the messages with WaitMessage(msg, 0).
  int GetFd() const;

 private:
  int m_fd = -1;
  HWND m_handle = 0;
};
