// The tunable sweep module's interpreter: fixed replies, the position set
// and swept in time, the sweep's end, status bits and bad frames.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

using vexa6::test::SimulatedModuleTest;

constexpr unsigned SLOT = 3;

class TmsTest : public SimulatedModuleTest {
 protected:
  TmsTest() : SimulatedModuleTest({{SLOT, 355}, {SLOT + 1, 356}}, {}) {}

  // A fresh clock at tick, and a fresh interpreter that sees it.
  void Restart(std::uint32_t tick) {
    clock = std::make_shared<CTestClock>(tick);
    SetClock(clock);
    sim.SendModuleCommand(SLOT + 1, ">B<", 3, 0, 0, 0);
  }

  std::string Position() { return Query(SLOT, ">L?<"); }
  unsigned char Status() { return sim.GetStatus(); }
};

TEST_F(TmsTest, FixedReplies) {
  struct Case {
    const char* frame;
    std::string reply;
  };
  const Case cases[] = {
      {">i1<", "00660000100001001510.00001650.00000000.05000000.00100000.10000000.0800"},
      {">i 2<", "003500.1010.0000.011.00025.0000.0101.00"},
      {">i3<", ""},
      {">i<", ""},
      {">t<", "OK--------"},
      {">v<", "SIMUL2.2"},
      {">Q<", std::string("\x00\x01", 2)},
      {">P?<", std::string(1, '\0')},
      {">r?<", std::string(1, '\0')},
      {">rx<", ""},
      {">Px<", ""},
      {">L<", ""},
      {">Lx<", ""},
      {">B<", ""},
      {">M<", ""},
      {">l<", ""},
      {">x<", ""},
      {">Gabcd<", ""},
      {">ZP abcdef<", ""},
      {">S9<", ""},
      {">J7<", ""},
      {">e<", ""},
  };
  for (unsigned slot : {SLOT, SLOT + 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.frame) + " slot " + std::to_string(slot));
      const std::string reply = Query(slot, c.frame);
      EXPECT_EQ(reply, c.reply);
      if (c.frame == std::string(">i1<")) {
        EXPECT_EQ(reply.size(), 70u);
      }
      if (c.frame == std::string(">i 2<")) {
        EXPECT_EQ(reply.size(), 39u);
      }
    }
  }
}

TEST_F(TmsTest, PositionIsSetAndReportedWithThreeDecimals) {
  struct Case {
    const char* frame;
    const char* reply;
  };
  const Case cases[] = {
      {">LS 1550.1234<", "1550.123"}, {">LS 1550.1236<", "1550.124"},
      {">LS -2<", "-2.000"},          {">LS   +7.5e2<", "750.000"},
      {">LS 1e3x<", "1000.000"},  // the number ends at the x
      {">LS 12.5e<", "12.500"},   // an exponent letter without digits is no part of it
      {">LS 1600.<", "1600.000"},     {">LS .25<", "0.250"},
      {">LS abc<", "0.000"},    // no digits read as 0
      {">LS inf<", "0.000"},    // not a decimal number
      {">LS 1e308<", nullptr},  // fits a double: printed whole, no buffer overrun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Command(SLOT, c.frame);
    const std::string reply = Position();
    if (c.reply) EXPECT_EQ(reply, c.reply);
    else EXPECT_EQ(reply.size(), 309u + 4u);  // 309 digits and ".000"
  }
  Command(SLOT, ">LS 1510<");
  EXPECT_EQ(Position(), "1510.000");
}

TEST_F(TmsTest, NumberMissingOrOutOfRangeIsRejectedAndChangesNothing) {
  sim.RegisterApp(SLOT, window.GetHandle());
  Command(SLOT, ">LS 1600<");
  Command(SLOT, ">S1 1520<");
  Command(SLOT, ">S2 1530<");
  Command(SLOT, ">S3 2.5<");
  const char* const rejected[] = {">LS<",        ">LS1<", ">LS <", ">LS 1e999<",
                                  ">LS -1e400<", ">S1<",  ">S2 <", ">S3<",
                                  ">S1 1e400<",  ">X<",   ">?<"};
  for (const char* frame : rejected) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(Command(SLOT, frame, 0x80), 1);
    MSG m;
    ASSERT_TRUE(window.WaitMessage(m, 5000));
    EXPECT_EQ(m.message, WM_MOD_CMD_ERROR);
    EXPECT_EQ(sim.GetOutputCount(), 0u);
  }
  EXPECT_EQ(Position(), "1600.000");
  Command(SLOT, ">S5<");
  Command(SLOT, ">S6<");
  clock->Advance(2000);
  EXPECT_EQ(Position(), "1525.000");  // start, stop and speed as they were

  EXPECT_EQ(Command(SLOT, ">LS 1<", 0x80), 1);
  MSG m;
  ASSERT_TRUE(window.WaitMessage(m, 5000));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
}

// Start 1520, stop 1530; "L?" at the given times after "S" 6. Every case
// also runs with the tick counter wrapping 1000 ms into the sweep.
TEST_F(TmsTest, SweepInterpolatesThePositionInTime) {
  struct Point {
    std::uint32_t ms;
    const char* position;
  };
  struct Case {
    const char* name;
    const char* speed;
    bool upward;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"upward 4 s",
       "2.5",
       true,
       {{0, "1520.000"},
        {1000, "1522.500"},
        {2000, "1525.000"},
        {3996, "1529.990"},
        {4000, "1530.000"},
        {9000, "1530.000"}}},
      {"downward 4 s",
       "2.5",
       false,
       {{0, "1530.000"}, {2000, "1525.000"}, {4000, "1520.000"}, {5000, "1520.000"}}},
      // 10 / 3 = 3.33 s, truncated to 3 s.
      {"speed 3", "3", true, {{0, "1520.000"}, {1500, "1525.000"}, {3000, "1530.000"}}},
      // 10 / 4 = 2.5 s, truncated to 2 s.
      {"speed 4", "4", true, {{1000, "1525.000"}, {2000, "1530.000"}}},
      // No usable speed: the sweep is over at once.
      {"speed 0", "0", true, {{0, "1530.000"}, {5000, "1530.000"}}},
      {"speed 0 downward", "0", false, {{0, "1520.000"}}},
      {"negative speed", "-2.5", true, {{0, "1530.000"}}},
  };
  for (std::uint32_t startTick : {1000u, 0xFFFFFFFFu - 999u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (startTick == 1000u ? "" : " across the wrap"));
      Restart(startTick);
      Command(SLOT, ">S1 1520<");
      Command(SLOT, ">S2 1530<");
      Command(SLOT, std::string(">S3 ") + c.speed + "<");
      Command(SLOT, c.upward ? ">S5<" : ">S4<");
      Command(SLOT, ">S6<");
      EXPECT_TRUE(Status() & 0x08);
      std::uint32_t now = 0;
      for (const Point& p : c.points) {
        clock->Advance(p.ms - now);
        now = p.ms;
        EXPECT_EQ(Position(), p.position) << "at " << p.ms << " ms";
      }
      // Never ended, since no polling pass came: the sweep still shows.
      EXPECT_TRUE(Status() & 0x08);
    }
  }
}

TEST_F(TmsTest, PollingPassEndsTheSweepOnceItsTimeIsOver) {
  for (bool upward : {true, false}) {
    SCOPED_TRACE(upward ? "upward" : "downward");
    Restart(0xFFFFFFFFu - 1999u);
    Command(SLOT, ">S1 1520<");
    Command(SLOT, ">S2 1530<");
    Command(SLOT, ">S3 2.5<");
    Command(SLOT, upward ? ">S5<" : ">S4<");
    Command(SLOT, ">S6<");
    auto parser = sim.CurrentParser();
    ASSERT_NE(parser, nullptr);
    clock->Advance(4000);
    EXPECT_EQ(parser->IsInterRequested(), 0u);
    EXPECT_TRUE(Status() & 0x08);  // not over until more than 4000 ms have passed
    clock->Advance(1);
    EXPECT_EQ(parser->IsInterRequested(), 0u);
    EXPECT_FALSE(Status() & 0x08);
    EXPECT_EQ(Position(), upward ? "1530.000" : "1520.000");
    // Over: the position no longer moves with time and can be set again.
    clock->Advance(10000);
    EXPECT_EQ(Position(), upward ? "1530.000" : "1520.000");
    Command(SLOT, ">LS 1600<");
    EXPECT_EQ(Position(), "1600.000");
    // A new "S" 6 starts again from the current ends.
    Command(SLOT, ">S6<");
    EXPECT_TRUE(Status() & 0x08);
    EXPECT_EQ(Position(), upward ? "1520.000" : "1530.000");
  }
}

TEST_F(TmsTest, SweepEndsThroughThePollingThreadWithInterruptModeOn) {
  ASSERT_EQ(sim.EnableInterSrv(SLOT, nullptr, 0), 1);
  Command(SLOT, ">*<");
  Command(SLOT, ">S1 1520<");
  Command(SLOT, ">S2 1530<");
  Command(SLOT, ">S3 2.5<");
  Command(SLOT, ">S5<");
  Command(SLOT, ">S6<");
  ASSERT_TRUE(Status() & 0x08);
  clock->Advance(4001);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((Status() & 0x08) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(Status() & 0x08);
  EXPECT_EQ(Position(), "1530.000");
}

TEST_F(TmsTest, StatusBitsOfSweepAndCommands) {
  Command(SLOT, ">S1 1520<");
  Command(SLOT, ">S2 1530<");
  Command(SLOT, ">S3 2.5<");
  Command(SLOT, ">S5<");
  Command(SLOT, ">S6<");
  // "P!" clears the sweep's bit, yet the sweep goes on.
  Command(SLOT, ">P!<");
  EXPECT_FALSE(Status() & 0x08);
  clock->Advance(2000);
  EXPECT_EQ(Position(), "1525.000");

  // "T" clears bits 0 to 6, also bit 0 while a reply waits; bit 7 stays.
  Command(SLOT, ">S6<");
  sim.SetStatusBits(0x74);
  Command(SLOT, ">v<");
  const unsigned char bit7 = Status() & 0x80;
  ASSERT_EQ(Status() & 0x09, 0x09);
  Command(SLOT, ">T<");
  EXPECT_EQ(Status(), bit7 ^ 0x80);  // "T" itself flipped bit 7
  EXPECT_EQ(sim.GetOutputCount(), 8u);

  // Every frame, a rejected one too, clears bit 5 and leaves bit 6 clear.
  for (const char* frame : {">B<", ">X<", ">L?<"}) {
    SCOPED_TRACE(frame);
    sim.SetStatusBits(0x20);
    Command(SLOT, frame);
    EXPECT_EQ(Status() & 0x60, 0);
  }
}

// A clock that notes the status byte whenever the interpreter reads the
// time: "L?" in a sweep does so while the command is being handled.
class StatusWatchingClock : public CTestClock {
 public:
  explicit StatusWatchingClock(CSimulMod& sim) : m_sim(sim) {}
  std::uint32_t GetTickCount() override {
    seen.push_back(m_sim.GetStatus());
    return CTestClock::GetTickCount();
  }
  std::vector<unsigned char> seen;

 private:
  CSimulMod& m_sim;
};

TEST_F(TmsTest, BusyBitIsSetWhileACommandIsHandled) {
  auto watching = std::make_shared<StatusWatchingClock>(sim);
  SetClock(watching);
  Command(SLOT, ">S6<");
  sim.SetStatusBits(0x20);
  watching->seen.clear();
  Command(SLOT, ">L?<");
  ASSERT_FALSE(watching->seen.empty());
  for (unsigned char s : watching->seen) EXPECT_EQ(s & 0x60, 0x40);  // 6 set, 5 cleared first
  EXPECT_EQ(Status() & 0x40, 0);
}

TEST_F(TmsTest, EndsOfSweepFromTheLimitsOrAroundThePosition) {
  // The ends are seen through a sweep: at its start ("S" 5) and its stop
  // ("S" 4).
  struct Case {
    const char* frame;
    const char* start;
    const char* stop;
  };
  const Case cases[] = {
      {">J0<", "1510.000", "1650.000"},  {">J1<", "1510.000", "1650.000"},
      {">J2<", "1599.960", "1600.040"},  {">J3<", "1520.000", "1530.000"},  // nothing
      {">J-1<", "1520.000", "1530.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Restart(1000);
    Command(SLOT, ">S1 1520<");
    Command(SLOT, ">S2 1530<");
    Command(SLOT, ">S3 0.001<");  // slow enough that even the narrow window takes time
    Command(SLOT, ">LS 1600<");
    Command(SLOT, c.frame);
    EXPECT_EQ(Position(), "1600.000");  // the position stays
    Command(SLOT, ">S5<");
    Command(SLOT, ">S6<");
    EXPECT_EQ(Position(), c.start);
    Command(SLOT, ">S4<");
    Command(SLOT, ">S6<");
    EXPECT_EQ(Position(), c.stop);
  }
}

TEST_F(TmsTest, SoundInitialValues) {
  // Before anything is set: the position at the lower limit; a sweep runs
  // downward from the upper limit to the lower one at 1 unit per second.
  EXPECT_EQ(Position(), "1510.000");
  // 0.08 wide at 1 unit per second: a sweep of 0 whole seconds, over at
  // once, downward.
  Command(SLOT, ">J2<");
  Command(SLOT, ">S6<");
  EXPECT_EQ(Position(), "1509.960");
  Restart(1000);
  Command(SLOT, ">S6<");
  EXPECT_EQ(Position(), "1650.000");
  clock->Advance(70000);
  EXPECT_EQ(Position(), "1580.000");
  clock->Advance(70000);
  EXPECT_EQ(Position(), "1510.000");
}

TEST_F(TmsTest, SlowSweepIsHeldAtTheLongestMeasurableDuration) {
  Command(SLOT, ">S1 1520<");
  Command(SLOT, ">S2 1530<");
  Command(SLOT, ">S3 1e-300<");
  Command(SLOT, ">S5<");
  Command(SLOT, ">S6<");
  auto parser = sim.CurrentParser();
  ASSERT_NE(parser, nullptr);
  clock->Advance(4000000000u);
  parser->IsInterRequested();
  EXPECT_TRUE(Status() & 0x08);
  EXPECT_EQ(Position(), "1529.313");  // 10 × 4e9 / 0xFFFFFFFF
}

TEST_F(TmsTest, InputIsBlockedByTheFirstWOnly) {
  Command(SLOT, ">W<");
  sim.WriteIO(SLOT, 4, '>');
  EXPECT_EQ(sim.GetInputCount(), 0u);
  sim.WriteIO(SLOT, 5, 2);
  sim.WriteIO(SLOT, 4, '>');
  EXPECT_EQ(sim.GetInputCount(), 1u);
  Command(SLOT, ">W<");
  sim.WriteIO(SLOT, 4, 'v');
  EXPECT_EQ(sim.GetInputCount(), 2u);
}

TEST_F(TmsTest, FramesOfAnyLengthAreSafe) {
  const std::string longDigits(3000, '9');
  const std::string bodies[] = {"",
                                "S",
                                "S ",
                                "1 ",
                                "1 " + longDigits,
                                "S " + longDigits,
                                "S 0." + longDigits,
                                "3 -" + longDigits + "e-99999",
                                "1 " + std::string(600, ' ') + "5",
                                longDigits};
  for (char letter = 0x20; letter < 0x7F; ++letter) {
    for (const std::string& body : bodies) {
      const std::string frame = std::string(">") + letter + body + "<";
      EXPECT_EQ(Command(SLOT, frame), 1);
      sim.CleanFifo(SLOT);
    }
  }
  sim.SetInputBlocked(0);
  // Still a working module afterwards.
  Command(SLOT, ">LS 1550.5<");
  EXPECT_EQ(Position(), "1550.500");
}

}  // namespace
