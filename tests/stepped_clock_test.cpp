// Stepped pacing: worker loops paced by the test clock, one pass per
// simulated millisecond, and how they meet senders' sleeps, stops, mode
// switches, concurrent advances and the tick's wrap.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/clock.h>

#include "platform/paced_loop.h"
#include "platform/worker_thread.h"
#include "test_support.h"

namespace {

using vexa6::test::Eventually;

using vexa6::platform::CPacedLoop;
using vexa6::platform::CWorkerThread;

// A loop whose passes note the tick count they see; sleepAt (1-based pass
// number) makes that pass sleep sleepMs on the clock seam.
class SteppedLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock->SetStepped(true);
    SetClock(clock);
  }
  void TearDown() override {
    loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
    SetClock(nullptr);
  }

  void Start() {
    ASSERT_TRUE(loop.Start(
        [this] {
          unsigned n;
          {
            std::lock_guard<std::mutex> g(m);
            ticks.push_back(VexaGetTickCount());
            n = static_cast<unsigned>(ticks.size());
          }
          if (n == sleepAt) VexaSleep(sleepMs);
        },
        &thread));
  }
  std::vector<std::uint32_t> Ticks() {
    std::lock_guard<std::mutex> g(m);
    return ticks;
  }
  std::size_t Passes() { return Ticks().size(); }

  static constexpr std::uint32_t START = 0xFFFFFFF0u;  // wraps after 15 ms
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>(START);
  CPacedLoop loop{std::string("vexa6-test-stepped-") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                  CPacedLoop::LockLife::UNTIL_STOP};
  std::shared_ptr<CWorkerThread> thread;
  std::mutex m;
  std::vector<std::uint32_t> ticks;
  unsigned sleepAt = 0;
  std::uint32_t sleepMs = 0;
};

std::vector<std::uint32_t> Range(std::uint32_t from, unsigned count) {
  std::vector<std::uint32_t> v;
  for (unsigned i = 0; i < count; ++i) v.push_back(from + i);  // wraps as the tick does
  return v;
}

TEST_F(SteppedLoopTest, OnePassPerSimulatedMillisecondAcrossTheWrap) {
  Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Passes(), 0u) << "the first pass waits for the first millisecond";
  clock->Advance(0);
  EXPECT_EQ(Passes(), 0u);
  clock->Advance(40);
  EXPECT_EQ(Ticks(), Range(START + 1, 40));
  EXPECT_EQ(clock->GetTickCount(), START + 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Passes(), 40u) << "time stands still between advances, and so do the passes";
}

TEST_F(SteppedLoopTest, SendersSleepRunsThePassesItSpansInOrder) {
  Start();
  VexaSleep(7);  // a command waiting inside an interpreter
  EXPECT_EQ(Ticks(), Range(START + 1, 7));
  EXPECT_EQ(clock->SleptMs(), 7u);
  clock->Advance(3);
  EXPECT_EQ(Ticks(), Range(START + 1, 10));
}

TEST_F(SteppedLoopTest, APassThatSleepsResumesTheMillisecondAfterItWakes) {
  sleepAt = 3;
  sleepMs = 10;
  Start();
  clock->Advance(20);
  std::vector<std::uint32_t> want = Range(START + 1, 3);
  for (std::uint32_t t : Range(START + 14, 7)) want.push_back(t);
  EXPECT_EQ(Ticks(), want);
}

TEST_F(SteppedLoopTest, AdvancesFromTwoThreadsRunOneAfterTheOther) {
  Start();
  auto a = std::async(std::launch::async, [&] { clock->Advance(150); });
  auto b = std::async(std::launch::async, [&] { clock->Advance(150); });
  a.get();
  b.get();
  EXPECT_EQ(Ticks(), Range(START + 1, 300)) << "every millisecond once, none twice";
  EXPECT_EQ(clock->GetTickCount(), START + 300);
}

TEST_F(SteppedLoopTest, StopEndsASleepingPassWithoutMovingTheClock) {
  sleepAt = 3;
  sleepMs = 100'000'000;
  Start();
  // The Advance does not wait for the sleeper, whose sleep ends far later.
  clock->Advance(1000);
  EXPECT_EQ(Passes(), 3u);
  const std::shared_ptr<CWorkerThread> watch = thread;
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
  EXPECT_TRUE(watch->Join(0));
  EXPECT_EQ(clock->GetTickCount(), START + 1000);
  clock->Advance(10);
  EXPECT_EQ(Passes(), 3u);
}

TEST_F(SteppedLoopTest, StopInTheMiddleOfAnAdvanceLetsTheAdvanceFinish) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> passes{0};
  ASSERT_TRUE(loop.Start(
      [&] {
        if (++passes == 5) open.wait();  // held in real time, not on the clock
      },
      &thread));
  auto advance = std::async(std::launch::async, [&] { clock->Advance(1000); });
  ASSERT_TRUE(Eventually([&] { return passes.load() == 5; }));
  EXPECT_EQ(advance.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "the Advance waits for the pass in progress";
  // The stop waits for the pass in progress; whether the loop takes more
  // passes before it sees the stop depends on which thread comes first, but
  // neither the stop nor the Advance may hang, and after the stop no pass
  // runs.
  auto stop = std::async(std::launch::async, [&] { loop.Stop(&thread, CPacedLoop::WAIT_FOREVER); });
  gate.set_value();
  stop.get();
  advance.get();
  const int stopped = passes.load();
  EXPECT_GE(stopped, 5);
  EXPECT_LE(stopped, 1000);
  EXPECT_EQ(clock->GetTickCount(), START + 1000);
  clock->Advance(100);
  EXPECT_EQ(passes.load(), stopped);
}

TEST_F(SteppedLoopTest, ModeSwitchedWhileTheLoopRuns) {
  clock->SetStepped(false);
  Start();
  ASSERT_TRUE(Eventually([&] { return Passes() >= 3; })) << "real-time pacing";
  clock->SetStepped(true);
  ASSERT_TRUE(Eventually([&] { return clock->SteppedWorkers() == 1; }));
  const std::size_t joined = Passes();
  clock->Advance(25);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Passes(), joined + 25);

  // Off in the middle of a long Advance: it moves the rest at once, and the
  // loop goes back to real time.
  auto advance = std::async(std::launch::async, [&] { clock->Advance(2'000'000'000u); });
  ASSERT_TRUE(Eventually([&] { return Passes() >= joined + 40; }));
  clock->SetStepped(false);
  advance.get();
  EXPECT_EQ(clock->GetTickCount(), START + 25 + 2'000'000'000u);
  EXPECT_TRUE(Eventually([&] { return clock->SteppedWorkers() == 0; }));
  const std::size_t atSwitch = Passes();
  EXPECT_TRUE(Eventually([&] { return Passes() >= atSwitch + 3; }));
}

TEST_F(SteppedLoopTest, ReplacingTheClockReleasesTheLoop) {
  Start();
  clock->Advance(5);
  EXPECT_EQ(clock->SteppedWorkers(), 1u);
  SetClock(nullptr);
  ASSERT_TRUE(Eventually([&] { return clock->SteppedWorkers() == 0; }));
  const std::size_t before = Passes();
  EXPECT_TRUE(Eventually([&] { return Passes() >= before + 3; })) << "real-time pacing again";
}

}  // namespace
