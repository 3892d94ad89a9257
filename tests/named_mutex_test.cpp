// Named mutexes: re-entrancy, exclusion between threads and between
// processes, and release by a process that dies holding one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "test_support.h"

namespace {

using vexa6::platform::CNamedMutex;
using vexa6::test::ScopedTempDir;

pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

// The child's exit status, or -1 when it did not end within timeoutMs (it is
// then killed).
int WaitChild(pid_t pid, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether another process gets the mutex within timeoutMs. A short time-out
// suits the checks that it cannot: they never fail when the lock is right.
bool OtherProcessLocks(const std::string& name, int timeoutMs) {
  const pid_t child = Fork([&] {
    auto m = CNamedMutex::Create(name, false);
    if (!m) return 2;
    m->Lock();
    return 0;
  });
  return child > 0 && WaitChild(child, timeoutMs) == 0;
}

constexpr int BLOCKED = 200;
constexpr int PROMPT = 20000;

class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* prev = std::getenv("XDG_RUNTIME_DIR")) m_previous = prev;
    setenv("XDG_RUNTIME_DIR", tmp.Path().c_str(), 1);
  }
  void TearDown() override {
    if (m_previous.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", m_previous.c_str(), 1);
  }
  ScopedTempDir tmp;
  const std::string name = "TestMutex";

 private:
  std::string m_previous;
};

TEST_F(NamedMutexTest, BadNamesGiveNoMutex) {
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string("/"),
                                 std::string("a\0b", 3), std::string(300, 'x')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CNamedMutex::Create(bad, false), nullptr);
  }
}

TEST_F(NamedMutexTest, HolderMayLockAgainAndFreesItAtTheLastUnlock) {
  auto m = CNamedMutex::Create(name, true);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  m->Lock();
  m->Unlock();
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  EXPECT_FALSE(OtherProcessLocks(name, BLOCKED)) << "freed while a hold was left";
  m->Unlock();
  EXPECT_FALSE(m->IsHeldByCurrentThread());
  EXPECT_TRUE(OtherProcessLocks(name, PROMPT));
  m->Unlock();  // one too many: nothing happens
  EXPECT_FALSE(m->IsHeldByCurrentThread());
  m->Lock();
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  m->Unlock();
}

TEST_F(NamedMutexTest, UnlockByAnotherThreadDoesNothing) {
  auto m = CNamedMutex::Create(name, true);
  ASSERT_NE(m, nullptr);
  bool heldThere = true;
  std::thread([&] {
    m->Unlock();
    m->Unlock();
    heldThere = m->IsHeldByCurrentThread();
  }).join();
  EXPECT_FALSE(heldThere);
  EXPECT_TRUE(m->IsHeldByCurrentThread());
  EXPECT_FALSE(OtherProcessLocks(name, BLOCKED));
  m->Unlock();
}

// Objects of one name made on different threads are one lock; each thread
// uses an object made by another.
TEST_F(NamedMutexTest, ExcludesThreadsOfTheProcess) {
  constexpr int ROUNDS = 2000;
  auto first = CNamedMutex::Create(name, false);
  std::shared_ptr<CNamedMutex> second;
  std::thread([&] { second = CNamedMutex::Create(name, false); }).join();
  ASSERT_TRUE(first && second);
  auto other = CNamedMutex::Create("Unrelated", true);  // a different name does not get in the way
  ASSERT_NE(other, nullptr);

  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  int counter = 0;  // guarded by the mutex alone
  auto work = [&](CNamedMutex& m) {
    for (int i = 0; i < ROUNDS; ++i) {
      m.Lock();
      if (inside.fetch_add(1) != 0) overlap = true;
      ++counter;
      inside.fetch_sub(1);
      m.Unlock();
    }
  };
  std::thread a(work, std::ref(*second));
  std::thread b(work, std::ref(*first));
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 2 * ROUNDS);
  other->Unlock();
}

TEST_F(NamedMutexTest, HoldOutlivesTheObjectWhileTheStateLives) {
  auto a = CNamedMutex::Create(name, true);
  auto b = CNamedMutex::Create(name, false);
  ASSERT_TRUE(a && b);
  a.reset();
  EXPECT_TRUE(b->IsHeldByCurrentThread());
  EXPECT_FALSE(OtherProcessLocks(name, BLOCKED));
  b->Unlock();
  EXPECT_TRUE(OtherProcessLocks(name, PROMPT));
}

// The last object of a name dropped while held must not leave other
// processes locked out, also when a new object of the name follows at once.
TEST_F(NamedMutexTest, DroppingTheLastObjectFreesIt) {
  auto m = CNamedMutex::Create(name, true);
  ASSERT_NE(m, nullptr);
  m.reset();
  EXPECT_TRUE(OtherProcessLocks(name, PROMPT));
  m = CNamedMutex::Create(name, false);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->IsHeldByCurrentThread());
  m->Lock();
  EXPECT_FALSE(OtherProcessLocks(name, BLOCKED));
  m->Unlock();
}

TEST_F(NamedMutexTest, ExcludesProcesses) {
  constexpr int ROUNDS = 40;
  const std::string log = tmp.Path() + "/log";
  // Parent and child each mark entering and leaving; under the lock the
  // marks of one never fall between those of the other.
  auto rounds = [&](char who) {
    auto m = CNamedMutex::Create(name, false);
    if (!m) return 2;
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 3;
    const char enter[2] = {who, '+'};
    const char leave[2] = {who, '-'};
    for (int i = 0; i < ROUNDS; ++i) {
      m->Lock();
      if (write(fd, enter, 2) != 2) return 4;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      if (write(fd, leave, 2) != 2) return 4;
      m->Unlock();
    }
    close(fd);
    return 0;
  };
  // The parent's object exists before the fork, so the child also finds it
  // in its copy of the process's state.
  auto keep = CNamedMutex::Create(name, false);
  ASSERT_NE(keep, nullptr);
  const pid_t child = Fork([&] { return rounds('c'); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(rounds('p'), 0);
  ASSERT_EQ(WaitChild(child, 60000), 0);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string marks = text.str();
  ASSERT_EQ(marks.size(), 2u * 2 * 2 * ROUNDS);
  for (std::size_t i = 0; i < marks.size(); i += 4) {
    ASSERT_EQ(marks[i + 1], '+') << "at " << i << ": " << marks.substr(i, 4);
    ASSERT_EQ(marks[i + 2], marks[i]) << "at " << i << ": " << marks.substr(i, 4);
    ASSERT_EQ(marks[i + 3], '-') << "at " << i << ": " << marks.substr(i, 4);
  }
}

TEST_F(NamedMutexTest, ProcessKilledWhileHoldingReleasesIt) {
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = Fork([&] {
    auto m = CNamedMutex::Create(name, true);
    const char ok = m ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1) return 3;
    for (;;) pause();
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 1);

  auto m = CNamedMutex::Create(name, false);
  ASSERT_NE(m, nullptr);
  // Shared with the waiter, which may have to be left behind if it hangs.
  auto got = std::make_shared<std::atomic<bool>>(false);
  std::thread waiter([m, got] {
    m->Lock();
    *got = true;
    m->Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(BLOCKED));
  EXPECT_FALSE(*got) << "taken while the other process held it";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PROMPT);
  while (!*got && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!*got) {
    waiter.detach();
    FAIL() << "not released by the killed process";
  }
  waiter.join();
}

}  // namespace
