/*
 * Gives the tests process-wide state they can change and put back: environment variables,
 * temporary folders, the library's driver device and the simulator's settings. A static object
 * sets up the runtime folder before main runs, while the scoped classes make their change in the
 * constructor and undo it in the destructor. Environment and driver belong to the whole process,
 * so overlapping scopes must end in reverse order of their start.
 */
#include "test_support.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vexa6::test {

namespace fs = std::filesystem;

namespace {

// Every test process gets a runtime folder of its own: the named mutexes
// and windows of cases running at the same time in other processes must not
// meet. Children started by a case inherit it, those it starts as new
// programs through VEXA6_TEST_KEEP_RUNTIME_DIR.
struct PrivateRuntimeDir {
  // Stays empty when no folder was made, which tells the destructor to remove nothing.
  std::string path;
  PrivateRuntimeDir() {
    if (std::getenv("VEXA6_TEST_KEEP_RUNTIME_DIR")) return;
    std::string templ = (fs::temp_directory_path() / "vexa6-run-XXXXXX").string();
    if (char* made = mkdtemp(templ.data())) {
      path = made;
      setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
    }
  }
  ~PrivateRuntimeDir() {
    std::error_code ec;
    // A forked child inherits this object, but its pid differs from owner, so its exit leaves the
    // parent's folder in place.
    if (!path.empty() && getpid() == owner) fs::remove_all(path, ec);
  }
  pid_t owner = getpid();
};
const PrivateRuntimeDir g_runtimeDir;

}  // namespace

ScopedTempDir::ScopedTempDir() {
  std::string templ = (fs::temp_directory_path() / "vexa6-test-XXXXXX").string();
  if (char* made = mkdtemp(templ.data())) m_path = made;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  if (!m_path.empty()) fs::remove_all(m_path, ec);
}

ScopedRegistry::ScopedRegistry() {
  std::string templ = (fs::temp_directory_path() / "vexa6-reg-XXXXXX").string();
  if (char* made = mkdtemp(templ.data())) m_dir = made;
  m_path = m_dir + "/registry.db";
  if (const char* prev = std::getenv("VEXA_REGISTRY")) {
    // Kept apart from the text so that a variable set to an empty string is restored as such, not
    // unset.
    m_hadPrevious = true;
    m_previous = prev;
  }
  setenv("VEXA_REGISTRY", m_path.c_str(), 1);
}

ScopedRegistry::~ScopedRegistry() {
  if (m_hadPrevious) setenv("VEXA_REGISTRY", m_previous.c_str(), 1);
  else unsetenv("VEXA_REGISTRY");
  std::error_code ec;
  if (!m_dir.empty()) fs::remove_all(m_dir, ec);
}

std::shared_ptr<CFakeDriver> AbsentDriver() {
  auto absent = std::make_shared<CFakeDriver>();
  absent->SetPresent(false);
  return absent;
}

ScopedDriver::ScopedDriver(std::shared_ptr<CDriverDevice> device) {
  LibraryEntry(DLL_PROCESS_DETACH);
  SetDriverDevice(std::move(device));
  LibraryEntry(DLL_PROCESS_ATTACH);
}

// The device in use before the constructor is not restored, so ending a nested instance leaves the
// outer one with the absent driver.
ScopedDriver::~ScopedDriver() {
  LibraryEntry(DLL_PROCESS_DETACH);
  // Back to a device that is never there: the test process runs without the
  // driver.
  SetDriverDevice(AbsentDriver());
  LibraryEntry(DLL_PROCESS_ATTACH);
}

namespace {
const char* const KEY = "SOFTWARE\\TARSEK\\SIMULATOR";

// Pads to three digits, so slot 3 with prefix "ID" gives "ID003"; the modulo keeps larger numbers
// to three digits.
std::string Slot3(const char* prefix, unsigned slot) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%03u", prefix, slot % 1000);
  return name;
}
}  // namespace

void SimulatorSettings::Add(unsigned slot, std::uint32_t id) {
  const auto bitmap = static_cast<std::uint32_t>(GetRegistryLong(KEY, "MODULES", 0));
  // Keeps the other slots' bits: adding slot 3 to 0x4 stores 0xC.
  SetRegistryLong(KEY, "MODULES", static_cast<std::int32_t>(bitmap | (1u << (slot % 32))));
  SetRegistryLong(KEY, Slot3("ID", slot), static_cast<std::int32_t>(id));
}

// Clears only the bitmap bit; the slot's ID value stays in the key.
void SimulatorSettings::Remove(unsigned slot) {
  const auto bitmap = static_cast<std::uint32_t>(GetRegistryLong(KEY, "MODULES", 0));
  SetRegistryLong(KEY, "MODULES", static_cast<std::int32_t>(bitmap & ~(1u << (slot % 32))));
}

void SimulatorSettings::SetAddInfo(std::uint32_t id, const std::string& text) {
  char name[16];
  // Only the low 16 bits count, in upper-case hex: ID 322 gives "AI0142".
  std::snprintf(name, sizeof name, "AI%04X", static_cast<unsigned>(id & 0xFFFF));
  SetRegistryString(KEY, name, text);
}

void SimulatorSettings::SetLong(const std::string& name, std::int32_t value) {
  SetRegistryLong(KEY, name, value);
}

std::int32_t SimulatorSettings::GetLong(const std::string& name, std::int32_t def) {
  return GetRegistryLong(KEY, name, def);
}

std::string SimulatorSettings::GetString(const std::string& name, const std::string& def) {
  return GetRegistryString(KEY, name, def);
}

}  // namespace vexa6::test
