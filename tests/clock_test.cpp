// The clock seam, the test clock, and the process-wide random generator.

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <vexa6/clock.h>

#include "test_support.h"

namespace {

using vexa6::test::Eventually;

// Reads the monotonic clock in milliseconds and keeps the low 32 bits, so it wraps after about
// 49.7 days like the tick it is compared with. Seconds are widened to 64 bits before the
// multiplication so that only the final cast cuts anything.
std::uint32_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u);
}

// Puts the system clock back whatever a test installed.
class ClockTest : public ::testing::Test {
 protected:
  // The clock is shared by the whole process, so a test clock left installed would reach later
  // tests. TearDown also runs after a failed ASSERT.
  void TearDown() override { SetClock(nullptr); }
};

// The steps add up on one clock. Seconds follow the total advanced, not the tick: after 0xFF + 1 +
// 743 = 999 ms the time is still 5000, and one more makes it 5001, while the tick, which started
// 256 below the wrap, shows 744.
TEST_F(ClockTest, TestClockWrapsTheTickAndCountsWholeSeconds) {
  CTestClock c(0xFFFFFF00u, 5000);
  struct Step {
    std::uint32_t advance;
    std::uint32_t tick;
    std::int64_t time;
  };
  const Step steps[] = {
      {0, 0xFFFFFF00u, 5000},
      {0xFF, 0xFFFFFFFFu, 5000},
      {1, 0, 5000},
      {743, 743, 5000},
      {1, 744, 5001},
      {1500, 2244, 5002},
      {0xFFFFFFFFu, 2243, 5002 + 4294967},
  };
  for (const Step& s : steps) {
    c.Advance(s.advance);
    EXPECT_EQ(c.GetTickCount(), s.tick) << "after advancing " << s.advance;
    EXPECT_EQ(c.GetTime(), s.time) << "after advancing " << s.advance;
  }
}

TEST_F(ClockTest, SleepAdvancesTheTestClockByItself) {
  CTestClock c(0xFFFFF000u);
  c.Sleep(15000);
  c.Sleep(0);
  c.Sleep(1000);
  EXPECT_EQ(c.GetTickCount(), static_cast<std::uint32_t>(0xFFFFF000u + 16000u));
  // The default start is 1'700'000'000, and 16000 ms slept add 16 seconds.
  EXPECT_EQ(c.GetTime(), 1'700'000'016);
  EXPECT_EQ(c.SleptMs(), 16000u);
}

TEST_F(ClockTest, ManualSleepLastsUntilAdvanceCoversIt) {
  auto c = std::make_shared<CTestClock>(100);
  c->SetAutoAdvance(false);
  // The async policy is needed: a deferred task would not start until waited for. The copied
  // pointer keeps the clock alive for the sleeper.
  auto woke = std::async(std::launch::async, [c] { c->Sleep(100); });
  // SleptMs counts a sleep when it begins, so this waits until the sleeper is under way. Advancing
  // earlier could move time before the sleep had fixed its end.
  ASSERT_TRUE(Eventually([&] { return c->SleptMs() == 100; }));
  c->Advance(60);
  EXPECT_EQ(woke.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "woke too early";
  c->Advance(40);
  EXPECT_EQ(woke.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(c->GetTickCount(), 200u) << "a manual sleep must not move time itself";

  // Turning auto-advance back on finishes a sleep that is under way.
  auto second = std::async(std::launch::async, [c] { c->Sleep(500); });
  // SleptMs is a running total: 100 from the first sleep plus 500.
  ASSERT_TRUE(Eventually([&] { return c->SleptMs() == 600; }));
  c->SetAutoAdvance(true);
  EXPECT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The rest of the sleep is added to the clock: 200 + 500.
  EXPECT_EQ(c->GetTickCount(), 700u);
}

TEST_F(ClockTest, SeamSwitchesBetweenTestAndSystemClock) {
  auto test = std::make_shared<CTestClock>(42, 1234);
  SetClock(test);
  EXPECT_EQ(GetClock(), test);
  EXPECT_EQ(VexaGetTickCount(), 42u);
  EXPECT_EQ(VexaGetTime(), 1234);
  VexaSleep(5000);
  EXPECT_EQ(VexaGetTickCount(), 5042u);

  // A thread asleep on the test clock stays on it after the switch.
  test->SetAutoAdvance(false);
  auto sleeper = std::async(std::launch::async, [] { VexaSleep(10); });
  // 5000 from the sleep above plus these 10; the thread must be on the test clock before it is
  // replaced.
  ASSERT_TRUE(Eventually([&] { return test->SleptMs() == 5010; }));
  SetClock(nullptr);
  EXPECT_NE(GetClock(), test);
  test->Advance(10);
  EXPECT_EQ(sleeper.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  const std::uint32_t before = MonotonicMs();
  const std::int64_t t0 = time(nullptr);
  const std::uint32_t tick = VexaGetTickCount();
  const std::int64_t now = VexaGetTime();
  const std::uint32_t after = MonotonicMs();
  const std::int64_t t1 = time(nullptr);
  // Unsigned differences keep the comparison right if the tick wraps between the readings.
  EXPECT_LE(static_cast<std::uint32_t>(tick - before), static_cast<std::uint32_t>(after - before));
  EXPECT_GE(now, t0);
  EXPECT_LE(now, t1);

  const auto start = std::chrono::steady_clock::now();
  VexaSleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(ClockTest, ClockMayBeSwitchedWhileOthersReadIt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        VexaGetTickCount();
        VexaSleep(0);
      }
    });
  // The last round, i = 499, installs the system clock. Each replaced clock may still be in use by
  // a reader, and the test passes if all of them can be joined.
  for (int i = 0; i < 500; ++i) SetClock(i % 2 ? nullptr : std::make_shared<CTestClock>());
  stop = true;
  for (auto& r : readers) r.join();
}

TEST(Random, FollowsTheClassicSequence) {
  VexaSRand(1);
  for (int expected : {41, 18467, 6334, 26500, 19169}) EXPECT_EQ(VexaRand(), expected);
  VexaSRand(1);
  EXPECT_EQ(VexaRand(), 41) << "seeding again restarts the sequence";
}

// Two threads drawing at once get between them exactly the values one
// thread would have drawn: none is handed out twice, none is skipped.
TEST(Random, ConcurrentCallersShareOneSequence) {
  constexpr int EACH = 20000;
  VexaSRand(12345);
  std::vector<int> expected(2 * EACH);
  for (int& v : expected) v = VexaRand();

  // The same seed again, so the threads draw from the sequence recorded in expected.
  VexaSRand(12345);
  std::vector<int> a(EACH);
  std::vector<int> b(EACH);
  std::thread ta([&] {
    for (int& v : a) v = VexaRand();
  });
  std::thread tb([&] {
    for (int& v : b) v = VexaRand();
  });
  ta.join();
  tb.join();
  std::vector<int> drawn(a);
  drawn.insert(drawn.end(), b.begin(), b.end());
  // How the threads interleave is unknown, so both sides are sorted and compared as collections,
  // duplicates included.
  std::sort(drawn.begin(), drawn.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(drawn, expected);
  for (int v : drawn) ASSERT_TRUE(v >= 0 && v <= 32767);
}

}  // namespace
