// Power control with the power mode of the settings store, window
// registration, and the driver polling thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/named_mutex.h"
#include "test_support.h"

namespace {

using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;

// Runs the library's module class and entry function against a fake driver that answers requests
// by code and records the exchanges. A test sets the settings store and the fake's answers, makes
// a call, then checks the return value and the recorded registers. The scoped store and driver
// must be in place before an object is made, because the object copies the device when
// constructed. The polling tests count requests from another thread, in real time or under a
// stepped clock, and the entry tests follow attach and detach through open and close counts.
class RegistryMod : public CBaseMod {
 public:
  using CBaseMod::GetRegistryString;
  using CBaseMod::SetRegistryString;
};

// The handler reads these members at each request, so a test can change the module ID, the success
// codes or the register in mid-test and the next request sees the new value.
class PowerTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  std::shared_ptr<CFakeDriver> fake = std::make_shared<CFakeDriver>();
  ScopedDriver driver{fake};
  std::uint32_t moduleId = 0x0141;
  int powerOk = 1;
  int idOk = 1;
  std::uint8_t reg3 = 0x21;

  void SetUp() override {
    fake->SetHandler([this](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
      switch (code) {
        // The ID is filled in even when the request is reported as failed, so a caller that
        // ignored the result would still see moduleId, not zero.
        case 42: r.reg[1] = moduleId; return idOk;
        case 48:
        case 49: return powerOk;
        case 11: r.reg[0] = reg3; return 1;
        // Write and read-back share reg3, so a read-change-write by the library shows in its final
        // value.
        case 10: reg3 = static_cast<std::uint8_t>(r.reg[1]); return 1;
        default: return 1;
      }
    });
  }

  std::uint32_t LastFlag(std::uint32_t code) {
    auto sent = fake->Exchanges(code);
    EXPECT_FALSE(sent.empty());
    // With no exchange there is no last element to read; the all-ones value matches none of the
    // flags expected here, 0 or 1.
    return sent.empty() ? 0xFFFFFFFF : sent.back().sent.reg[1];
  }
};

TEST_F(PowerTest, MissingPowerModeIsCreatedAsStandard) {
  CBaseMod mod;
  EXPECT_EQ(mod.TurnModuleOn(4, 0), 1);
  EXPECT_EQ(LastFlag(48), 0u);
  const auto sent = fake->Exchanges(48);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().sent.reg[0], 4u);
  EXPECT_EQ(mod.TurnModuleOff(4), 1);
  EXPECT_EQ(LastFlag(49), 0u);

  RegistryMod reg;
  // Power on uses an entry under the module's own key; power off uses one under the common key,
  // named by the ID. The two are separate.
  EXPECT_EQ(reg.GetRegistryString("SOFTWARE\\TARSEK\\MODULE\\0141", "POWERMNG", "none"),
            "STANDARD");
  EXPECT_EQ(reg.GetRegistryString("SOFTWARE\\TARSEK\\MODULE", "0141", "none"), "STANDARD");
}

TEST_F(PowerTest, OnlyTheExactTextOtdrSelectsTheOtdrHandling) {
  RegistryMod reg;
  struct {
    const char* text;
    std::uint32_t flag;
  } const modes[] = {{"OTDR", 1}, {"otdr", 0}, {"OTDR ", 0}, {"STANDARD", 0}, {"", 0}};
  CBaseMod mod;
  for (const auto& m : modes) {
    // Power on reads the first entry and power off the second, so both are set to make the two
    // flags agree.
    reg.SetRegistryString("SOFTWARE\\TARSEK\\MODULE\\0141", "POWERMNG", m.text);
    reg.SetRegistryString("SOFTWARE\\TARSEK\\MODULE", "0141", m.text);
    mod.TurnModuleOn(2, 0);
    EXPECT_EQ(LastFlag(48), m.flag) << m.text;
    mod.TurnModuleOff(2);
    EXPECT_EQ(LastFlag(49), m.flag) << m.text;
  }
}

TEST_F(PowerTest, ModuleIdsAreFormattedInLowerCaseAndAFailedIdIsZero) {
  RegistryMod reg;
  moduleId = 0x00AB;
  reg.SetRegistryString("SOFTWARE\\TARSEK\\MODULE\\00ab", "POWERMNG", "OTDR");
  CBaseMod mod;
  mod.TurnModuleOn(1, 0);
  EXPECT_EQ(LastFlag(48), 1u);

  idOk = 0;
  // The fake still delivers 0x00AB, but with the request failing the lookup goes to "0000", so the
  // flag of 1 comes from this entry.
  reg.SetRegistryString("SOFTWARE\\TARSEK\\MODULE", "0000", "OTDR");
  mod.TurnModuleOff(1);
  EXPECT_EQ(LastFlag(49), 1u);
  mod.TurnModuleOn(1, 0);
  // Power on does not look at the common entry just set to "OTDR": it finds its own missing and
  // creates it as the default.
  EXPECT_EQ(reg.GetRegistryString("SOFTWARE\\TARSEK\\MODULE\\0000", "POWERMNG", "none"),
            "STANDARD");
}

TEST_F(PowerTest, LedIsLitOnlyWhenAskedAndPowerCameOn) {
  CBaseMod mod;
  EXPECT_EQ(mod.TurnModuleOn(3, 0), 1);
  EXPECT_TRUE(fake->Exchanges(10).empty());
  EXPECT_TRUE(fake->Exchanges(11).empty());

  EXPECT_EQ(mod.TurnModuleOn(3, 1), 1);
  EXPECT_EQ(reg3, 0x31);  // bit 4 added to what was there
  auto writes = fake->Exchanges(10);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].sent.reg[3], 3u);

  // Drops the earlier LED write, which would otherwise hide whether the failed power-on sent one.
  fake->ClearExchanges();
  powerOk = 0;
  EXPECT_EQ(mod.TurnModuleOn(3, 1), 0);
  EXPECT_TRUE(fake->Exchanges(10).empty());
  EXPECT_EQ(mod.TurnModuleOff(3), 0);
}

TEST_F(PowerTest, BadSlotsSendNothing) {
  CBaseMod mod;
  fake->ClearExchanges();
  EXPECT_EQ(mod.TurnModuleOn(27, 1), 0);
  EXPECT_EQ(mod.TurnModuleOff(27), 0);
  EXPECT_TRUE(fake->Exchanges().empty());
}

// ---- Driver polling thread ----

class PollingTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  std::shared_ptr<CFakeDriver> fake = std::make_shared<CFakeDriver>();
  ScopedDriver driver{fake};

  static bool WaitFor(const std::function<bool()>& done) {
    // Generous: the polling thread runs at the lowest priority.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more check after the last sleep, so a condition met during it counts; the limit is about
    // 3000 * 5 ms, 15 s.
    return done();
  }
};

TEST_F(PollingTest, OneThreadPollsUntilStopped) {
  std::mutex m;
  std::set<std::thread::id> pollers;
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS&, void*, const void*) {
    if (code == 4) {
      // The handler runs on whichever thread sends the request, so the set holds the senders' IDs
      // and needs the lock.
      std::lock_guard<std::mutex> g(m);
      pollers.insert(std::this_thread::get_id());
    }
    return 1;
  });
  CBaseMod mod;
  EXPECT_EQ(mod.StopPollingThread(), 1);  // nothing runs yet
  EXPECT_EQ(mod.StartPollingThread(), 1);
  CBaseMod other;
  EXPECT_EQ(other.StartPollingThread(), 1);  // one per process
  ASSERT_TRUE(WaitFor([&] { return fake->Exchanges(4).size() >= 20; }));
  EXPECT_EQ(mod.StopPollingThread(), 1);
  const size_t afterStop = fake->Exchanges(4).size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake->Exchanges(4).size(), afterStop);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(pollers.size(), 1u);
    EXPECT_EQ(pollers.count(std::this_thread::get_id()), 0u);
  }
  EXPECT_EQ(mod.StopPollingThread(), 1);

  // It starts again after a stop.
  EXPECT_EQ(mod.StartPollingThread(), 1);
  // The record still holds the polls from before the stop, so the count must pass that number by
  // more than five.
  ASSERT_TRUE(WaitFor([&] { return fake->Exchanges(4).size() > afterStop + 5; }));
  EXPECT_EQ(mod.StopPollingThread(), 1);
}

TEST_F(PollingTest, ASteppedClockPacesItOnePollPerMillisecond) {
  auto clock = std::make_shared<CTestClock>();
  clock->SetStepped(true);
  SetClock(clock);
  CBaseMod mod;
  ASSERT_EQ(mod.StartPollingThread(), 1);
  EXPECT_EQ(fake->Exchanges(4).size(), 0u);
  // Advance returns only after the due polls are made, so the exact count can be read without
  // waiting.
  clock->Advance(250);
  EXPECT_EQ(fake->Exchanges(4).size(), 250u);
  EXPECT_EQ(mod.StopPollingThread(), 1);
  clock->Advance(50);
  EXPECT_EQ(fake->Exchanges(4).size(), 250u);
  SetClock(nullptr);
}

TEST_F(PollingTest, AThreadThatOutlivesTheStopFindsItsLockAlive) {
  std::atomic<int> polls{0};
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS&, void*, const void*) {
    if (code == 4) polls.fetch_add(1);
    return 1;
  });
  CBaseMod mod;
  ASSERT_EQ(mod.StartPollingThread(), 1);
  ASSERT_TRUE(WaitFor([&] { return polls.load() >= 3; }));
  {
    // Holding "ThreadMutex" here (as another process might) keeps the thread
    // from its next pass; the stop, re-entrant in this thread's hold, clears
    // the flag and gives up waiting after its limit.
    auto held = vexa6::platform::CNamedMutex::Create("ThreadMutex", true);
    ASSERT_NE(held, nullptr);
    const int seen = polls.load();
    EXPECT_EQ(mod.StopPollingThread(), 1);
    // Allows for one pass that was already under way when the count was read.
    EXPECT_LE(polls.load(), seen + 1);
    held->Unlock();
  }
  // Released, the thread wakes on a lock that still exists, sees the flag
  // cleared and ends without another poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int afterStop = polls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(polls.load(), afterStop);
  EXPECT_EQ(mod.StartPollingThread(), 1);
  ASSERT_TRUE(WaitFor([&] { return polls.load() > afterStop; }));
  EXPECT_EQ(mod.StopPollingThread(), 1);
}

// ---- Library entry ----

TEST(LibraryEntry, AbsentDriverIsTriedOnceAndNothingIsClosed) {
  ScopedRegistry registry;
  auto fake = std::make_shared<CFakeDriver>();
  fake->SetPresent(false);
  // Starts from a detached state whatever ran before, so the attach below really tries to open.
  ASSERT_EQ(LibraryEntry(DLL_PROCESS_DETACH), 1);
  SetDriverDevice(fake);
  EXPECT_EQ(LibraryEntry(DLL_PROCESS_ATTACH), 1);
  EXPECT_EQ(fake->OpenCount(), 1);
  EXPECT_EQ(IsDriverPresent(), 0);
  EXPECT_EQ(LibraryEntry(DLL_PROCESS_DETACH), 1);
  EXPECT_EQ(fake->CloseCount(), 0);
  EXPECT_EQ(LibraryEntry(DLL_THREAD_ATTACH), 1);
  EXPECT_EQ(LibraryEntry(DLL_THREAD_DETACH), 1);
  SetDriverDevice(nullptr);
}

TEST(LibraryEntry, PresentDriverIsOpenedOnceAndClosedAtDetach) {
  ScopedRegistry registry;
  auto fake = std::make_shared<CFakeDriver>();
  LibraryEntry(DLL_PROCESS_DETACH);
  SetDriverDevice(fake);
  EXPECT_EQ(LibraryEntry(DLL_PROCESS_ATTACH), 1);
  EXPECT_EQ(LibraryEntry(DLL_PROCESS_ATTACH), 1);
  EXPECT_EQ(fake->OpenCount(), 1);
  EXPECT_EQ(IsDriverPresent(), 1);
  CBaseMod before;

  // A failed close makes detach report 0 and keeps the device, so a later detach can try again;
  // both tries count in CloseCount.
  fake->SetCloseResult(false);
  EXPECT_EQ(LibraryEntry(DLL_PROCESS_DETACH), 0);
  EXPECT_EQ(IsDriverPresent(), 1);  // kept as it was
  fake->SetCloseResult(true);
  EXPECT_EQ(LibraryEntry(DLL_PROCESS_DETACH), 1);
  EXPECT_EQ(fake->CloseCount(), 2);
  EXPECT_EQ(IsDriverPresent(), 0);

  // An object keeps the device it copied; a new one has none.
  fake->ClearExchanges();
  EXPECT_EQ(before.RebootProcessor(), 1);
  CBaseMod after;
  EXPECT_EQ(after.RebootProcessor(), 0);
  // The single request is the old object's; the new one failed without sending.
  EXPECT_EQ(fake->Exchanges().size(), 1u);
  SetDriverDevice(nullptr);
}

TEST(LibraryEntry, CharacterDeviceMustBeACharacterDevice) {
  vexa6::test::ScopedTempDir dir;
  const std::string file = dir.Path() + "/modmng";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  setenv("VEXA_DRIVER", file.c_str(), 1);
  CCharDriverDevice regular;
  EXPECT_FALSE(regular.Open());
  setenv("VEXA_DRIVER", (dir.Path() + "/missing").c_str(), 1);
  CCharDriverDevice missing;
  EXPECT_FALSE(missing.Open());
  // /dev/null is a character device that refuses every request: no driver,
  // and the library runs without one.
  setenv("VEXA_DRIVER", "/dev/null", 1);
  CCharDriverDevice null;
  EXPECT_FALSE(null.Open());
  vexa6_ioctl_arg arg{};
  EXPECT_EQ(null.Exchange(1, arg), 0);
  EXPECT_TRUE(null.Close());
  LibraryEntry(DLL_PROCESS_DETACH);
  LibraryEntry(DLL_PROCESS_ATTACH);
  EXPECT_EQ(IsDriverPresent(), 0);
  // The environment belongs to the whole process and would reach later tests.
  unsetenv("VEXA_DRIVER");
}

}  // namespace
