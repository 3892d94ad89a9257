// The fixture of the interpreters' tests: a simulated frame in a settings
// file of its own, no driver, a test clock, the simulator and a window for
// the messages, with the helpers that every interpreter's tests use.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/message_outbox.h"
#include "test_support.h"

namespace vexa6::test {

// A simulated slot and the module ID it holds.
struct SModule {
  unsigned slot;
  std::uint32_t id;
};

// The message codes of messages, in order.
inline std::vector<std::uint32_t> Codes(const std::vector<MSG>& messages) {
  std::vector<std::uint32_t> codes;
  for (const MSG& m : messages) codes.push_back(m.message);
  return codes;
}

// Moves a test clock on by step ms each real millisecond, for its life: the
// streams that wait their period between passes of the polling thread then
// run fast, in the test clock's time.
class CRunningClock {
 public:
  explicit CRunningClock(std::shared_ptr<CTestClock> clock, std::uint32_t step = 20)
      : m_thread([this, clock, step] {
          while (!m_stop.load()) {
            clock->Advance(step);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~CRunningClock() {
    m_stop = true;
    m_thread.join();
  }
  CRunningClock(const CRunningClock&) = delete;
  CRunningClock& operator=(const CRunningClock&) = delete;

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class SimulatedModuleTest : public ::testing::Test {
 protected:
  // The modules go into the settings in that order, and the window is
  // registered for windowSlots in that order (the last registration is the
  // simulator's registered slot).
  SimulatedModuleTest(std::vector<SModule> modules, std::vector<unsigned> windowSlots)
      : m_modules(std::move(modules)), m_windowSlots(std::move(windowSlots)) {}

  void SetUp() override {
    SetClock(clock);
    ASSERT_TRUE(window.IsValid());
    for (const SModule& m : m_modules) sim.Add(m.slot, m.id);
    for (unsigned slot : m_windowSlots) sim.RegisterApp(slot, window.GetHandle());
  }

  void TearDown() override {
    sim.StopPollingThread();
    SetClock(nullptr);
  }

  // SendModuleCommand's result for frame, with the status mask given.
  int Command(unsigned slot, const std::string& frame, unsigned char mask = 0) {
    return sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, mask,
                                 0);
  }

  // Every reply byte waiting in the output FIFO.
  std::string TakeOutput(unsigned slot) {
    std::string out;
    char buf[4097];
    for (;;) {
      unsigned n = sizeof buf - 1;
      if (!sim.ReadBytesFromModule(slot, buf, &n, 0) || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  // The reply to frame, sent without notification into an empty output
  // FIFO.
  std::string Query(unsigned slot, const std::string& frame) {
    sim.CleanFifo(slot);
    Command(slot, frame);
    return TakeOutput(slot);
  }

  // Paces the polling thread by the test clock, one pass per simulated
  // millisecond (see CTestClock::SetStepped); before the thread starts.
  void UseSteppedClock() { clock->SetStepped(true); }

  // Stepped clock: moves simulated time by ms and gives every message that
  // came meanwhile; they are all there when Advance returns.
  std::vector<MSG> Within(std::uint32_t ms) {
    clock->Advance(ms);
    std::vector<MSG> got;
    MSG m;
    for (;;) {
      while (window.WaitMessage(m, 0)) got.push_back(m);
      if (!vexa6::platform::DeliverPending(window.GetHandle())) break;
    }
    while (window.WaitMessage(m, 0)) got.push_back(m);
    return got;
  }

  // Throws away the messages that have come.
  void DrainMessages() {
    MSG m;
    while (window.WaitMessage(m, 0)) {
    }
  }

  // The messages that come: the first waited for up to firstMs (generously:
  // the polling thread runs below the application on a machine that may be
  // busy), each further one up to quietMs.
  std::vector<MSG> Messages(unsigned firstMs = 10000, unsigned quietMs = 50) {
    std::vector<MSG> got;
    MSG m;
    while (window.WaitMessage(m, got.empty() ? firstMs : quietMs)) got.push_back(m);
    return got;
  }

  // Sends frame with notification; the message posted (WM_MOD_CMD_DONE or
  // WM_MOD_CMD_ERROR), 0 when none came.
  unsigned Message(unsigned slot, const std::string& frame) {
    DrainMessages();
    EXPECT_EQ(sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0,
                                    0x80, 0x80),
              1)
        << frame;
    MSG m{};
    return window.WaitMessage(m, 10000) ? m.message : 0;
  }

  // Sends frames, each of which must complete with WM_MOD_CMD_DONE.
  void Done(unsigned slot, std::initializer_list<const char*> frames) {
    for (const char* f : frames) ASSERT_EQ(Message(slot, f), WM_MOD_CMD_DONE) << f;
  }

  // One call of the current interpreter's emission into an empty BC
  // buffer; what it appended, which must be as much as it announced.
  std::string Emit(unsigned slot) {
    auto parser = sim.CurrentParser();
    EXPECT_TRUE(parser);
    if (!parser) return {};
    sim.CleanBC(slot);
    const unsigned announced = parser->IsInterRequested();
    std::vector<char> buf(65536);
    const unsigned short got = sim.ReadBC(slot, 65535, buf.data());
    EXPECT_EQ(got, announced);
    return std::string(buf.data(), got);
  }

  // The same for an interpreter that streams into the output FIFO.
  std::string EmitToFifo(unsigned slot) {
    auto parser = sim.CurrentParser();
    EXPECT_TRUE(parser);
    if (!parser) return {};
    EXPECT_EQ(TakeOutput(slot), "");
    const unsigned announced = parser->IsInterRequested();
    const std::string out = TakeOutput(slot);
    EXPECT_EQ(out.size(), announced);
    return out;
  }

  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>();
  SimulatorSettings sim;
  CMessageWindow window;

 private:
  std::vector<SModule> m_modules;
  std::vector<unsigned> m_windowSlots;
};

}  // namespace vexa6::test
