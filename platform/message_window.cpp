#include "vexa6/messages.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_outbox.h"
#include "platform/post_diversion.h"
#include "platform/runtime_dir.h"
#include "platform/trace.h"

// A window is a Unix datagram socket bound in the per-user runtime folder
// under a name made of its handle; a posted message is one fixed-size
// datagram. The folder's mode keeps other users from reaching a window, and
// the sender's credentials, which the kernel attaches, are checked again on
// arrival.
//
// The kernel queues only a handful of datagrams on an unconnected Unix socket
// (net.unix.max_dgram_qlen, 10 by default) whatever its receive buffer, while
// a streaming module posts about every millisecond. So what does not fit is
// kept in the sending process, in order, per window, and handed over by a
// delivery thread as the window reads.

namespace {

// The datagram: the handle it is meant for, then the message.
constexpr std::size_t WIRE_SIZE = 24;

// As many messages as the original system kept for one queue.
constexpr std::size_t MAX_QUEUED = 10000;

struct Wire {
  unsigned char bytes[WIRE_SIZE];
};

Wire Encode(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  const std::uint32_t h = window;
  const std::uint64_t w = wParam;
  const std::int64_t l = lParam;
  Wire wire{};
  std::memcpy(wire.bytes, &h, 4);
  std::memcpy(wire.bytes + 4, &message, 4);
  std::memcpy(wire.bytes + 8, &w, 8);
  std::memcpy(wire.bytes + 16, &l, 8);
  return wire;
}

void Decode(const unsigned char* bytes, HWND& window, MSG& msg) {
  std::uint32_t h;
  std::uint64_t w;
  std::int64_t l;
  std::memcpy(&h, bytes, 4);
  std::memcpy(&msg.message, bytes + 4, 4);
  std::memcpy(&w, bytes + 8, 8);
  std::memcpy(&l, bytes + 16, 8);
  window = h;
  msg.wParam = static_cast<WPARAM>(w);
  msg.lParam = static_cast<LPARAM>(l);
}

bool WindowAddress(const std::string& dir, HWND window, sockaddr_un& addr, socklen_t& len) {
  char name[16];
  std::snprintf(name, sizeof name, "/win-%08x", static_cast<unsigned>(window));
  const std::string path = dir + name;
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Handles need not be secret, only unlikely to meet; the kernel's generator
// keeps them off the simulator's own sequence.
HWND RandomHandle() {
  static std::atomic<std::uint64_t> fallback{0};
  for (;;) {
    std::uint32_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
      std::uint64_t z =
          fallback.fetch_add(0x9E3779B97F4A7C15ull) ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<std::uint64_t>(getpid()) << 32);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      value = static_cast<std::uint32_t>(z ^ (z >> 31));
    }
    if (value != 0) return value;
  }
}

// A socket file whose window has gone (its process died without cleaning up)
// refuses connections; a live one accepts them.
bool IsStaleSocket(const sockaddr_un& addr, socklen_t len) {
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool stale =
      connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno == ECONNREFUSED;
  close(probe);
  return stale;
}

int SenderSocket() {
  static const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd;
}

// ---- messages that did not fit into a window's queue yet ----

struct Backlog {
  sockaddr_un addr{};
  socklen_t len = 0;
  int fd = -1;  // connected to the window: poll then tells when it has room
  std::deque<Wire> queue;
};

struct Outbox {
  explicit Outbox(pid_t owner) : pid(owner) {}
  const pid_t pid;
  std::mutex lock;
  std::map<std::string, Backlog> backlogs;  // by socket path
  int wake = -1;                            // eventfd: a backlog was added
  bool running = false;

  void Run();
  void Flush();
};

// Never destroyed (the delivery thread runs until the process ends). A child
// of fork gets a fresh one: the parent's thread did not come along.
Outbox& TheOutbox() {
  static std::atomic<Outbox*> current{nullptr};
  const pid_t self = getpid();
  Outbox* box = current.load(std::memory_order_acquire);
  while (box == nullptr || box->pid != self) {
    auto* fresh = new Outbox(self);
    if (current.compare_exchange_strong(box, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *box;
}

// Called with the lock held. Sends what each window has room for and drops
// the backlogs of windows that have gone.
void Outbox::Flush() {
  for (auto it = backlogs.begin(); it != backlogs.end();) {
    Backlog& b = it->second;
    if (b.fd < 0) {
      b.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (b.fd >= 0 && connect(b.fd, reinterpret_cast<const sockaddr*>(&b.addr), b.len) != 0) {
        close(b.fd);
        b.fd = -1;
      }
      if (b.fd < 0) b.queue.clear();
    }
    while (!b.queue.empty()) {
      if (send(b.fd, b.queue.front().bytes, WIRE_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
        b.queue.pop_front();
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) b.queue.clear();
      break;
    }
    if (b.queue.empty()) {
      if (b.fd >= 0) close(b.fd);
      it = backlogs.erase(it);
    } else {
      ++it;
    }
  }
}

void Outbox::Run() {
  std::vector<pollfd> fds;
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    Flush();
    fds.clear();
    fds.push_back(pollfd{wake, POLLIN, 0});
    for (auto& [path, b] : backlogs) fds.push_back(pollfd{b.fd, POLLOUT, 0});
    const bool idle = backlogs.empty();
    guard.unlock();
    // The time-out only bounds the cost of a wake-up the kernel failed to give.
    poll(fds.data(), fds.size(), idle ? -1 : 1000);
    std::uint64_t count;
    while (read(wake, &count, sizeof count) > 0) {
    }
    guard.lock();
  }
}

// Called with the lock held.
bool StartDelivery(Outbox& box) {
  if (box.running) return true;
  try {
    if (box.wake < 0) box.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (box.wake < 0) return false;
    std::thread([&box] { box.Run(); }).detach();
    box.running = true;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool vexa6::platform::DeliverPending(HWND window) {
  if (window == 0) return false;
  const std::string dir = RuntimeDir();
  sockaddr_un addr;
  socklen_t len;
  if (dir.empty() || !WindowAddress(dir, window, addr, len)) return false;
  Outbox& box = TheOutbox();
  std::lock_guard<std::mutex> guard(box.lock);
  if (box.backlogs.find(addr.sun_path) == box.backlogs.end()) return false;
  box.Flush();
  return box.backlogs.find(addr.sun_path) != box.backlogs.end();
}

namespace {
thread_local vexa6::platform::PostDiversion* t_diversion = nullptr;
}  // namespace

vexa6::platform::PostDiversion* vexa6::platform::DivertPosts(PostDiversion* diversion) {
  PostDiversion* previous = t_diversion;
  t_diversion = diversion;
  return previous;
}

void PostMessage(HWND window, std::uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (vexa6::platform::PostDiversion* d = t_diversion) [[unlikely]] {
    d->take(d->context, window, message, wParam, lParam);
    return;
  }
  VEXA_TRACE_MESSAGE(window, message, wParam, lParam);
  try {
    if (window == 0) return;
    const std::string dir = vexa6::platform::RuntimeDir();
    if (dir.empty()) return;
    sockaddr_un addr;
    socklen_t len;
    if (!WindowAddress(dir, window, addr, len)) return;
    const int sender = SenderSocket();
    if (sender < 0) return;
    const Wire wire = Encode(window, message, wParam, lParam);

    Outbox& box = TheOutbox();
    std::lock_guard<std::mutex> guard(box.lock);
    // Behind a backlog, a message waits its turn so that order is kept.
    auto it = box.backlogs.find(addr.sun_path);
    if (it != box.backlogs.end()) {
      if (it->second.queue.size() < MAX_QUEUED) it->second.queue.push_back(wire);
      return;
    }
    ssize_t sent;
    do {
      sent = sendto(sender, wire.bytes, WIRE_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
      return;  // delivered, or no such window
    if (!StartDelivery(box)) return;
    Backlog& b = box.backlogs[addr.sun_path];
    b.addr = addr;
    b.len = len;
    b.queue.push_back(wire);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(box.wake, &one, sizeof one);
  } catch (...) {
  }
}

std::string CMessageWindow::RuntimeFolder(std::string* why) {
  std::string dir = vexa6::platform::RuntimeDir(why);
  sockaddr_un addr;
  socklen_t len;
  if (!dir.empty() && !WindowAddress(dir, 1, addr, len)) {
    if (why) *why += (why->empty() ? "" : "; ") + dir + " is too long a path for a window's socket";
    dir.clear();
  }
  return dir;
}

CMessageWindow::CMessageWindow() {
  const std::string dir = vexa6::platform::RuntimeDir();
  if (dir.empty()) return;
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    close(fd);
    return;
  }
  // A fresh random handle on every collision: a name held by a live window,
  // or a socket file left by a dead process, never blocks creation for long.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const HWND handle = RandomHandle();
    sockaddr_un addr;
    socklen_t len;
    if (!WindowAddress(dir, handle, addr, len)) break;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      m_fd = fd;
      m_handle = handle;
      return;
    }
    if (errno != EADDRINUSE) break;
    // Keeps the folder from filling up with the leftovers of crashed processes.
    if (IsStaleSocket(addr, len)) unlink(addr.sun_path);
  }
  close(fd);
}

CMessageWindow::~CMessageWindow() {
  if (m_fd < 0) return;
  // The bound name, not one computed again: the runtime folder may have been
  // chosen under another environment.
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      len > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] != '\0')
    unlink(addr.sun_path);
  close(m_fd);
}

bool CMessageWindow::IsValid() const { return m_fd >= 0; }

HWND CMessageWindow::GetHandle() const { return m_handle; }

int CMessageWindow::GetFd() const { return m_fd; }

bool CMessageWindow::WaitMessage(MSG& msg, unsigned timeoutMs) {
  if (m_fd < 0) return false;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{m_fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) return false;
    if (ready < 0) continue;

    unsigned char data[WIRE_SIZE + 1];  // a longer datagram shows by its length
    alignas(
        cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(m_fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return false;
    }
    bool fromUs = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        fromUs = cred.uid == geteuid();
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // Nobody has a reason to pass descriptors here; do not keep them.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          close(passed);
        }
      }
    }
    if (!fromUs || n != static_cast<ssize_t>(WIRE_SIZE)) continue;
    HWND target;
    MSG got;
    Decode(data, target, got);
    if (target != m_handle) continue;
    got.hwnd = m_handle;
    msg = got;
    return true;
  }
}
