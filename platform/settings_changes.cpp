#include "platform/settings_changes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/runtime_dir.h"

namespace vexa6::platform {

namespace {

// One page of counters. The layout is part of the file name: a later layout
// gets a new name rather than misreading this one.
constexpr std::size_t TABLE_BYTES = CHANGE_TABLE_BYTES;
constexpr std::size_t COUNTERS = TABLE_BYTES / sizeof(std::uint64_t);
constexpr const char* TABLE_NAME = "/settings-changes";

// A counter that took a lock would take a lock of this process only.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::uint64_t* MapChangeTable(const std::string& dir) {
  try {
    if (dir.empty()) return nullptr;
    const std::string path = dir + TABLE_NAME;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // The folder is private already; the same checks on the file itself keep
    // a table that someone else could write from deciding what we read.
    struct stat st {};
    void* table = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0 &&
        // Growing only: the processes that mapped it already keep their pages.
        (st.st_size >= static_cast<off_t>(TABLE_BYTES) ||
         ftruncate(fd, static_cast<off_t>(TABLE_BYTES)) == 0))
      table = mmap(nullptr, TABLE_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return table == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(table);
  } catch (...) {
    return nullptr;
  }
}

std::uint64_t* ChangeCounterOf(dev_t dev, ino_t ino) {
  // Never unmapped: keys and threads may outlive every static.
  static std::uint64_t* const table = MapChangeTable(RuntimeDir());
  if (!table) return nullptr;
  const std::uint64_t h =
      Mix(Mix(static_cast<std::uint64_t>(dev)) ^ static_cast<std::uint64_t>(ino));
  return table + h % COUNTERS;
}

std::uint64_t LoadChanges(std::uint64_t* counter) {
  return std::atomic_ref<std::uint64_t>(*counter).load(std::memory_order_acquire);
}

void CountChange(std::uint64_t* counter) {
  std::atomic_ref<std::uint64_t>(*counter).fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace vexa6::platform
