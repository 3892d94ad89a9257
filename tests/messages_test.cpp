// The per-user runtime folder, and window messages within a process, between
// processes and from strangers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/messages.h>

#include "platform/runtime_dir.h"
#include "test_support.h"

namespace {

using vexa6::platform::RuntimeDir;
using vexa6::test::ScopedTempDir;

// Sets XDG_RUNTIME_DIR (or removes it, for nullopt) for the lifetime of the
// object.
class ScopedRuntimeEnv {
 public:
  // An empty string and nullopt are different settings here: the first leaves the variable present
  // but empty, the second removes it. The earlier value is copied into m_previous first, because
  // setenv and unsetenv may invalidate the pointer getenv gave.
  explicit ScopedRuntimeEnv(const std::optional<std::string>& value) {
    if (const char* prev = std::getenv("XDG_RUNTIME_DIR")) m_previous = prev;
    if (value) setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScopedRuntimeEnv() {
    if (m_previous) setenv("XDG_RUNTIME_DIR", m_previous->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  ScopedRuntimeEnv(const ScopedRuntimeEnv&) = delete;
  ScopedRuntimeEnv& operator=(const ScopedRuntimeEnv&) = delete;

 private:
  // Stays nullopt when the variable was not set, so that the destructor removes it again instead
  // of leaving it empty.
  std::optional<std::string> m_previous;
};

// Built from the effective user id, for example /tmp/vexa6-1000 for user 1000.
std::string FallbackDir() { return "/tmp/vexa6-" + std::to_string(geteuid()); }

// Each case prepares <xdg>/vexa6 in some way before asking for the folder.
struct FolderCase {
  const char* name;
  // Called with the path of an entry that does not exist yet; the enclosing folder does.
  std::function<void(const std::string& dir)> prepare;
  // When false, RuntimeDir must give an empty string; a bad entry in a good XDG folder does not
  // lead to the fallback in /tmp.
  bool usable;
  bool needsRoot;
};

TEST(RuntimeDir, AcceptsOnlyAPrivateFolderOfTheUser) {
  const std::vector<FolderCase> cases = {
      {"missing, so created", [](const std::string&) {}, true, false},
      {"existing 0700", [](const std::string& d) { mkdir(d.c_str(), 0700); }, true, false},
      {"created under umask 0277", [](const std::string&) { umask(0277); }, true, false},
      {"symlink to a private folder",
       [](const std::string& d) {
         // The link's target is itself a private folder of the user, so being a link is the one
         // thing wrong with this entry.
         const std::string real = d + "-real";
         mkdir(real.c_str(), 0700);
         symlink(real.c_str(), d.c_str());
       },
       false, false},
      {"regular file",
       [](const std::string& d) { close(open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
       false, false},
      {"group may read",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         // The mode is set by chmod because, unlike the mode passed to mkdir, it is not filtered
         // by the umask.
         chmod(d.c_str(), 0740);
       },
       false, false},
      {"others may enter",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         chmod(d.c_str(), 0701);
       },
       false, false},
      {"owned by another user",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         // Giving a folder away takes root, hence needsRoot in this case. The result is kept in an
         // unused variable to quiet the compiler's warning about ignoring it.
         [[maybe_unused]] int r = chown(d.c_str(), 65534, 65534);
       },
       false, true},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    ScopedTempDir tmp;
    // Declared after tmp and so destroyed before it: the variable is restored before the folder it
    // names goes away.
    ScopedRuntimeEnv env(tmp.Path());
    const std::string expected = tmp.Path() + "/vexa6";
    // Every case starts from a known mask. The umask case then sets 0277, under which a plain
    // mkdir with mode 0700 would give 0700 & ~0277 = 0500, short of the 0700 checked below.
    const mode_t oldMask = umask(022);
    c.prepare(expected);
    const std::string got = RuntimeDir();
    // Restored before the checks, since the mask belongs to the whole process and would otherwise
    // carry over into later cases and tests.
    umask(oldMask);
    if (!c.usable) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_EQ(got, expected);
    struct stat st {};
    // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
    ASSERT_EQ(lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode has to be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Here the XDG folder itself is unusable, while the test above spoils just the vexa6 entry inside
// it. The outcome differs: the fallback path instead of an empty string. That path is the user's
// real one in /tmp, outside the temporary folders of the test.
TEST(RuntimeDir, FallsBackToTmpWithoutAUsableXdgFolder) {
  ScopedTempDir tmp;
  const std::string file = tmp.Path() + "/file";
  close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const std::string link = tmp.Path() + "/link";
  // Points at tmp, which would be accepted under its own name, so the case isolates the link.
  ASSERT_EQ(symlink(tmp.Path().c_str(), link.c_str()), 0);
  std::vector<std::optional<std::string>> values = {
      std::nullopt, "", "relative/dir", tmp.Path() + "/missing", file, link};
  ScopedTempDir foreign;
  // The folder of another user joins the list when the test runs as root and chown succeeds;
  // otherwise the remaining values are still checked.
  if (geteuid() == 0 && chown(foreign.Path().c_str(), 65534, 65534) == 0)
    values.push_back(foreign.Path());
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedRuntimeEnv env(value);
    EXPECT_EQ(RuntimeDir(), FallbackDir());
  }
}

// Windows of these tests live in a folder of their own, removed afterwards.
class MessagesTest : public ::testing::Test {
 protected:
  ScopedTempDir tmp;
  // Must stay below tmp: members are initialised in order of declaration and this one reads
  // tmp.Path(). Destruction runs the other way, so the variable is restored first.
  ScopedRuntimeEnv env{tmp.Path()};
};

// Asks the kernel for the address the window's socket is bound to, so the window must still exist.
// Gives an empty string when there is no such socket.
std::string SocketPath(const CMessageWindow& w) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(w.GetFd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return addr.sun_path;
}

// Sends the bytes as one datagram from a new, unbound socket, bypassing PostMessage. True means
// that the kernel took the whole datagram, not that the window will accept it; an empty one counts
// as sent, as 0 == 0.
bool SendRaw(const std::string& path, const void* data, std::size_t size) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&addr),
                         sizeof addr) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

// The bytes PostMessage puts on the wire, taken straight off the socket.
std::vector<unsigned char> CaptureDatagram(CMessageWindow& w, std::uint32_t message) {
  // recv takes the oldest datagram, so the window's queue must be empty when this is called.
  // WaitMessage would hand back a decoded MSG instead of the bytes.
  PostMessage(w.GetHandle(), message, 0, 0);
  pollfd pfd{w.GetFd(), POLLIN, 0};
  if (poll(&pfd, 1, 10000) != 1) return {};
  std::vector<unsigned char> bytes(256);
  const ssize_t n = recv(w.GetFd(), bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

// Runs body in a forked child and gives its exit status, or -1 when it did
// not end within timeoutMs (it is then killed).
pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit skips the destructors of the objects copied from the parent, such as the temporary
  // folder and its windows, whose clean-up belongs to the parent. Objects local to body are
  // destroyed normally, as body has returned by then.
  if (pid == 0) _exit(body());
  return pid;
}

// Polls with WNOHANG, which gives 0 while the child still runs. A child ended by a signal also
// yields -1, so it cannot be mistaken for one that returned 0.
int WaitChild(pid_t pid, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MessagesTest, PostedMessagesArriveIntactAndInOrder) {
  CMessageWindow w;
  ASSERT_TRUE(w.IsValid());
  ASSERT_NE(w.GetHandle(), 0u);
  // The leading 0 of each row is not used: the messages go to w, and the received hwnd is compared
  // with its handle. The extreme values would expose a field that is narrowed or loses its sign on
  // the way.
  const std::vector<MSG> sent = {
      {0, WM_MOD_DATA_READY, 1234, 0},
      {0, WM_MOD_CMD_DONE, 0, 0},
      {0, 0xFFFFFFFFu, ~WPARAM{0}, -1},
      {0, 0, WPARAM{1} << 63, INTPTR_MIN},
      {0, WM_MOD_CMD_ERROR, 0x0123456789ABCDEFull, INTPTR_MAX},
  };
  for (const MSG& m : sent) PostMessage(w.GetHandle(), m.message, m.wParam, m.lParam);
  for (const MSG& m : sent) {
    MSG got;
    ASSERT_TRUE(w.WaitMessage(got, 10000));
    EXPECT_EQ(got.hwnd, w.GetHandle());
    EXPECT_EQ(got.message, m.message);
    EXPECT_EQ(got.wParam, m.wParam);
    EXPECT_EQ(got.lParam, m.lParam);
  }
  MSG extra;
  EXPECT_FALSE(w.WaitMessage(extra, 0));
}

TEST_F(MessagesTest, WaitGivesUpAfterItsTimeOut) {
  CMessageWindow w;
  ASSERT_TRUE(w.IsValid());
  MSG msg;
  EXPECT_FALSE(w.WaitMessage(msg, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.WaitMessage(msg, 60));
  // Allows 5 ms below the 60 asked for, and sets no upper limit because a busy machine may wake
  // the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST_F(MessagesTest, MessagesGoOnlyToTheirWindow) {
  auto a = std::make_unique<CMessageWindow>();
  auto b = std::make_unique<CMessageWindow>();
  ASSERT_TRUE(a->IsValid() && b->IsValid());
  EXPECT_NE(a->GetHandle(), b->GetHandle());
  // Handle and socket path are noted while b exists, as neither can be asked for after the reset.
  const HWND gone = b->GetHandle();
  const std::string goneSocket = SocketPath(*b);
  b.reset();
  struct stat st {};
  EXPECT_NE(lstat(goneSocket.c_str(), &st), 0) << "a destroyed window leaves its socket behind";

  // None of these reach a or block.
  PostMessage(0, 1, 1, 1);
  PostMessage(gone, 2, 2, 2);
  PostMessage(a->GetHandle() ^ 0x5A5A5A5Au, 3, 3, 3);
  // Posted last to a live window: if one of the three before it had reached a, that one would be
  // read first and the number would not be 4.
  PostMessage(a->GetHandle(), 4, 4, 4);
  MSG got;
  ASSERT_TRUE(a->WaitMessage(got, 10000));
  EXPECT_EQ(got.message, 4u);
  EXPECT_FALSE(a->WaitMessage(got, 50));
}

TEST_F(MessagesTest, FdIsReadableWhileMessagesWait) {
  CMessageWindow w;
  ASSERT_GE(w.GetFd(), 0);
  pollfd pfd{w.GetFd(), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  PostMessage(w.GetHandle(), WM_MOD_CMD_DONE, 0, 0);
  pfd.revents = 0;
  ASSERT_EQ(poll(&pfd, 1, 10000), 1);
  EXPECT_TRUE(pfd.revents & POLLIN);
  MSG got;
  ASSERT_TRUE(w.WaitMessage(got, 0));
  EXPECT_EQ(got.message, WM_MOD_CMD_DONE);
  pfd.revents = 0;
  // Once the message is taken the descriptor must go quiet, or an event loop polling it would
  // spin.
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
}

TEST_F(MessagesTest, NoWindowWithoutAUsableRuntimeFolder) {
  // XDG_RUNTIME_DIR is fine but its vexa6 entry is not a folder.
  close(open((tmp.Path() + "/vexa6").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  CMessageWindow w;
  EXPECT_FALSE(w.IsValid());
  EXPECT_EQ(w.GetHandle(), 0u);
  EXPECT_EQ(w.GetFd(), -1);
  MSG msg;
  EXPECT_FALSE(w.WaitMessage(msg, 10));
}

// More than the kernel queues for a socket, posted faster than anyone reads,
// to two windows at once.
TEST_F(MessagesTest, ThousandsPostedAtOnceAllArriveInOrder) {
  constexpr unsigned COUNT = 3000;
  CMessageWindow a;
  CMessageWindow b;
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  for (unsigned i = 0; i < COUNT; ++i) {
    PostMessage(a.GetHandle(), WM_MOD_DATA_READY, i, 0);
    PostMessage(b.GetHandle(), WM_MOD_DATA_READY, i, 1);
  }
  // All of a is read before b is touched, so b's messages wait throughout. wParam shows a loss, a
  // repeat or a change of order; lParam, 0 for a and 1 for b, shows a mix-up between windows.
  for (CMessageWindow* w : {&a, &b}) {
    for (unsigned i = 0; i < COUNT; ++i) {
      MSG got;
      ASSERT_TRUE(w->WaitMessage(got, 10000)) << "message " << i << " lost";
      ASSERT_EQ(got.wParam, i);
      ASSERT_EQ(got.lParam, w == &a ? 0 : 1);
    }
  }
}

// A reader that only looks (no time to wait) still takes everything this
// process posted before it looked, whatever the queue could hold: a drain
// that stops at the first empty look loses nothing.
TEST_F(MessagesTest, ALookWithoutWaitingSeesEverythingPostedBefore) {
  constexpr unsigned COUNT = 3000;
  CMessageWindow w;
  ASSERT_TRUE(w.IsValid());
  for (unsigned i = 0; i < COUNT; ++i) PostMessage(w.GetHandle(), WM_MOD_DATA_READY, i, 0);
  MSG got;
  for (unsigned i = 0; i < COUNT; ++i) {
    ASSERT_TRUE(w.WaitMessage(got, 0)) << "message " << i << " not seen";
    ASSERT_EQ(got.wParam, i);
  }
  EXPECT_FALSE(w.WaitMessage(got, 0));
}

// The child makes its own window and sends its handle through the pipe; the parent posts 77 to it
// and expects 78 back. The child's exit codes 10 to 12 tell which step failed, as gtest failures
// there would not reach the parent.
TEST_F(MessagesTest, ReachesWindowsOfAnotherProcess) {
  CMessageWindow parent;
  ASSERT_TRUE(parent.IsValid());
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const HWND replyTo = parent.GetHandle();
  const pid_t child = Fork([&] {
    close(pipeFds[0]);
    CMessageWindow own;
    const HWND h = own.GetHandle();
    if (write(pipeFds[1], &h, sizeof h) != sizeof h) return 10;
    MSG got;
    if (!own.WaitMessage(got, 20000)) return 11;
    if (got.message != 0x1234 || got.wParam != 77 || got.lParam != -5) return 12;
    PostMessage(replyTo, 0x4321, got.wParam + 1, 0);
    return 0;
  });
  ASSERT_GT(child, 0);
  // With the parent's copy of the write end closed, a child that dies before writing makes read
  // return 0 instead of blocking.
  close(pipeFds[1]);
  HWND childWindow = 0;
  ASSERT_EQ(read(pipeFds[0], &childWindow, sizeof childWindow),
            static_cast<ssize_t>(sizeof childWindow));
  close(pipeFds[0]);
  ASSERT_NE(childWindow, 0u);
  PostMessage(childWindow, 0x1234, 77, -5);
  MSG reply;
  ASSERT_TRUE(parent.WaitMessage(reply, 20000));
  EXPECT_EQ(reply.message, 0x4321u);
  EXPECT_EQ(reply.wParam, 78u);
  EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(MessagesTest, DropsDatagramsOfTheWrongShape) {
  CMessageWindow w;
  ASSERT_TRUE(w.IsValid());
  const std::vector<unsigned char> good = CaptureDatagram(w, 0x77);
  ASSERT_FALSE(good.empty());
  const std::string path = SocketPath(w);

  std::vector<unsigned char> longer = good;
  longer.push_back(0);
  std::vector<unsigned char> otherWindow = good;
  otherWindow[0] ^= 0xFF;  // the handle leads the datagram
  // Four datagrams that must be dropped go ahead of the good one: a byte short, a byte long,
  // empty, and of the right length but for another handle. The first message read must therefore
  // be 0x77.
  ASSERT_TRUE(SendRaw(path, good.data(), good.size() - 1));
  ASSERT_TRUE(SendRaw(path, longer.data(), longer.size()));
  ASSERT_TRUE(SendRaw(path, "", 0));
  ASSERT_TRUE(SendRaw(path, otherWindow.data(), otherWindow.size()));
  ASSERT_TRUE(SendRaw(path, good.data(), good.size()));

  MSG got;
  ASSERT_TRUE(w.WaitMessage(got, 10000));
  EXPECT_EQ(got.message, 0x77u);
  EXPECT_FALSE(w.WaitMessage(got, 0));
}

TEST_F(MessagesTest, AnotherUserCannotPost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  CMessageWindow w;
  ASSERT_TRUE(w.IsValid());
  const std::vector<unsigned char> good = CaptureDatagram(w, 0x99);
  ASSERT_FALSE(good.empty());
  const std::string path = SocketPath(w);

  const pid_t child = Fork([&] {
    // Connected while still root: the folder is then no obstacle, and only
    // the check of the sender's credentials stands in the way.
    const int connected = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(connected, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 10;
    // Groups go before the user id, because a process that has given up root may no longer change
    // them.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 11;
    if (SendRaw(path, good.data(), good.size())) return 12;  // the 0700 folder must keep it out
    // The folder's permissions were checked at connect, so this send still succeeds; it must, or
    // the window would have nothing to refuse.
    if (send(connected, good.data(), good.size(), 0) != static_cast<ssize_t>(good.size()))
      return 13;
    return 0;
  });
  ASSERT_GT(child, 0);
  // Waiting for the child puts its datagram in the queue before 0x55 is posted, so a message let
  // through would be read first, as 0x99.
  ASSERT_EQ(WaitChild(child), 0);

  PostMessage(w.GetHandle(), 0x55, 0, 0);
  MSG got;
  ASSERT_TRUE(w.WaitMessage(got, 10000));
  EXPECT_EQ(got.message, 0x55u) << "a message of another user was let through";
  EXPECT_FALSE(w.WaitMessage(got, 0));
}

}  // namespace
