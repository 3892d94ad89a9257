// Fixtures shared by the test files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <vexa6/vexa6.h>

namespace vexa6::test {

// Points VEXA_REGISTRY at a fresh settings file of its own for the lifetime
// of the object, and removes the file (with its journal files) afterwards.
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  const std::string& Path() const { return m_path; }
  const std::string& Dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// A driver that is never there: the library runs as on a machine without
// the frame.
std::shared_ptr<CFakeDriver> AbsentDriver();

// Re-attaches the library to the given device for the lifetime of the object
// (detach, SetDriverDevice, attach), and back to no driver afterwards.
class ScopedDriver {
 public:
  explicit ScopedDriver(std::shared_ptr<CDriverDevice> device);
  ~ScopedDriver();
  ScopedDriver(const ScopedDriver&) = delete;
  ScopedDriver& operator=(const ScopedDriver&) = delete;
};

// Writes the simulator's settings key, as a bench set-up would.
class SimulatorSettings : public CSimulMod {
 public:
  // Marks slot as simulated with module ID id.
  void Add(unsigned slot, std::uint32_t id);
  // Removes slot from the simulated bitmap.
  void Remove(unsigned slot);
  // Sets the "AI" text of a module ID.
  void SetAddInfo(std::uint32_t id, const std::string& text);
  // Any value of the key.
  void SetLong(const std::string& name, std::int32_t value);
  std::int32_t GetLong(const std::string& name, std::int32_t def);
  std::string GetString(const std::string& name, const std::string& def);
  using CSimulMod::CurrentParser;
};

// A fresh temporary folder, removed with its content afterwards.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// Polls cond for up to a minute of real time: long enough for a busy
// machine, where what is awaited runs on a thread of its own.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vexa6::test
