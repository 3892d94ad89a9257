// Worker threads: joins that give up, objects dropped while their thread
// runs, and the priority of the thread.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/worker_thread.h"

namespace {

using vexa6::platform::CWorkerThread;

// A gate the worker waits at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(WorkerThread, JoinGivesUpWhileTheThreadBlocksThenSucceeds) {
  auto gate = std::make_shared<Gate>();
  auto t = CWorkerThread::Start([gate] { gate->opened.wait(); });
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->Join(0));
  EXPECT_FALSE(t->Join(50));

  // Several joiners at once, one without limit, all see the end.
  std::atomic<int> ended{0};
  std::thread j1([&] { ended += t->Join(60000) ? 1 : 0; });
  std::thread j2([&] {
    t->Join();
    ++ended;
  });
  gate->open.set_value();
  j1.join();
  j2.join();
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(t->Join(0));
}

TEST(WorkerThread, ObjectDroppedWhileTheThreadRuns) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  auto t = CWorkerThread::Start([gate, finished] {
    gate->opened.wait();
    finished->set_value();
  });
  ASSERT_NE(t, nullptr);
  t.reset();
  gate->open.set_value();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// A joiner may free what the thread's function captured as soon as Join
// says the thread ended.
TEST(WorkerThread, CapturesAreGoneWhenJoinReturns) {
  auto captured = std::make_shared<int>(5);
  std::weak_ptr<int> watch = captured;
  auto t = CWorkerThread::Start([captured] { (void)*captured; });
  captured.reset();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->Join(60000));
  EXPECT_TRUE(watch.expired());
}

TEST(WorkerThread, ThrowingFunctionEndsTheThreadQuietly) {
  auto t = CWorkerThread::Start([] { throw std::runtime_error("boom"); });
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Join(60000));
}

TEST(WorkerThread, KnowsItsOwnThreadAndRunsBelowItsStarter) {
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  std::shared_ptr<CWorkerThread> t;
  std::atomic<bool> self{false};
  std::atomic<int> nice{-100};
  auto gate = std::make_shared<Gate>();
  t = CWorkerThread::Start([&, gate] {
    gate->opened.wait();  // t is assigned by now
    self = t->IsCurrentThread();
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  });
  ASSERT_NE(t, nullptr);
  gate->open.set_value();
  ASSERT_TRUE(t->Join(60000));
  EXPECT_TRUE(self);
  EXPECT_EQ(nice, std::min(before + vexa6::platform::WORKER_NICE_STEPS, 19));
  EXPECT_FALSE(t->IsCurrentThread());
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before)
      << "the caller's priority changed";
}

}  // namespace
