// Named mutexes shared by all processes of the current user, re-entrant for
// the thread that holds them.
#pragma once

#include <memory>
#include <string>

namespace vexa6::platform {

struct NamedMutexState;

// All CNamedMutex objects of one name, in this process and in every other
// process of the user, are one lock. The thread that holds it may take it
// again; it is free when every Lock has been matched by an Unlock. A process
// that dies holding it releases it.
class CNamedMutex {
 public:
  // Creates or opens the mutex of that name; with initialOwner the calling
  // thread holds it once on return. Null when it cannot be created (no
  // runtime folder, a name with '/' in it).
  static std::shared_ptr<CNamedMutex> Create(const std::string& name, bool initialOwner);

  ~CNamedMutex();
  CNamedMutex(const CNamedMutex&) = delete;
  CNamedMutex& operator=(const CNamedMutex&) = delete;

  // Waits without limit for the mutex.
  void Lock();
  // Releases one hold of the calling thread; does nothing for a thread that
  // does not hold it.
  void Unlock();
  // True when the calling thread holds it.
  bool IsHeldByCurrentThread() const;

 private:
  explicit CNamedMutex(std::shared_ptr<NamedMutexState> state);
  std::shared_ptr<NamedMutexState> m_state;
};

}  // namespace vexa6::platform
