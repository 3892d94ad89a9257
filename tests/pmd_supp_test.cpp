// The PMD support module's interpreter: fixed texts and records, position
// changes and their time, the timed operation completed by the polling
// thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/modules/CParserPmdSupp.h>

#include "module_fixture.h"

namespace {

using vexa6::test::Codes;
using vexa6::test::SimulatedModuleTest;

constexpr unsigned SLOT = 4;
// Masks for GetStatus(): 0x08 stays set while a position change sleeps, 0x40 from the start of the
// timed operation until it completes or is stopped.
constexpr unsigned char BIT3 = 0x08, BIT6 = 0x40;

class PmdSuppTest : public SimulatedModuleTest {
 protected:
  PmdSuppTest() : SimulatedModuleTest({{SLOT, 352}}, {SLOT}) {}

  // The reply; notify asks for the completion message.
  std::string Query(const std::string& frame, bool notify = false) {
    // Emptied first, so that what is returned is this frame's output alone.
    sim.CleanFifo(SLOT);
    // Command() returns 1 for rejected frames too; only the posted message tells handled from
    // rejected.
    EXPECT_EQ(Command(SLOT, frame, notify ? 0x80 : 0), 1) << frame;
    return TakeOutput(SLOT);
  }
  // The messages waiting: the interpreter posts before the call that makes
  // it post returns, so there is nothing to wait for.
  std::vector<MSG> Messages() {
    std::vector<MSG> got;
    MSG m;
    while (window.WaitMessage(m, 0)) got.push_back(m);
    return got;
  }
  // Fetched anew at each call, because a frame to another slot may replace the interpreter. The
  // pointer is dereferenced unchecked, so a test sends a frame before it polls.
  CParser& Supp() { return *sim.CurrentParser(); }
};

TEST_F(PmdSuppTest, FixedTextsAndRecords) {
  // The length 24 must be given: the data starts with a zero byte, and a string built from the
  // bare literal would end there, empty.
  const std::string record4 = std::string("0024") + std::string(
                                                        "\x00\x00\x2F\x44"
                                                        "\x17\xB7\x51\xB9"
                                                        "\x6F\x12\x83\xBA"
                                                        "\x85\x6B\x41\x43"
                                                        "\x00\x00\xC8\x41"
                                                        "\x0D\xDA\xB3\x36",
                                                        24);
  struct Case {
    const char* frame;
    std::string reply;
  };
  // Records open with four digits counting the bytes that follow: "0011" precedes the 11
  // characters of "0980.010033". An empty reply is still a handled frame.
  const Case cases[] = {
      {">C<", "+24.7"},
      {">r<", "00000088"},
      {">t<", "OK----------------"},
      {">v<", "LE0139SM"},
      {">d1?<", "+000.0"},
      {">d2?<", "+000.0"},
      {">a?<", "00.0"},
      {">i01<",
       "01012180.0000.0000.10009+000.0000.0000.0000.00000+000.0000.0000.0000.00000+000."
       "0000.0000.0000.00000+000.0"},
      {">i 2<", "00110980.010033"},
      {">i33<", "0013210.000.000.1"},
      {">i04<", record4},
      {">SCP0000?<", "0"},
      {">S12SCP0000?34<", "0"},
      {">SCP0000<", ""},
      {">S<", ""},
      {">e<", ""},
      {">lX<", ""},
      {">l<", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.frame, true), c.reply) << c.frame;
    EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE}) << c.frame;
  }
  // 4 digits of length and the 101 bytes they announce; below, 4 and 24.
  EXPECT_EQ(Query(">i01<").size(), 105u);
  EXPECT_EQ(Query(">i04<").size(), 28u);
}

TEST_F(PmdSuppTest, RejectedFramesChangeNothing) {
  // Several of these fall just short of a valid frame: "a12." lacks the last character of "a12.5",
  // and "d2 +045." that of "d2 +045.0".
  for (const char* frame : {">x<", ">d3?<", ">d0?<", ">d?<", ">d12 +001.0<", ">i1<", ">i05<",
                            ">i0<", ">a1<", ">a12.<", ">d1 +45<", ">d2 +045.<"}) {
    EXPECT_EQ(Query(frame, true), "") << frame;
    EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_ERROR}) << frame;
    EXPECT_EQ(Query(frame), "") << frame;
    EXPECT_TRUE(Messages().empty()) << frame;
  }
  // The rejected settings must have left the initial values and both status bits untouched.
  EXPECT_EQ(Query(">d1?<"), "+000.0");
  EXPECT_EQ(Query(">d2?<"), "+000.0");
  EXPECT_EQ(Query(">a?<"), "00.0");
  EXPECT_EQ(sim.GetStatus() & (BIT3 | BIT6), 0);
}

TEST_F(PmdSuppTest, InputIsBlockedAtEveryW) {
  for (int i = 0; i < 2; ++i) {
    Query(">W<");
    sim.WriteIO(SLOT, 4, 'x');
    EXPECT_EQ(sim.GetInputCount(), 0u);
    // Lifts the block, so that the second round shows the next W setting it again rather than the
    // first still holding.
    sim.WriteIO(SLOT, 5, 2);
  }
}

TEST_F(PmdSuppTest, PositionChangesTakeTenMillisecondsPerUnit) {
  struct Case {
    const char* frame;
    std::uint64_t sleptMs;
    const char* query;
    const char* reply;
  };
  // The rows depend on their order, each change starting from the value before it. The time is 10
  // ms for each whole unit between old and new, fractions dropped: +045.0 to -045.0 is 90 units,
  // 900 ms, while 12.5 to 12.9 is none. The text itself is kept and returned as sent, even "b.cd",
  // which counts as 0 and so takes 120 ms from 12.9.
  const Case cases[] = {
      {">d1 +045.0<", 450, ">d1?<", "+045.0"}, {">d1=-045.0<", 900, ">d1?<", "-045.0"},
      {">d2 +001.9<", 10, ">d2?<", "+001.9"},  // d 2 on its own, from 0
      {">d1?-045.0<", 0, ">d1?<", "-045.0"},   // "?" at offset 3 asks
      {">a12.5<", 120, ">a?<", "12.5"},        {">a12.9<", 0, ">a?<", "12.9"},
      {">ab.cd<", 120, ">a?<", "b.cd"},  // no digits: 0
      {">a 007<", 70, ">a?<", " 007"},
  };
  for (const Case& c : cases) {
    // The slept time is a running total, so each row measures the difference.
    const std::uint64_t before = clock->SleptMs();
    const bool change = std::string(c.frame).find('?') == std::string::npos;
    EXPECT_EQ(Query(c.frame, true), change ? "" : c.reply) << c.frame;
    EXPECT_EQ(clock->SleptMs() - before, c.sleptMs) << c.frame;
    const auto messages = Messages();
    if (change) {
      // Whatever notify is: done at the start, data ready at the end.
      ASSERT_EQ(Codes(messages), (std::vector<std::uint32_t>{WM_MOD_CMD_DONE, WM_MOD_DATA_READY}))
          << c.frame;
      EXPECT_EQ(messages[1].wParam, 0u);
      EXPECT_EQ(messages[1].lParam, 0);
    }
    EXPECT_EQ(Query(c.query), c.reply) << c.frame;
    Messages();
  }
  // Without notification the messages come all the same.
  Query(">d2 +000.0<");
  EXPECT_EQ(Codes(Messages()), (std::vector<std::uint32_t>{WM_MOD_CMD_DONE, WM_MOD_DATA_READY}));
}

TEST_F(PmdSuppTest, StatusBitsWhileAPositionIsReached) {
  // With the clock held still, the change stays asleep until the test advances it. The frame
  // therefore goes out from a second thread, which would otherwise block the checks.
  clock->SetAutoAdvance(false);
  std::thread sender([&] { Query(">d1 +010.0<"); });
  while (clock->SleptMs() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Asleep: bit 3 set, bit 6 already cleared and the start confirmed.
  EXPECT_EQ(sim.GetStatus() & (BIT3 | BIT6), BIT3);
  MSG m;
  EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  // 10 units at 10 ms each: exactly the time the sender sleeps.
  clock->Advance(100);
  sender.join();
  EXPECT_EQ(sim.GetStatus() & (BIT3 | BIT6), 0);
  ASSERT_TRUE(window.WaitMessage(m, 5000));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
}

TEST_F(PmdSuppTest, TimedOperationCompletesAtThe200thPoll) {
  Query(">lS1<", true);
  EXPECT_TRUE(Messages().empty());  // no message at the start
  EXPECT_TRUE(sim.GetStatus() & BIT6);
  // Interrupt service is off here, so the test makes the polls itself. The result is 0 even at the
  // completing 200th; the end shows only in the message and bit 6.
  for (int i = 1; i < 200; ++i) EXPECT_EQ(Supp().IsInterRequested(), 0u);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(sim.GetStatus() & BIT6);
  EXPECT_EQ(Supp().IsInterRequested(), 0u);
  EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_FALSE(sim.GetStatus() & BIT6);
  // More than 200 polls, so an operation that had wrongly begun again would have completed by now.
  for (int i = 0; i < 300; ++i) Supp().IsInterRequested();
  EXPECT_TRUE(Messages().empty());

  // Still marked running: a second start is only acknowledged.
  Query(">lS1<", true);
  EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_FALSE(sim.GetStatus() & BIT6);
  for (int i = 0; i < 300; ++i) Supp().IsInterRequested();
  EXPECT_TRUE(Messages().empty());

  // After a stop it runs again.
  Query(">lS0<", true);
  EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  // Started without notification, yet the completion message below still comes.
  Query(">lS1<");
  EXPECT_TRUE(sim.GetStatus() & BIT6);
  for (int i = 0; i < 200; ++i) Supp().IsInterRequested();
  EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
}

TEST_F(PmdSuppTest, StopBeforeTheEndClearsTheBusyBitAndTheNextStartCountsAfresh) {
  Query(">lS1<");
  // Were these 150 polls carried over, the next start would complete after 50 more; the 199 silent
  // ones below show the count begins at zero.
  for (int i = 0; i < 150; ++i) Supp().IsInterRequested();
  Query(">lS0<");
  EXPECT_FALSE(sim.GetStatus() & BIT6);
  for (int i = 0; i < 300; ++i) Supp().IsInterRequested();
  EXPECT_TRUE(Messages().empty());
  Query(">lS1<");
  for (int i = 1; i < 200; ++i) Supp().IsInterRequested();
  EXPECT_TRUE(Messages().empty());
  Supp().IsInterRequested();
  EXPECT_EQ(Codes(Messages()), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
}

TEST_F(PmdSuppTest, PollingThreadCompletesTheTimedOperation) {
  UseSteppedClock();
  ASSERT_EQ(sim.EnableInterSrv(SLOT, nullptr, 0), 1);
  Query(">lS1<", true);
  // One pass runs per simulated millisecond, so 199 ms stops one pass short of completion.
  EXPECT_TRUE(Within(199).empty());
  EXPECT_EQ(Codes(Within(1)), std::vector<std::uint32_t>{WM_MOD_CMD_DONE}) << "the 200th pass";
  EXPECT_FALSE(sim.GetStatus() & BIT6);
  EXPECT_TRUE(Within(1000).empty());
  // Commands and polls meet safely while it runs again.
  Query(">lS0<");
  // The stop before this loop and the one ending each round matter: without them the operation
  // stays marked running and lS1 would merely be acknowledged. The polling thread remains active
  // throughout, so the frames contend with its passes.
  for (int i = 0; i < 50; ++i) {
    Query(">lS1<");
    Query(">d1?<");
    Query(">lS0<");
  }
}

}  // namespace
