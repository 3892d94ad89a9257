// The wavelength meter's interpreter: replies, readings, random walks,
// status bits and streaming.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "module_fixture.h"

namespace {

using vexa6::test::SimulatedModuleTest;

// Readings straight from the interpreter, without the channel around it.
class WaveProbe : public CParserWave {
 public:
  using CParserWave::CParserWave;
  // The text ends at the packet's first zero byte, so unlike a reply from Query it has no closing
  // zero.
  std::string Reading() {
    char buf[PACKET_SIZE];
    GetRandomPacket(buf);
    return buf;
  }
};

struct Reading {
  double wavelength = 0, power = 0;
  unsigned status = 0;
};

// Expects wavelength, power and a hex status after "0x". A field that does not parse keeps its
// zero. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
Reading Parse(const std::string& text) {
  Reading r;
  EXPECT_EQ(std::sscanf(text.c_str(), "%lf %lf 0x%x", &r.wavelength, &r.power, &r.status), 3)
      << text;
  return r;
}

class WaveTest : public SimulatedModuleTest {
 protected:
  WaveTest() : SimulatedModuleTest({{3, 321}, {4, 322}}, {}) {}
};

TEST_F(WaveTest, FixedReplies) {
  // The literal is split after \x11 because the digits behind it would otherwise be read as part
  // of the hex escape. The length 17 covers the first byte and 16 characters; the closing zero is
  // added separately.
  EXPECT_EQ(Query(3, ">i<"), std::string("\x11"
                                         "0400 1100 25 740",
                                         17) +
                                 '\0');
  EXPECT_EQ(Query(4, ">i<"), std::string("\x11"
                                         "0600 1700 25 740",
                                         17) +
                                 '\0');
  const std::string test = Query(4, ">t<");
  // The first byte counts the reply without its closing zero: 0x0F is 15 of 16 bytes here, and ')'
  // below is 41 of 42.
  ASSERT_EQ(test.size(), 16u);
  EXPECT_EQ(test, std::string("\x0FOK............") + '\0');
  const std::string version = Query(4, ">v<");
  ASSERT_EQ(version.size(), 42u);
  EXPECT_EQ(version[0], ')');
  EXPECT_EQ(version, std::string(")ZR-8840 Wavelength Meter Simulator v.1.0") + '\0');
  for (const char* quiet : {">B<", ">Q<", ">!<", ">*<", ">C<", ">N<", ">e<"})
    EXPECT_EQ(Query(4, quiet), "") << quiet;
}

TEST_F(WaveTest, FirstReadingsMoveOneStepFromTheStart) {
  // Module 322 shows the wavelength as it is, 321 0.8 nm lower; the power
  // falls by 0.1 (or shows 0 in a bit-14 event).
  auto check = [](std::string r, double base) {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), '\0');
    r.pop_back();
    char text[40];
    // One step is 0.013 nm either way, so from 1556.354 the first reading is 1556.341 or 1556.367.
    std::snprintf(text, sizeof text, "%.3f", base - 0.013);
    const std::string down = text;
    std::snprintf(text, sizeof text, "%.3f", base + 0.013);
    const std::string up = text;
    const std::string wl = r.substr(0, r.find(' '));
    EXPECT_TRUE(wl == down || wl == up) << r;
    const Reading p = Parse(r);
    EXPECT_TRUE(p.power == 0.0 || r.find(" 275.06 0x") != std::string::npos) << r;
    // A power of zero is printed as "0.00", two characters shorter than "275.06".
    EXPECT_EQ(r.size(),
              wl.size() + std::string(" 275.06 0x60000000").size() - (p.power == 0.0 ? 2 : 0))
        << r;
  };
  for (int i = 0; i < 20; ++i) {
    sim.SendModuleCommand(5, ">B<", 3, 0, 0, 0);  // fresh interpreters
    check(Query(4, ">?<"), 1556.354);
    sim.SendModuleCommand(5, ">B<", 3, 0, 0, 0);
    check(Query(3, ">?<"), 1555.554);
  }
}

TEST_F(WaveTest, WalksStayInsideTheirBounds) {
  WaveProbe wave(4, &sim);
  for (int n = 1; n <= 6000; ++n) {
    const Reading r = Parse(wave.Reading());
    // The small margin absorbs rounding from parsing the decimal text. The range spans 155 steps
    // of 0.013.
    EXPECT_GE(r.wavelength, 1554.989 - 1e-9);
    EXPECT_LE(r.wavelength, 1557.004 + 1e-9);
    // During a bit-14 event the shown power may be 0, which says nothing about the walk, so such
    // readings skip the power checks.
    const bool shownZero = (r.status & 0x4000) && r.power == 0.0;
    if (n < 2452 && !shownZero) {
      EXPECT_GE(r.power, 30.0);  // still falling by 100
    }
    // The first reading shows 275.06 and each further one is 0.1 lower, so reading 2452 shows
    // 275.06 - 245.1 = 29.96, the first below 30. From there on the power moves between 9.96 and
    // 30.06.
    if (n == 2452 && !shownZero) {
      EXPECT_NEAR(r.power, 29.96, 1e-9);
    }
    if (n > 2452 && !shownZero) {
      EXPECT_GE(r.power, 9.96 - 1e-9);
      EXPECT_LE(r.power, 30.06 + 1e-9);
    }
    const unsigned top = r.status & 0x70000000;
    EXPECT_TRUE(top == 0x60000000 || top == 0x50000000) << std::hex << r.status;
    EXPECT_EQ(r.status & 0x500, 0u);  // no request, no bit 8 or 10
  }
}

TEST_F(WaveTest, RequestsShowTheirBitInTheNextReadingOnly) {
  int withBit10 = 0, withBit8 = 0;
  const int trials = 300;
  for (int i = 0; i < trials; ++i) {
    const auto slept = clock->SleptMs();
    Query(4, ">C<");
    // The wait passes on the test clock, so 300 rounds of six seconds cost no real time.
    EXPECT_EQ(clock->SleptMs() - slept, 6000u);
    std::string next = Query(4, ">?<");
    if (Parse(next).status & 0x400) ++withBit10;
    // The second reading must have lost the bit, whether or not the first one showed it.
    EXPECT_EQ(Parse(Query(4, ">?<")).status & 0x400, 0u);

    Query(4, ">N<");
    if (Parse(Query(4, ">?<")).status & 0x100) ++withBit8;
    EXPECT_EQ(Parse(Query(4, ">?<")).status & 0x100, 0u);
  }
  // About one in five: far from never and from always.
  EXPECT_GT(withBit10, trials / 20);
  // With 300 trials about 60 hits are expected, and the limits of 15 and 150 leave wide room for
  // chance.
  EXPECT_LT(withBit10, trials / 2);
  EXPECT_GT(withBit8, trials / 20);
  EXPECT_LT(withBit8, trials / 2);
}

TEST_F(WaveTest, RejectedLetterWritesNothingAndReportsAnError) {
  sim.RegisterApp(4, window.GetHandle());
  // The call returns 1 although the letter is refused; the error arrives only as a message to the
  // window.
  EXPECT_EQ(sim.SendModuleCommand(4, ">A<", 3, 0, 0x80, 0x80), 1);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  MSG m;
  ASSERT_TRUE(window.WaitMessage(m, 5000));
  EXPECT_EQ(m.message, WM_MOD_CMD_ERROR);
  EXPECT_EQ(sim.SendModuleCommand(4, ">A<", 3, 0, 0, 0), 1);  // taken all the same
  // With both masks 0 no message may follow, so this wait is meant to run out.
  EXPECT_FALSE(window.WaitMessage(m, 50));
}

TEST_F(WaveTest, EmissionThrottle) {
  sim.RegisterApp(4, 1);
  WaveProbe wave(4, &sim);
  // Returns the number of bytes it put into the channel, or 0 if it is too early for another
  // reading.
  const unsigned first = wave.IsInterRequested();
  ASSERT_GT(first, 20u);
  EXPECT_EQ(sim.NbBytesBC(4), first);
  char buf[64] = {};
  ASSERT_EQ(sim.ReadBC(4, sizeof buf - 1, buf), first);
  // The count includes the closing zero, which strlen leaves out.
  EXPECT_EQ(std::strlen(buf) + 1, first);
  EXPECT_EQ(wave.IsInterRequested(), 0u);
  // The limit is 500 ms since the last emission: 499 is still too early, one more is enough. The
  // call after that gets nothing, because the emission has started a new wait.
  clock->Advance(499);
  EXPECT_EQ(wave.IsInterRequested(), 0u);
  clock->Advance(1);
  EXPECT_GT(wave.IsInterRequested(), 0u);
  EXPECT_EQ(wave.IsInterRequested(), 0u);
}

TEST_F(WaveTest, EmissionAfterTheTickCounterWraps) {
  auto nearWrap = std::make_shared<CTestClock>(0xFFFFFF00u);
  SetClock(nearWrap);
  sim.RegisterApp(4, 1);
  WaveProbe wave(4, &sim);
  EXPECT_GT(wave.IsInterRequested(), 0u);
  // Only 256 ms have passed, less than the usual 500, yet a reading is due because the tick now
  // lies below the stored one. That emission stores tick 0, so 100 ms later the normal wait
  // applies again.
  nearWrap->Advance(0x100);  // tick 0: below the stored tick
  EXPECT_GT(wave.IsInterRequested(), 0u);
  nearWrap->Advance(100);
  EXPECT_EQ(wave.IsInterRequested(), 0u);
}

}  // namespace
