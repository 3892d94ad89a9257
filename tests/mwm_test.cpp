// The multi-wavelength meter's interpreter: binary replies, the measurement
// packet, its random walks and status bits, limited series and streaming
// into the output FIFO.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

using vexa6::test::CRunningClock;
using vexa6::test::SimulatedModuleTest;

constexpr unsigned SLOT = 3;
constexpr unsigned PACKET = 32786;
constexpr std::uint32_t BIT8 = 0x100, BIT14 = 0x4000, BIT26 = 0x4000000;

std::uint32_t U32(const std::string& b, unsigned at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
float Float(const std::string& b, unsigned at) { return std::bit_cast<float>(U32(b, at)); }
float Sample(const std::string& packet, unsigned k) { return Float(packet, 14 + 4 * k); }
// Outcomes of a walk differ by a step of 0.00001; float rounding is far below.
bool Near(float a, float b) { return std::abs(static_cast<double>(a) - b) < 1e-8; }

// Packets straight from the interpreter, with its walks set at will.
class MwmProbe : public CParserMWM {
 public:
  using CParserMWM::CParserMWM;
  std::string Packet() {
    std::string b(PACKET_SIZE, '\0');
    EXPECT_EQ(GetRandomPacket(reinterpret_cast<unsigned char*>(b.data())), PACKET_SIZE);
    return b;
  }
  void SetValues(float first, float second) {
    m_state.firstValue = first;
    m_state.secondValue = second;
  }
  float First() const { return m_state.firstValue; }
  float Second() const { return m_state.secondValue; }
};

class MwmTest : public SimulatedModuleTest {
 protected:
  MwmTest() : SimulatedModuleTest({{SLOT, 351}, {SLOT + 1, 4706}}, {}) {}

  // At most want bytes of the output FIFO.
  std::string Read(unsigned slot, unsigned want) {
    std::string b(want + 1, '\0');
    unsigned n = want;
    sim.ReadBytesFromModule(slot, b.data(), &n, 0);
    b.resize(n);
    return b;
  }
  // The status word of a packet asked for with "?"; the rest is discarded.
  std::uint32_t StatusOfNextPacket() {
    sim.CleanFifo(SLOT);
    Command(SLOT, ">?<");
    const std::string header = Read(SLOT, 14);
    sim.CleanFifo(SLOT);
    EXPECT_EQ(header.size(), 14u);
    return header.size() == 14 ? U32(header, 10) : 0;
  }
};

TEST_F(MwmTest, FixedReplies) {
  const std::string info(
      "\x00\x1C"
      "\x01\x20\x00\x00"   // 8193
      "\x00\x38\xB9\x45"   // 5927.0
      "\x00\xF8\xD7\x45"   // 6911.0
      "\x00\xA0\x22\x44"   // 650.5
      "\x95\xBF\xD6\x33"   // 1e-7
      "\x0A\xD7\x23\x3C"   // 0.01
      "\x03\x00\x00\x00",  // 3
      30);
  const std::string selfTest = std::string("\x00\x0B", 2) + "OK---------" + '\0';
  const std::string version =
      std::string("\x00\x35", 2) + "Halvorne Instruments KT-2863 S/N SIMUL  VERSION 01.00" + '\0';
  ASSERT_EQ(selfTest.size(), 14u);
  ASSERT_EQ(version.size(), 56u);
  struct Case {
    std::string frame;
    std::string reply;
  };
  const Case cases[] = {
      {">i<", info},
      {">i7<", info},
      {">t<", selfTest},
      {">tx<", selfTest},
      {">v<", version},
      {">B<", ""},
      {">M<", ""},
      {">Q<", ""},
      {">!<", ""},
      {">*<", ""},
      {std::string(">S\x02\x00<", 5), ""},
      {">e<", ""},
  };
  for (unsigned slot : {SLOT, SLOT + 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.frame + " slot " + std::to_string(slot));
      EXPECT_EQ(Query(slot, c.frame), c.reply);
    }
  }
  const auto slept = clock->SleptMs();
  EXPECT_EQ(Query(SLOT, ">N<"), "");
  EXPECT_EQ(clock->SleptMs() - slept, 4000u);
}

TEST_F(MwmTest, RejectedFramesChangeNothingAndReportAnError) {
  sim.RegisterApp(SLOT, window.GetHandle());
  struct Case {
    std::string frame;
    unsigned message;
  };
  const Case cases[] = {
      {">X<", WM_MOD_CMD_ERROR},
      {">S<", WM_MOD_CMD_ERROR},
      {std::string(">S\x03<", 4), WM_MOD_CMD_ERROR},  // only one byte of the count
      {std::string(">S\x03\x00<", 5), WM_MOD_CMD_DONE},
      {">v<", WM_MOD_CMD_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    sim.CleanFifo(SLOT);
    EXPECT_EQ(Command(SLOT, c.frame, 0x80), 1);
    MSG m;
    ASSERT_TRUE(window.WaitMessage(m, 5000));
    EXPECT_EQ(m.message, c.message);
    if (c.message == WM_MOD_CMD_ERROR) {
      EXPECT_EQ(sim.GetOutputCount(), 0u);
    }
  }
}

TEST_F(MwmTest, FirstPacketOfAFreshInterpreter) {
  // Sample 2100 + i, sample 2400 + i, ... of the four peaks, from their
  // start values and steps.
  const float peaks[4][10] = {
      {0.0012f, 0.0014f, 0.0016f, 0.0018f, 0.002f, 0.0018f, 0.0016f, 0.0014f, 0.0012f, 0.001f},
      {0.00055f, 0.00095f, 0.00135f, 0.00175f, 0.00215f, 0.00175f, 0.00135f, 0.00095f, 0.00055f,
       0.00015f},
      {0.0003f, 0.0004f, 0.0005f, 0.0006f, 0.0007f, 0.0006f, 0.0005f, 0.0004f, 0.0003f, 0.0002f},
      {0.00169f, 0.00178f, 0.00187f, 0.00196f, 0.00205f, 0.00196f, 0.00187f, 0.00178f, 0.00169f,
       0.0016f},
  };
  const unsigned firsts[4] = {2100, 2400, 4800, 5900};
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    clock->Advance(1000);  // another seed
    const unsigned slot = SLOT + trial % 2;
    const std::string p = Query(slot, ">?<");
    ASSERT_EQ(p.size(), PACKET);
    EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x80);
    EXPECT_EQ(static_cast<unsigned char>(p[1]), 0x10);
    const std::uint32_t status = U32(p, 10);
    EXPECT_EQ(status & ~BIT14, 0u);
    // 0.01 + 0.00001 is not below 0.01: the first step is always down.
    const float first = Float(p, 2);
    if (first != 0.0f || !(status & BIT14)) {
      EXPECT_FLOAT_EQ(first, 0.00999f);
    }
    const float second = Float(p, 6);
    EXPECT_TRUE(Near(second, 0.00351f) || Near(second, 0.00349f)) << second;

    std::set<float> noise;
    for (unsigned k = 0; k < 8193; ++k) {
      bool inPeak = false;
      for (unsigned r = 0; r < 4; ++r) {
        if (k >= firsts[r] && k < firsts[r] + 10) {
          EXPECT_FLOAT_EQ(Sample(p, k), peaks[r][k - firsts[r]]) << "sample " << k;
          inPeak = true;
        }
      }
      if (inPeak) continue;
      const float s = Sample(p, k);
      EXPECT_GE(s, 1.5e-6f * 0.99999f) << "sample " << k;
      EXPECT_LE(s, 2.49e-6f * 1.00001f) << "sample " << k;
      noise.insert(s);
    }
    EXPECT_GT(noise.size(), 50u);  // drawn anew for every sample
    // The next interpreter starts afresh.
    sim.SendModuleCommand(SLOT + 2, ">B<", 3, 0, 0, 0);
  }
}

TEST_F(MwmTest, WalksTestTheirBoundsDifferently) {
  // The first walk refuses a step that would pass its bound; the second
  // tests the value before the step and may end one step beyond it.
  struct Case {
    const char* name;
    float first, second;
    std::vector<float> firstAfter, secondAfter;
  };
  const Case cases[] = {
      {"at the start", 0.01f, 0.0035f, {0.00999f}, {0.00351f, 0.00349f}},
      {"near the top", 0.009995f, 0.009995f, {0.009985f}, {0.010005f, 0.009985f}},
      {"near the bottom", 1.005e-5f, 1.005e-5f, {2.005e-5f, 1.005e-5f}, {2.005e-5f, 5e-8f}},
      {"below the bottom", 5e-8f, 5e-8f, {1.005e-5f, 5e-8f}, {1.005e-5f, 5e-8f}},
  };
  MwmProbe probe(SLOT, &sim);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<int> firstSeen, secondSeen;
    for (int trial = 0; trial < 64; ++trial) {
      probe.SetValues(c.first, c.second);
      probe.Packet();
      int fi = -1, si = -1;
      for (unsigned i = 0; i < c.firstAfter.size(); ++i)
        if (Near(probe.First(), c.firstAfter[i])) fi = static_cast<int>(i);
      for (unsigned i = 0; i < c.secondAfter.size(); ++i)
        if (Near(probe.Second(), c.secondAfter[i])) si = static_cast<int>(i);
      EXPECT_GE(fi, 0) << probe.First();
      EXPECT_GE(si, 0) << probe.Second();
      firstSeen.insert(fi);
      secondSeen.insert(si);
    }
    // Every outcome shows up (odd and even draws both come).
    EXPECT_EQ(firstSeen.size(), c.firstAfter.size());
    EXPECT_EQ(secondSeen.size(), c.secondAfter.size());
  }
}

TEST_F(MwmTest, DropoutsAndWalkStepsOverManyPackets) {
  MwmProbe probe(SLOT, &sim);
  int bit14 = 0, dropouts = 0;
  float first = probe.First(), second = probe.Second();
  for (int n = 0; n < 2000; ++n) {
    const std::string p = probe.Packet();
    const std::uint32_t status = U32(p, 10);
    EXPECT_EQ(status & (BIT8 | BIT26), 0u);  // no "N", no series
    if (status & BIT14) ++bit14;
    const float sent = Float(p, 2);
    if (sent == 0.0f) {
      EXPECT_TRUE(status & BIT14);
      ++dropouts;
    } else {
      EXPECT_EQ(sent, probe.First());
    }
    EXPECT_EQ(Float(p, 6), probe.Second());
    // One step up or down, or none, per packet.
    for (auto [before, after] :
         {std::pair{first, probe.First()}, std::pair{second, probe.Second()}}) {
      const double d = static_cast<double>(after) - before;
      EXPECT_TRUE(std::abs(std::abs(d) - 1e-5) < 1e-9 || d == 0.0) << d;
    }
    EXPECT_LT(probe.First(), 0.01);
    EXPECT_GT(probe.First(), 1e-7);
    first = probe.First();
    second = probe.Second();
  }
  // About 1 in 41, and about half of those with the first value dropped.
  EXPECT_GT(bit14, 15);
  EXPECT_LT(bit14, 120);
  EXPECT_GT(dropouts, 0);
  EXPECT_LT(dropouts, bit14);
}

TEST_F(MwmTest, NRequestShowsBit8InTheNextPacketOnly) {
  int withBit8 = 0;
  const int trials = 200;
  for (int i = 0; i < trials; ++i) {
    const auto slept = clock->SleptMs();
    Command(SLOT, ">N<");
    EXPECT_EQ(clock->SleptMs() - slept, 4000u);
    if (StatusOfNextPacket() & BIT8) ++withBit8;
    EXPECT_EQ(StatusOfNextPacket() & BIT8, 0u);
  }
  EXPECT_GT(withBit8, trials / 20);
  EXPECT_LT(withBit8, trials / 2);
}

// The series count runs for packets asked for with "?" as for streamed ones:
// each step is "p" (a packet with "?", its bit 26 noted), "!" or "*".
TEST_F(MwmTest, SeriesEndWithBit26) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;  // sent first
    const char* steps;
    const char* bit26;  // of each packet, in order
  };
  auto S = [](unsigned char low, unsigned char high) {
    return std::string(">S") + static_cast<char>(low) + static_cast<char>(high) + "<";
  };
  const Case cases[] = {
      {"no limit", {}, "pppp", "0000"},
      {"three", {S(3, 0)}, "*pppp", "0011"},
      {"three, restarted", {S(3, 0)}, "*ppp*pp", "00100"},
      {"one", {S(1, 0)}, "*pp", "11"},
      {"0x0102", {S(2, 1)}, "*ppp", "000"},
      {"stop without limit", {}, "pp!pp", "0010"},
      {"stop before the first", {}, "!pp", "10"},
      {"stop in a limited series", {S(5, 0)}, "*pp!pp", "0011"},
      {"-1 never ends by count", {S(0xFF, 0xFF)}, "*pppp", "0000"},
      {"-1 ends with a stop", {S(0xFF, 0xFF)}, "*pp!pp", "0011"},
      {"-32768", {S(0x00, 0x80)}, "*ppp", "000"},
      {"short S frame ignored", {S(2, 0), std::string(">S\x05<", 4)}, "*ppp", "011"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.SendModuleCommand(SLOT + 1, ">B<", 3, 0, 0, 0);  // a fresh interpreter
    for (const std::string& frame : c.frames) Command(SLOT, frame);
    std::string bits;
    for (const char* s = c.steps; *s; ++s) {
      if (*s == 'p') bits += (StatusOfNextPacket() & BIT26) ? '1' : '0';
      else Command(SLOT, std::string(">") + *s + "<");
    }
    EXPECT_EQ(bits, c.bit26);
  }
}

// The period runs between the polling thread's passes: each pass before it
// has run returns at once, the first after it streams the packet, and a
// reply that came meanwhile takes that period's packet.
TEST_F(MwmTest, AStreamedPacketComesAPeriodAfterThePassThatBeganIt) {
  MwmProbe mwm(SLOT, &sim);
  const std::uint32_t period = CParserMWM::PERIOD_MS;
  EXPECT_EQ(mwm.IsInterRequested(), 0u);
  clock->Advance(period - 1);
  EXPECT_EQ(mwm.IsInterRequested(), 0u);
  clock->Advance(1);
  EXPECT_EQ(mwm.IsInterRequested(), PACKET);
  EXPECT_EQ(sim.GetOutputCount(), PACKET);
  EXPECT_EQ(clock->SleptMs(), 0u);
  // Unread, the packet holds the next period back.
  clock->Advance(5 * period);
  EXPECT_EQ(mwm.IsInterRequested(), 0u);
  sim.CleanFifo(SLOT);
  EXPECT_EQ(mwm.IsInterRequested(), 0u);  // the next period begins
  sim.InsertFifoOut("r", 1);              // a reply within it
  clock->Advance(period);
  EXPECT_EQ(mwm.IsInterRequested(), 0u);
  sim.CleanFifo(SLOT);
  EXPECT_EQ(mwm.IsInterRequested(), 0u);
  clock->Advance(period);
  EXPECT_EQ(mwm.IsInterRequested(), PACKET);
}

class MwmStreamTest : public MwmTest {
 protected:
  void SetUp() override {
    MwmTest::SetUp();
    UseSteppedClock();
    sim.RegisterApp(SLOT, window.GetHandle());
    ASSERT_EQ(sim.EnableInterSrv(SLOT, nullptr, 0), 1);
    running = std::make_unique<CRunningClock>(clock);
  }
  void TearDown() override {
    running.reset();
    MwmTest::TearDown();
  }
  std::unique_ptr<CRunningClock> running;

  // A pass that emits first sleeps the period of 1 s; it is the pass of the
  // next millisecond.
  static constexpr std::uint32_t NEXT_PACKET = 1001;

  // The wParam of the WM_MOD_DATA_READY posted within ms of simulated
  // time, 0 if none was.
  unsigned NextDataReady(std::uint32_t ms = NEXT_PACKET) {
    for (const MSG& m : Within(ms))
      if (m.message == WM_MOD_DATA_READY) return static_cast<unsigned>(m.wParam);
    return 0;
  }
  // The packet that the last WM_MOD_DATA_READY announced.
  std::string TakePacket() {
    std::string p = Read(SLOT, PACKET + 10);
    EXPECT_EQ(p.size(), PACKET);
    if (p.size() == PACKET) {
      EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x80);
      EXPECT_EQ(static_cast<unsigned char>(p[1]), 0x10);
      EXPECT_FLOAT_EQ(Sample(p, 2104), 0.002f);
    }
    return p;
  }
};

TEST_F(MwmStreamTest, LimitedSeriesStreamsItsPacketsAndEnds) {
  Command(SLOT, std::string(">S\x03\x00<", 5));
  Command(SLOT, ">*<");
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(NextDataReady(), PACKET);
    if (n == 1) {
      // Unread, the packet holds the next one back: nothing is announced
      // that the FIFO could not take.
      EXPECT_EQ(NextDataReady(100), 0u);
      EXPECT_EQ(sim.GetOutputCount(), PACKET);
    }
    const std::string p = TakePacket();
    ASSERT_EQ(p.size(), PACKET);
    EXPECT_EQ((U32(p, 10) & BIT26) != 0, n == 3);
  }
  // Interrupt mode is off: no fourth packet, and no further wait.
  EXPECT_EQ(NextDataReady(5000), 0u);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
}

TEST_F(MwmStreamTest, StopMakesTheNextPacketTheLast) {
  Command(SLOT, ">*<");
  ASSERT_EQ(NextDataReady(), PACKET);
  TakePacket();
  ASSERT_EQ(NextDataReady(), PACKET);
  // The second packet waits unread, so the stream holds: "!" takes effect
  // at the third.
  Command(SLOT, ">!<");
  const std::string second = TakePacket();
  ASSERT_EQ(second.size(), PACKET);
  EXPECT_EQ(U32(second, 10) & BIT26, 0u);
  ASSERT_EQ(NextDataReady(), PACKET);
  const std::string third = TakePacket();
  ASSERT_EQ(third.size(), PACKET);
  EXPECT_EQ(U32(third, 10) & BIT26, BIT26);
  EXPECT_EQ(NextDataReady(5000), 0u);
}

TEST_F(MwmTest, FramesOfAnyLengthAreSafe) {
  const std::string bodies[] = {"", std::string(1, '\0'), "\xFF", std::string(3000, '\x7F')};
  for (char letter = 0x20; letter < 0x7F; ++letter) {
    if (letter == 'N') continue;  // slow on purpose, and nothing to read
    for (const std::string& body : bodies) {
      EXPECT_EQ(Command(SLOT, std::string(">") + letter + body + "<"), 1);
      sim.CleanFifo(SLOT);
    }
  }
  EXPECT_EQ(Query(SLOT, ">t<").size(), 14u);
}

}  // namespace
