#include "platform/named_mutex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime_dir.h"

// Between processes the lock is a classic POSIX record lock on a file of the
// runtime folder. Such locks belong to the process, not to a descriptor, so
// a forked child never inherits a hold of its parent, and the kernel drops
// them when the process dies. Within the process, the threads exclude each
// other on a condition variable and only the first hold takes the file lock.
//
// Because the file lock belongs to the process, any close() of the file would
// drop it; so every lock file is opened once per process and stays open.

namespace vexa6::platform {

namespace {

struct LockFile {
  int fd = -1;
  pid_t pid = 0;                 // the process the entry is valid in
  std::uint64_t generation = 0;  // of the newest state made for it
  bool live = false;             // that state exists, perhaps in its destructor
  std::weak_ptr<NamedMutexState> state;
};

struct Table {
  std::mutex lock;
  std::condition_variable died;
  std::map<std::string, LockFile> files;  // by path of the lock file
};

// Never destroyed: detached threads may hold mutexes while statics go.
Table& Files() {
  static Table* table = new Table;
  return *table;
}

bool ValidName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// l_len 0 covers the whole file however long it grows.
bool FileLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    // The kernel sees only processes, so two threads of ours waiting on
    // different names can look like a deadlock that is none. Try again.
    if (errno == EDEADLK && wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return false;
  }
}

}  // namespace

struct NamedMutexState {
  std::string path;
  int fd = -1;
  std::uint64_t generation = 0;
  std::mutex lock;
  std::condition_variable freed;
  std::thread::id owner;  // set as soon as a thread claims it, before the file lock
  unsigned count = 0;     // holds of the owner, 0 while it waits for the file lock

  ~NamedMutexState();
};

NamedMutexState::~NamedMutexState() {
  Table& table = Files();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.files.find(path);
  // A state the process took across a fork is the parent's: its holds and its
  // entry are not ours to touch.
  if (it == table.files.end() || it->second.pid != getpid() || it->second.generation != generation)
    return;
  // Dropped while held: free it for the other processes. No other state of
  // the name exists yet to have taken the process's file lock meanwhile.
  if (count > 0) FileLock(fd, F_UNLCK, false);
  it->second.live = false;
  table.died.notify_all();
}

CNamedMutex::CNamedMutex(std::shared_ptr<NamedMutexState> state) : m_state(std::move(state)) {}

CNamedMutex::~CNamedMutex() = default;

std::shared_ptr<CNamedMutex> CNamedMutex::Create(const std::string& name, bool initialOwner) {
  try {
    if (!ValidName(name)) return nullptr;
    const std::string dir = RuntimeDir();
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/" + name + ".lock";

    std::shared_ptr<NamedMutexState> state;
    {
      Table& table = Files();
      std::unique_lock<std::mutex> guard(table.lock);
      const pid_t self = getpid();
      for (;;) {
        LockFile& file = table.files[path];
        if (file.pid != self) {
          // Left by the parent across a fork: its holds are not ours, nor are
          // its states. The descriptor is fine, as record locks are per process.
          file.pid = self;
          file.live = false;
          file.state.reset();
        }
        state = file.state.lock();
        if (state) break;
        if (file.live) {
          // The last state is in its destructor. Two states of one name would
          // share the process's file lock and one could drop the other's hold.
          table.died.wait(guard);
          continue;
        }
        if (file.fd < 0) {
          file.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
          if (file.fd < 0) {
            table.files.erase(path);
            return nullptr;
          }
        }
        state = std::make_shared<NamedMutexState>();
        state->path = path;
        state->fd = file.fd;
        state->generation = ++file.generation;
        file.state = state;
        file.live = true;
        break;
      }
    }
    std::shared_ptr<CNamedMutex> mutex(new CNamedMutex(std::move(state)));
    if (initialOwner) mutex->Lock();
    return mutex;
  } catch (...) {
    return nullptr;
  }
}

void CNamedMutex::Lock() {
  NamedMutexState& s = *m_state;
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(s.lock);
  if (s.owner == self) {
    ++s.count;
    return;
  }
  s.freed.wait(guard, [&] { return s.owner == std::thread::id(); });
  s.owner = self;
  // The wait for another process happens outside the in-process lock, so that
  // the others can still ask and give up their own holds meanwhile.
  guard.unlock();
  FileLock(s.fd, F_WRLCK, true);
  guard.lock();
  s.count = 1;
}

void CNamedMutex::Unlock() {
  NamedMutexState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.owner != std::this_thread::get_id() || s.count == 0) return;
  if (--s.count > 0) return;
  FileLock(s.fd, F_UNLCK, false);
  s.owner = std::thread::id();
  s.freed.notify_one();
}

bool CNamedMutex::IsHeldByCurrentThread() const {
  NamedMutexState& s = *m_state;
  std::lock_guard<std::mutex> guard(s.lock);
  return s.owner == std::this_thread::get_id() && s.count > 0;
}

}  // namespace vexa6::platform
