// The fixture for users' tests: scratch settings and runtime folder, no
// driver, a stepped clock, and a simulator with a window for each slot.

#include "vexa6/testing.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include <vexa6/driver.h>
#include <vexa6/settings.h>

#include "platform/message_outbox.h"
#include "simulator/faults.h"
#include "simulator/simulator_keys.h"

namespace {

namespace fs = std::filesystem;
using vexa6::simulator::SIMULATOR_KEY;

// An environment variable set for the fixture's lifetime, then put back.
class CScopedEnv {
 public:
  CScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_previous = old;
    setenv(name, value.c_str(), 1);
  }
  ~CScopedEnv() {
    if (m_previous) setenv(m_name, m_previous->c_str(), 1);
    else unsetenv(m_name);
  }
  CScopedEnv(const CScopedEnv&) = delete;
  CScopedEnv& operator=(const CScopedEnv&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_previous;
};

std::string MakeScratchDir() {
  std::error_code ec;
  std::string templ = (fs::temp_directory_path(ec) / "vexa6-frame-XXXXXX").string();
  if (ec) templ = "/tmp/vexa6-frame-XXXXXX";
  const char* made = mkdtemp(templ.data());
  if (!made) return {};
  const std::string run = std::string(made) + "/run";
  if (mkdir(run.c_str(), 0700) != 0) return {};
  return made;
}

// The library attached to the given device (null: the character device).
void AttachDriver(std::shared_ptr<CDriverDevice> device) {
  LibraryEntry(DLL_PROCESS_DETACH);
  SetDriverDevice(std::move(device));
  LibraryEntry(DLL_PROCESS_ATTACH);
}

// The simulator's interrupt mode and armed true polling are the process's,
// kept across stops of the polling thread, and can be changed only while it
// runs: started for the purpose if need be, so that a fixture leaves them
// as it found them.
void ResetPollingFlags(CSimulMod& sim) {
  sim.StartPollingThread();
  sim.SetInterMode(0);
  sim.SetPollingState(0);
  sim.StopPollingThread();
}

}  // namespace

struct CTestFrame::SState {
  std::string dir;
  std::unique_ptr<CScopedEnv> registry, runtime;
  std::shared_ptr<CClock> previousClock;
  std::shared_ptr<CTestClock> clock;
  std::unique_ptr<CSimulMod> sim;
  std::vector<unsigned> slots;  // in the order given
  std::map<unsigned, std::unique_ptr<CMessageWindow>> windows;
  std::map<unsigned, std::vector<MSG>> backlog;  // taken by Send, not yet given out
  bool valid = false;

  void Drain(unsigned slot) {
    auto it = windows.find(slot);
    if (it == windows.end()) return;
    // Past a handful, messages wait in this process for room in the
    // window's queue: hand them over here rather than wait for that.
    CMessageWindow& window = *it->second;
    MSG m;
    for (;;) {
      while (window.WaitMessage(m, 0)) backlog[slot].push_back(m);
      if (!vexa6::platform::DeliverPending(window.GetHandle())) break;
    }
    while (window.WaitMessage(m, 0)) backlog[slot].push_back(m);
  }
};

CTestFrame::CTestFrame(std::vector<STestModule> modules, std::uint32_t startTick,
                       std::int64_t startTime)
    : m_state(std::make_unique<SState>()) {
  SState& s = *m_state;
  s.dir = MakeScratchDir();
  // Without a scratch folder the frame is not valid, and nothing it does may
  // land in the settings or runtime folder the process had: both point
  // below a file, where nothing can be made.
  const std::string place = s.dir.empty() ? std::string("/dev/null/vexa6-frame") : s.dir;
  s.registry = std::make_unique<CScopedEnv>("VEXA_REGISTRY", place + "/registry.db");
  s.runtime = std::make_unique<CScopedEnv>("XDG_RUNTIME_DIR", place + "/run");
  auto absent = std::make_shared<CFakeDriver>();
  absent->SetPresent(false);
  AttachDriver(absent);
  s.previousClock = GetClock();
  s.clock = std::make_shared<CTestClock>(startTick, startTime);
  s.clock->SetStepped(true);
  SetClock(s.clock);
  VexaSRand(1);
  // The process's table of faults remembers the last text of each slot from
  // whatever settings file it came: forgotten here, the frame's first fault
  // text is news even when the frame before ended with the same one.
  for (unsigned slot = 0; slot < vexa6::simulator::SIMULATED_SLOTS; ++slot)
    vexa6::simulator::CFaultTable::Get().Follow(slot, "");

  bool written = !s.dir.empty();
  std::uint32_t bitmap = 0;
  for (const STestModule& m : modules) {
    bitmap |= 1u << (m.slot % 32);
    written =
        CSettingsStore::SetDword(SIMULATOR_KEY, vexa6::simulator::SlotName("ID", m.slot), m.id) &&
        written;
    if (!m.addInfo.empty())
      written = CSettingsStore::SetString(SIMULATOR_KEY, vexa6::simulator::AddInfoName(m.id),
                                          m.addInfo) &&
                written;
  }
  written = CSettingsStore::SetDword(SIMULATOR_KEY, "MODULES", bitmap) && written;

  s.sim = std::make_unique<CSimulMod>();
  ResetPollingFlags(*s.sim);
  bool windowsMade = true;
  for (const STestModule& m : modules) {
    auto& window = s.windows[m.slot];
    if (!window) {
      window = std::make_unique<CMessageWindow>();
      s.slots.push_back(m.slot);
    }
    windowsMade = window->IsValid() && windowsMade;
    s.sim->RegisterApp(m.slot, window->GetHandle());
  }
  s.valid = written && windowsMade;
}

CTestFrame::~CTestFrame() {
  SState& s = *m_state;
  // The threads first: a pass must not run on settings or a clock that are
  // being put back. The stop ends a pass that waits on simulated time, which
  // holds the polling lock that the flags need.
  s.sim->StopPollingThread();
  ResetPollingFlags(*s.sim);
  s.sim->CBaseMod::StopPollingThread();
  s.sim.reset();
  s.windows.clear();
  SetClock(s.previousClock);
  AttachDriver(nullptr);
  s.runtime.reset();
  s.registry.reset();
  std::error_code ec;
  if (!s.dir.empty()) fs::remove_all(s.dir, ec);
}

bool CTestFrame::IsValid() const { return m_state->valid; }

CSimulMod& CTestFrame::Sim() { return *m_state->sim; }

CTestClock& CTestFrame::Clock() { return *m_state->clock; }

HWND CTestFrame::Window(unsigned slot) const {
  auto it = m_state->windows.find(slot);
  return it == m_state->windows.end() ? 0 : it->second->GetHandle();
}

void CTestFrame::Advance(std::uint32_t ms) { m_state->clock->Advance(ms); }

STestReply CTestFrame::Send(unsigned slot, const std::string& frame) {
  SState& s = *m_state;
  s.Drain(slot);
  const std::size_t before = s.backlog[slot].size();
  STestReply reply;
  s.sim->SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, 0x80, 0x80);
  s.Drain(slot);
  std::vector<MSG>& got = s.backlog[slot];
  for (std::size_t i = before; i < got.size(); ++i) {
    if (got[i].message == WM_MOD_CMD_DONE || got[i].message == WM_MOD_CMD_ERROR) {
      reply.message = got[i].message;
      got.erase(got.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  char buf[4097];
  for (;;) {
    unsigned n = sizeof buf - 1;
    if (!s.sim->ReadBytesFromModule(slot, buf, &n, 0) || n == 0) break;
    reply.bytes.append(buf, n);
  }
  return reply;
}

std::vector<MSG> CTestFrame::TakeMessages(unsigned slot) {
  SState& s = *m_state;
  s.Drain(slot);
  std::vector<MSG> out;
  out.swap(s.backlog[slot]);
  return out;
}

std::vector<MSG> CTestFrame::TakeMessages() {
  std::vector<MSG> all;
  for (unsigned slot : m_state->slots) {
    std::vector<MSG> one = TakeMessages(slot);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

std::string CTestFrame::ReadBC(unsigned slot) {
  std::string out;
  char buf[4096];
  for (;;) {
    const unsigned short n = m_state->sim->ReadBC(slot, sizeof buf, buf);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}
