// Interrupt service of the simulator: the polling thread, the mode flags,
// true polling and the low-level operations without the driver.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;

constexpr unsigned WAVE = 3;
constexpr unsigned OSA = 5;
// Set in the child process of the cross-process case, to the seconds it
// sweeps.
constexpr const char* SWEEPING_CHILD = "VEXA6_TEST_SWEEPING_CHILD";

class PollingThreadTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>(5000);
  CSimulMod sim;
  CMessageWindow window;

  void SetUp() override {
    clock->SetStepped(true);  // the polling thread takes one pass per simulated millisecond
    SetClock(clock);
    settings.Add(WAVE, 322);
    ASSERT_TRUE(window.IsValid());
    sim.RegisterApp(WAVE, window.GetHandle());
  }
  void TearDown() override {
    sim.DisableInterSrv(WAVE);
    SetClock(nullptr);
  }

  // The message the next pass posts.
  bool Next(MSG& m) {
    clock->Advance(1);
    return window.WaitMessage(m, 0);
  }
  // No message within ms of simulated time.
  bool Quiet(std::uint32_t ms) {
    clock->Advance(ms);
    MSG m;
    return !window.WaitMessage(m, 0);
  }
};

TEST_F(PollingThreadTest, StreamingStartsOnlyWithInterruptService) {
  // "*" before interrupt service: no lock yet, interrupt mode stays off.
  sim.SendModuleCommand(WAVE, ">*<", 3, 0, 0, 0);
  ASSERT_EQ(sim.EnableInterSrv(WAVE, nullptr, 0), 1);
  EXPECT_EQ(sim.EnableInterSrv(WAVE, nullptr, 0), 1);  // one thread
  EXPECT_TRUE(Quiet(200));
  EXPECT_EQ(sim.NbBytesBC(WAVE), 0);

  sim.SendModuleCommand(WAVE, ">*<", 3, 0, 0, 0);
  MSG m;
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  EXPECT_EQ(m.hwnd, window.GetHandle());
  EXPECT_EQ(m.lParam, 0);
  char reading[64] = {};
  ASSERT_EQ(sim.ReadBC(WAVE, 63, reading), m.wParam);
  EXPECT_EQ(std::strlen(reading) + 1, m.wParam);  // the zero byte counts

  // Nothing more until a period has passed.
  EXPECT_TRUE(Quiet(0));
  EXPECT_TRUE(Quiet(499));
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  EXPECT_TRUE(Quiet(50));

  // "!" ends streaming.
  sim.SendModuleCommand(WAVE, ">!<", 3, 0, 0, 0);
  EXPECT_TRUE(Quiet(5000));

  EXPECT_EQ(sim.DisableInterSrv(WAVE), 1);
  EXPECT_EQ(sim.DisableInterSrv(WAVE), 1);
}

TEST_F(PollingThreadTest, InterruptModeSurvivesARestart) {
  ASSERT_EQ(sim.StartPollingThread(), 1);
  sim.SendModuleCommand(WAVE, ">*<", 3, 0, 0, 0);
  MSG m;
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(sim.StopPollingThread(), 1);
  EXPECT_TRUE(Quiet(1000));
  ASSERT_EQ(sim.StartPollingThread(), 1);
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  sim.SetInterMode(0);
  EXPECT_EQ(sim.StopPollingThread(), 1);
}

TEST_F(PollingThreadTest, NoWindowNoMessageButTheDataStillFlows) {
  sim.UnRegisterApp(WAVE);
  ASSERT_EQ(sim.EnableInterSrv(WAVE, nullptr, 0), 1);
  sim.SendModuleCommand(WAVE, ">*<", 3, 0, 0, 0);
  clock->Advance(1);
  EXPECT_GT(sim.NbBytesBC(WAVE), 0);
  EXPECT_TRUE(Quiet(50));
  sim.SetInterMode(0);
}

TEST_F(PollingThreadTest, TruePollingPostsDoneOnceWhenTheStatusMatches) {
  ASSERT_EQ(sim.EnableInterSrv(WAVE, nullptr, 0), 1);
  sim.SetTruePollingMode(1);
  EXPECT_EQ(sim.IsTruePollingMode(), 1);
  sim.ClearStatusBits(0x7C);
  ASSERT_EQ(sim.SendModuleCommand(WAVE, ">B<", 3, 0, 0x04, 0x04), 1);
  MSG m;
  // The command's own completion is the interpreter's DONE.
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
  EXPECT_TRUE(Quiet(100));
  sim.SetStatusBits(0x04);
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
  EXPECT_TRUE(Quiet(100));  // and only once

  // Expected status 255 counts as 0: posted once bit 2 is clear.
  ASSERT_EQ(sim.EnablePolling(WAVE, 0x85, 0, 255), 1);
  EXPECT_TRUE(Quiet(100));
  sim.ClearStatusBits(0x04);
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
  EXPECT_TRUE(Quiet(100));
}

TEST_F(PollingThreadTest, LowLevelOperationsWithoutTheDriver) {
  DIOC_REGS regs;
  for (int i = 0; i < 6; ++i) regs.reg[i] = 7;
  EXPECT_EQ(sim.SoftInt(0, &regs), 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(regs.reg[i], 7u);
  EXPECT_EQ(sim.SoftInt(0x10, &regs), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(regs.reg[i], 1u);
  EXPECT_EQ(regs.reg[4], 7u);
  EXPECT_EQ(sim.UnMaskModuleInter(), 1);
  EXPECT_EQ(sim.MaskModuleInter(), 1);
  EXPECT_EQ(sim.GetInterLoad(), 0u);

  const auto slept = clock->SleptMs();
  sim.WaitForMicro(5000);
  EXPECT_EQ(clock->SleptMs() - slept, 1u);
  sim.WaitForMicro(0);
  sim.WaitForMilli(0);
  EXPECT_EQ(clock->SleptMs() - slept, 1u);
  sim.WaitForMilli(250);
  EXPECT_EQ(clock->SleptMs() - slept, 251u);

  // Inherited operations complete: every request succeeds, answers read 0.
  EXPECT_EQ(sim.GetNbModulesDetected(), 0u);
  EXPECT_EQ(sim.IsModuleOn(0), 0);
  EXPECT_EQ(sim.RebootProcessor(), 1);
  EXPECT_EQ(sim.WriteExtendedEeprom(1, reinterpret_cast<char*>(&regs), 4), 1);
}

}  // namespace

namespace {

// The other process of the next case: sweeps the spectrum analyser on the
// system clock for the seconds its variable gives, with the parent's
// settings file and runtime folder (so the same polling lock).
TEST(PollingAcrossProcesses, DISABLED_SweepingChild) {
  const char* seconds = std::getenv(SWEEPING_CHILD);
  if (!seconds) GTEST_SKIP() << "the child of StreamsAreNotDelayedByAnotherProcessSweeps";
  ScopedDriver driver{AbsentDriver()};
  CSimulMod sim;
  ASSERT_EQ(sim.EnableInterSrv(OSA, nullptr, 0), 1);
  sim.SendModuleCommand(OSA, ">*0<", 4, 0, 0, 0);
  std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
  sim.DisableInterSrv(OSA);
}

// The polling lock is shared by every process of the user: a sweep that
// waited its two seconds inside the pass held every other process's
// streams for as long. A wavelength meter streams every 500 ms here while
// another process sweeps; the bound leaves a busy machine a second.
TEST_F(PollingThreadTest, StreamsAreNotDelayedByAnotherProcessSweeps) {
  SetClock(nullptr);
  settings.Add(OSA, 323);
  ASSERT_EQ(sim.EnableInterSrv(WAVE, nullptr, 0), 1);
  sim.SendModuleCommand(WAVE, ">*<", 3, 0, 0, 0);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(SWEEPING_CHILD) + "=5");
  env.push_back("VEXA6_TEST_KEEP_RUNTIME_DIR=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=PollingAcrossProcesses.DISABLED_SweepingChild";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, exe.c_str(), &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);

  // The child's first sweep begins within its first second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  MSG m;
  while (window.WaitMessage(m, 0)) {
  }
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  const auto end = last + std::chrono::seconds(4);
  std::chrono::milliseconds worst{0};
  unsigned readings = 0;
  while (Clock::now() < end) {
    if (!window.WaitMessage(m, 100) || m.message != WM_MOD_DATA_READY) continue;
    char reading[64];
    sim.ReadBC(WAVE, 63, reading);
    const auto now = Clock::now();
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    last = now;
    ++readings;
  }
  worst =
      std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sweeping child failed";
  EXPECT_GE(readings, 4u);
  EXPECT_LT(worst.count(), 1500) << "a reading came late by the other process's sweep";
}

TEST(PollingThreadLife, DestroyingTheSimulatorStopsTheThreadItStarted) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 322);
  CMessageWindow window;
  {
    auto sim = std::make_unique<CSimulMod>();
    sim->RegisterApp(3, window.GetHandle());
    ASSERT_EQ(sim->EnableInterSrv(3, nullptr, 0), 1);
    sim->SendModuleCommand(3, ">*<", 3, 0, 0, 0);
    MSG m;
    ASSERT_TRUE(window.WaitMessage(m, 10000));
    sim.reset();  // without DisableInterSrv
  }
  // No thread is left: a new simulator starts its own.
  CSimulMod next;
  next.RegisterApp(3, window.GetHandle());
  ASSERT_EQ(next.EnableInterSrv(3, nullptr, 0), 1);
  MSG m;
  while (window.WaitMessage(m, 50)) {
  }
  next.SendModuleCommand(3, ">*<", 3, 0, 0, 0);
  ASSERT_TRUE(window.WaitMessage(m, 10000));
  next.SetInterMode(0);
  EXPECT_EQ(next.DisableInterSrv(3), 1);
}

}  // namespace
