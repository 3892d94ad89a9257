// Several processes writing and reading one settings file at once, some of
// them killed in the middle of their writes: the file stays sound and keeps
// every write that a writer saw completed.

#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace vexa6::platform;
using vexa6::test::ScopedRegistry;
using Bytes = std::vector<std::uint8_t>;

// Large enough that a write takes a while, so that a kill lands inside one.
constexpr std::size_t VALUE_SIZE = 16000;

// The value of write number n: n in the first four bytes (least significant
// first), then n's low byte throughout, so that a torn value shows.
Bytes ValueOf(std::uint32_t n) {
  Bytes b(VALUE_SIZE, static_cast<std::uint8_t>(n));
  for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(n >> (8 * k));
  return b;
}

// The write number a value holds, or nullopt when it is not one of ValueOf's.
std::optional<std::uint32_t> NumberOf(const Bytes& b) {
  if (b.size() != VALUE_SIZE) return std::nullopt;
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) n |= static_cast<std::uint32_t>(b[k]) << (8 * k);
  if (b != ValueOf(n)) return std::nullopt;
  return n;
}

constexpr const char* KEY = "Stress\\Shared";
std::string NameOf(int child) { return "Writer" + std::to_string(child); }

// Child `self` of `count`: writes 1, 2, 3... to its own value and tells the
// parent of each completed write through fd; between writes it reads the
// others' values, which must never be torn. Returns the exit status: 0 after
// `writes` writes (0 writes: until killed), 2 when a value read was torn, 1
// on any failure of the store.
int Writer(int self, int count, std::uint32_t writes, int fd) {
  for (std::uint32_t n = 1; writes == 0 || n <= writes; ++n) {
    auto key = CSettingsKey::Create(KEY, nullptr);
    if (!key) return 1;
    const Bytes value = ValueOf(n);
    if (key->SetValue(NameOf(self), REG_BINARY, value.data(), value.size()) != StoreResult::Ok)
      return 1;
    if (write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 1;
    const int other = static_cast<int>((n + static_cast<std::uint32_t>(self)) % count);
    Bytes seen;
    const StoreResult r = key->QueryValue(NameOf(other), nullptr, &seen);
    if (r == StoreResult::Ok && !NumberOf(seen)) return 2;
    if (r != StoreResult::Ok && r != StoreResult::NotFound) return 1;
  }
  return 0;
}

// The reports waiting in fd; blocks until at least `atLeast` came or the
// writer ended. Returns the last number reported (or `last` if none came).
std::uint32_t ReadReports(int fd, std::uint32_t last, std::uint32_t atLeast) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int timeoutMs = last < atLeast ? 60000 : 0;
    if (poll(&p, 1, timeoutMs) <= 0) return last;
    std::uint32_t n = 0;
    const ssize_t got = read(fd, &n, sizeof n);
    if (got != static_cast<ssize_t>(sizeof n)) return last;  // the writer is gone
    last = n;
  }
}

std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* result, int, char** values, char**) {
          *static_cast<std::string*>(result) += values[0] ? values[0] : "NULL";
          return 0;
        },
        &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST(StressSettingsStore, WritersKilledMidwayLoseNoCompletedWrite) {
  ScopedRegistry reg;
  constexpr int WRITERS = 5;
  constexpr int KILLED = 3;              // writers 0 to 2 run until killed
  constexpr std::uint32_t WRITES = 150;  // the others stop after this many
  {
    // The file exists before the writers race to make it.
    auto key = CSettingsKey::Create(KEY, nullptr);
    ASSERT_TRUE(key);
  }
  struct Child {
    pid_t pid = -1;
    int fd = -1;
    std::uint32_t reported = 0;
  };
  std::vector<Child> children(WRITERS);
  for (int c = 0; c < WRITERS; ++c) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      _exit(Writer(c, WRITERS, c < KILLED ? 0 : WRITES, fds[1]));
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    children[c].pid = pid;
    children[c].fd = fds[0];
  }

  // Each victim dies at another point of its run, a moment after a report:
  // inside its next write, or waiting for the lock held by another's.
  for (int c = 0; c < KILLED; ++c) {
    Child& victim = children[c];
    victim.reported = ReadReports(victim.fd, victim.reported, 10 + 30 * static_cast<unsigned>(c));
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (c + 1)));
    kill(victim.pid, SIGKILL);
  }
  for (int c = 0; c < WRITERS; ++c) {
    Child& child = children[c];
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    if (c < KILLED) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer " << c;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "writer " << c << " ended with status " << status;
    }
    // Reports written before the end are still in the pipe.
    child.reported = ReadReports(child.fd, child.reported, 0);
    close(child.fd);
  }

  EXPECT_EQ(IntegrityCheck(reg.Path()), "ok");
  auto key = CSettingsKey::Open(KEY);
  ASSERT_TRUE(key);
  for (int c = 0; c < WRITERS; ++c) {
    Bytes stored;
    ASSERT_EQ(key->QueryValue(NameOf(c), nullptr, &stored), StoreResult::Ok) << "writer " << c;
    const std::optional<std::uint32_t> n = NumberOf(stored);
    ASSERT_TRUE(n) << "writer " << c << ": torn value";
    if (c < KILLED) {
      EXPECT_GE(*n, children[c].reported) << "writer " << c << ": a completed write was lost";
      // At most the one write it was in when it died went through unreported.
      EXPECT_LE(*n, children[c].reported + 1) << "writer " << c;
    } else {
      EXPECT_EQ(*n, WRITES) << "writer " << c;
      EXPECT_EQ(children[c].reported, WRITES) << "writer " << c;
    }
  }
  // And the file takes writes again.
  const Bytes after = ValueOf(7);
  EXPECT_EQ(key->SetValue("After", REG_BINARY, after.data(), after.size()), StoreResult::Ok);
}

}  // namespace
