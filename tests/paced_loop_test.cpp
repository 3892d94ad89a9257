// Paced worker loops: passes under the lock and paces outside it, one
// thread per loop, a thread that outlives its stop, how long the lock
// lives, and work done under the lock from outside and inside a pass.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/paced_loop.h"
#include "platform/worker_thread.h"

namespace {

using vexa6::platform::CNamedMutex;
using vexa6::platform::CPacedLoop;
using vexa6::platform::CWorkerThread;
using LockLife = CPacedLoop::LockLife;

// Each case its own lock name, so that cases run at once never share one.
std::string LockName() {
  return std::string("vexa6-test-loop-") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Generous: the workers run below the application on a machine that may be
// busy.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(PacedLoop, PassesRunUnderTheLockPacesOutsideItUntilStopped) {
  const std::string name = LockName();
  auto probe = CNamedMutex::Create(name, false);
  ASSERT_NE(probe, nullptr);
  std::atomic<int> passes{0}, paces{0}, lockedPaces{0}, unlockedPasses{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  CPacedLoop loop(name, LockLife::UNTIL_STOP, [&] {
    if (probe->IsHeldByCurrentThread()) ++lockedPaces;
    ++paces;
    vexa6::platform::SleepRealMs(1);
  });
  EXPECT_FALSE(loop.HasLock());
  auto pass = [&] {
    if (!probe->IsHeldByCurrentThread()) ++unlockedPasses;
    std::lock_guard<std::mutex> g(m);
    threads.insert(std::this_thread::get_id());
    ++passes;
  };

  std::shared_ptr<CWorkerThread> thread, second;
  ASSERT_TRUE(loop.Start(pass, &thread));
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(loop.HasLock());
  EXPECT_TRUE(loop.Start(pass, &second));  // one thread per loop
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(WaitFor([&] { return passes.load() >= 20; }));

  const std::shared_ptr<CWorkerThread> watch = thread;
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
  EXPECT_EQ(thread, nullptr);
  EXPECT_TRUE(watch->Join(0)) << "the stop returned before the thread ended";
  EXPECT_FALSE(loop.HasLock());
  const int afterStop = passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(passes.load(), afterStop);
  EXPECT_GT(paces.load(), 0);
  EXPECT_EQ(lockedPaces.load(), 0);
  EXPECT_EQ(unlockedPasses.load(), 0);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A stop that gives up waiting, then a start: the old thread, when it gets
// the lock back, ends without another pass, and only the new one runs.
TEST(PacedLoop, AThreadThatOutlivesItsStopNeverRunsALaterStart) {
  const std::string name = LockName();
  CPacedLoop loop(name, LockLife::UNTIL_STOP);
  std::atomic<int> first{0}, later{0};
  std::shared_ptr<CWorkerThread> thread;
  ASSERT_TRUE(loop.Start([&] { ++first; }, &thread));
  ASSERT_TRUE(WaitFor([&] { return first.load() >= 3; }));
  const std::shared_ptr<CWorkerThread> old = thread;
  int seen = 0;
  {
    // Held here, as another process might, the lock keeps the thread from
    // its next pass; stop and start take it again in this thread.
    auto held = CNamedMutex::Create(name, true);
    ASSERT_NE(held, nullptr);
    seen = first.load();
    loop.Stop(&thread, 50);
    EXPECT_EQ(thread, nullptr);
    EXPECT_FALSE(old->Join(0));
    EXPECT_FALSE(loop.HasLock());
    ASSERT_TRUE(loop.Start([&] { ++later; }, &thread));
    ASSERT_NE(thread, nullptr);
    held->Unlock();
  }
  ASSERT_TRUE(old->Join(60000));
  EXPECT_EQ(first.load(), seen);
  ASSERT_TRUE(WaitFor([&] { return later.load() >= 3; }));
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
}

// With the lock living until the thread ends, a stop by someone who did not
// start the thread (and so cannot wait for it) leaves the lock until the
// thread is gone; a start meanwhile starts nothing.
TEST(PacedLoop, ALockThatLivesUntilTheThreadEnds) {
  const std::string name = LockName();
  CPacedLoop loop(name, LockLife::UNTIL_THREAD_ENDS);
  std::atomic<int> passes{0};
  std::shared_ptr<CWorkerThread> thread;
  ASSERT_TRUE(loop.Start([&] { ++passes; }, &thread));
  ASSERT_TRUE(WaitFor([&] { return passes.load() >= 3; }));
  {
    auto held = CNamedMutex::Create(name, true);
    ASSERT_NE(held, nullptr);
    loop.Stop(nullptr, 0);
    EXPECT_TRUE(loop.HasLock());
    std::shared_ptr<CWorkerThread> other;
    EXPECT_TRUE(loop.Start([] {}, &other));
    EXPECT_EQ(other, nullptr);
    held->Unlock();
  }
  ASSERT_TRUE(thread->Join(60000));
  EXPECT_FALSE(loop.HasLock());
  EXPECT_FALSE(loop.UnderLock([] { ADD_FAILURE() << "ran without a lock"; }));
  // Stopping what has ended is nothing; the loop starts again.
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
  thread.reset();
  const int before = passes.load();
  ASSERT_TRUE(loop.Start([&] { ++passes; }, &thread));
  ASSERT_TRUE(WaitFor([&] { return passes.load() > before; }));
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
  EXPECT_FALSE(loop.HasLock());
}

TEST(PacedLoop, WorkUnderTheLockFromOutsideAndFromInsideAPass) {
  const std::string name = LockName();
  auto probe = CNamedMutex::Create(name, false);
  ASSERT_NE(probe, nullptr);
  CPacedLoop loop(name, LockLife::UNTIL_THREAD_ENDS);
  bool held = false;
  EXPECT_FALSE(loop.UnderLock([&] { held = true; }));
  EXPECT_FALSE(held);

  // The lock is re-entrant: a pass may take it again.
  std::atomic<int> inner{0};
  std::shared_ptr<CWorkerThread> thread;
  ASSERT_TRUE(loop.Start(
      [&] {
        if (loop.UnderLock([&] { EXPECT_TRUE(probe->IsHeldByCurrentThread()); })) ++inner;
      },
      &thread));
  ASSERT_TRUE(WaitFor([&] { return inner.load() >= 3; }));
  EXPECT_TRUE(loop.UnderLock([&] { held = probe->IsHeldByCurrentThread(); }));
  EXPECT_TRUE(held);
  EXPECT_FALSE(probe->IsHeldByCurrentThread());
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
}

TEST(PacedLoop, ALockThatCannotBeMadeStartsNothing) {
  CPacedLoop loop("no/such/name", LockLife::UNTIL_STOP);
  std::shared_ptr<CWorkerThread> thread;
  EXPECT_FALSE(loop.Start([] { ADD_FAILURE() << "a pass ran"; }, &thread));
  EXPECT_EQ(thread, nullptr);
  EXPECT_FALSE(loop.HasLock());
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
}

// A loop told that nothing is due goes on pacing while another holder keeps
// the lock, runs no pass, and runs one again once something is due; a stop
// ends it from either state.
TEST(PacedLoop, NothingDueMeansNoPassAndNoLock) {
  const std::string name = LockName();
  auto other = CNamedMutex::Create(name, false);
  ASSERT_NE(other, nullptr);
  std::atomic<int> passes{0}, paces{0};
  std::atomic<bool> due{false};
  CPacedLoop loop(name, LockLife::UNTIL_STOP, [&] {
    ++paces;
    vexa6::platform::SleepRealMs(1);
  });
  std::shared_ptr<CWorkerThread> thread;
  ASSERT_TRUE(loop.Start([&] { ++passes; }, &thread, [&] { return due.load(); }));
  ASSERT_TRUE(WaitFor([&] { return passes.load() == 1 && paces.load() > 0; }));
  other->Lock();
  const int before = paces.load();
  EXPECT_TRUE(WaitFor([&] { return paces.load() > before + 20; })) << "an idle pass waited";
  EXPECT_EQ(passes.load(), 1);
  due = true;
  vexa6::platform::SleepRealMs(20);
  EXPECT_EQ(passes.load(), 1) << "a pass ran while another held the lock";
  other->Unlock();
  EXPECT_TRUE(WaitFor([&] { return passes.load() > 1; }));
  due = false;
  loop.Stop(&thread, CPacedLoop::WAIT_FOREVER);
  EXPECT_EQ(thread, nullptr);
}

}  // namespace
