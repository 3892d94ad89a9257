// The spectrum analyser's interpreter: its replies, the sweep block and its
// model, the sweep modes, the full output FIFO and the counted sequence read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/modules/CParserOSA.h>

#include "module_fixture.h"

namespace {

using vexa6::test::Codes;
using vexa6::test::CRunningClock;
using vexa6::test::SimulatedModuleTest;

using namespace std::string_literals;

constexpr unsigned OSA = 3;
constexpr unsigned OTHER_OSA = 4;
constexpr unsigned BLOCK = 13540;

const std::string IDENTITY_1 = "006002001524.9993-1570.00150000.0066-75.00-+25.00+00.00+00.00102";
const std::string IDENTITY_2 =
    "0090+0000.00002000330802101000+15.00+10.00+05.00+00.00-05.00-10.00-15.00-20.00-25.00"
    "-30.006748";
const std::string IDENTITY_3 =
    "0174002957-02994967481524.9993-1570.00150066.9045+0000.000-0000.4000-0064.0000+1570.0015"
    "0.12022640.12022640.12022640.12022640.12022640.12022640.12022640.12022640.12022640.1202264";

// The 43 bytes before the samples.
const std::string HEADER =
    "\x34\xE2>S1007\x1A\x5C\x32\x44\xBE\x9F\xFA\x44\xC4\x40\x0C"s + std::string(24, 'x');

class OsaProbe : public CParserOSA {
 public:
  using CParserOSA::CParserOSA;
  using CParserOSA::NoiselessValue;
};

// A frame handed straight to an interpreter, in a zero-padded work area as
// the simulator hands it.
int Send(CParser& parser, const std::string& frame, int notify = 0) {
  std::vector<char> work(frame.size() + CParser::FRAME_PAD, 0);
  std::memcpy(work.data(), frame.data(), frame.size());
  return parser.ParseCommand(work.data(), notify);
}

// One sweep asked of the interpreter as the polling thread asks it: the
// first pass begins the sweep's time and returns at once, as does every
// pass until that time has run; the one after makes the block.
unsigned SweepAfterItsTime(CParserOSA& osa, CTestClock& clock) {
  EXPECT_EQ(osa.IsInterRequested(), 0u) << "a sweep at once";
  clock.Advance(CParserOSA::SWEEP_WAIT_MS - 1);
  EXPECT_EQ(osa.IsInterRequested(), 0u) << "a sweep before its time";
  clock.Advance(1);
  return osa.IsInterRequested();
}

int Sample(const std::string& block, unsigned i) {
  const auto hi = static_cast<unsigned char>(block[43 + 2 * i]);
  const auto lo = static_cast<unsigned char>(block[44 + 2 * i]);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(hi << 8 | lo));
}

class OsaTest : public SimulatedModuleTest {
 protected:
  OsaTest() : SimulatedModuleTest({{OSA, 323}, {OTHER_OSA, 324}}, {OSA}) { UseSteppedClock(); }

  // A pass that sweeps sleeps the sweep's 2 s, and the next pass comes a
  // millisecond after it: one sweep each SWEEP ms of simulated time.
  static constexpr std::uint32_t SWEEP = 2001;
  // The next n messages, waiting generously for each: the polling thread
  // runs below the application on a machine that may be busy.
  std::vector<MSG> Take(unsigned n) {
    std::vector<MSG> out;
    MSG m;
    while (out.size() < n && window.WaitMessage(m, 10000)) out.push_back(m);
    return out;
  }
  bool Quiet(unsigned ms = 300) {
    MSG m;
    return !window.WaitMessage(m, ms);
  }
  void Drain() {
    while (!Quiet()) {
    }
  }
};

TEST_F(OsaTest, FixedReplies) {
  struct Case {
    const char* frame;
    std::string reply;
  };
  const Case cases[] = {
      {">i1<", IDENTITY_1},  {">i2<", IDENTITY_2}, {">i3<", IDENTITY_3}, {">i03<", IDENTITY_3},
      {">t<", "OK--------"}, {">v<", "SIMUL2.0"},  {">?<", ""},          {">E<", ""},
      {">J<", ""},           {">N<", ""},          {">O<", ""},          {">P<", ""},
      {">T<", ""},           {">l<", ""},          {">x<", ""},          {">M0003<", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(OSA, c.frame), c.reply) << c.frame;
  EXPECT_EQ(IDENTITY_3.size(), 178u);
}

TEST_F(OsaTest, NotificationTellsHandledFromRejected) {
  struct Case {
    const char* frame;
    bool handled;
    std::uint64_t sleptMs;
  };
  const Case cases[] = {
      {">i2<", true, 0},     {">v<", true, 0},   {">M3<", true, 0}, {">x<", true, 0},
      {">c2<", true, 15000}, {">c1<", false, 0}, {">c<", false, 0}, {">i4<", false, 0},
      {">i0<", false, 0},    {">i<", false, 0},  {">A<", false, 0}, {">Z<", false, 0},
      {"><", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    sim.CleanFifo(OSA);
    const std::uint64_t before = clock->SleptMs();
    EXPECT_EQ(Command(OSA, c.frame, 0x04), 1);
    EXPECT_EQ(clock->SleptMs() - before, c.sleptMs);
    if (!c.handled) {
      EXPECT_EQ(sim.GetOutputCount(), 0u);
    }
    // Posted before the command returns, and only the one.
    const std::vector<MSG> got = Within(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, c.handled ? WM_MOD_CMD_DONE : WM_MOD_CMD_ERROR);
    EXPECT_EQ(Command(OSA, c.frame), 1);  // taken either way
  }
}

TEST_F(OsaTest, NoiselessModelAtItsBreakpoints) {
  struct Point {
    unsigned x;
    double y;
  };
  const Point points[] = {
      {0, -5300},    {1750, -4854}, {2772, -3925}, {3468, -3700}, {3532, -1900},
      {3589, -3677}, {3648, -3747}, {3710, -3574}, {3772, -1726}, {3847, -3659},
      {3890, -3713}, {3958, -3531}, {4018, -1700}, {4085, -3570}, {4174, -3670},
      {5175, -3776}, {5798, -4608}, {6746, -5113}, {6747, -5114},  // past the last breakpoint
      {875, -5077},   // half way up the first segment: 875 x 446 / 1750
      {3500, -2800},  // half way up the first peak: 32 x 1800 / 64
  };
  for (const Point& p : points) EXPECT_NEAR(OsaProbe::NoiselessValue(p.x), p.y, 1e-9) << p.x;
}

TEST_F(OsaTest, SweepBlockLayoutAndNoise) {
  OsaProbe osa(OSA, &sim);
  Send(osa, ">*0<");
  EXPECT_EQ(SweepAfterItsTime(osa, *clock), 13539u);
  EXPECT_EQ(clock->SleptMs(), 0u);  // waited between passes, not in one
  ASSERT_EQ(sim.GetOutputCount(), BLOCK);
  const std::string block = TakeOutput(OSA);
  ASSERT_EQ(block.size(), BLOCK);
  EXPECT_EQ(block.substr(0, 43), HEADER);
  EXPECT_EQ(block.back(), '<');

  // Sample i stands for x = 6747 - i; the noise moves a value by up to 50
  // (down) or 49 (up) steps of |v| / 1500, and the result is truncated.
  struct Bounds {
    unsigned i;
    int low, high;
  };
  const Bounds bounds[] = {
      {0, -5284, -4946},     // -5114
      {2729, -1756, -1644},  // -1700, the highest peak
      {2975, -1783, -1669},  // -1726
      {3215, -1963, -1837},  // -1900
      {6747, -5476, -5126},  // -5300
  };
  for (const Bounds& b : bounds) {
    EXPECT_GE(Sample(block, b.i), b.low) << b.i;
    EXPECT_LE(Sample(block, b.i), b.high) << b.i;
  }
  int noisy = 0;
  for (unsigned i = 0; i < 6748; ++i) {
    const double model = OsaProbe::NoiselessValue(6747 - i);
    const int s = Sample(block, i);
    EXPECT_GE(s, model * (1 + 50.0 / 1500) - 1) << i;
    EXPECT_LE(s, model * (1 - 49.0 / 1500) + 1) << i;
    if (s != static_cast<int>(model)) ++noisy;
  }
  EXPECT_GT(noisy, 6000);
}

TEST_F(OsaTest, SweepsOfOneSecondCarryTheSameNoise) {
  // Every sweep reseeds the generator with the time of day in seconds.
  OsaProbe osa(OSA, &sim);
  Send(osa, ">*2<");
  SweepAfterItsTime(osa, *clock);
  const std::string first = TakeOutput(OSA);
  auto same = std::make_shared<CTestClock>();  // the same second again
  SetClock(same);
  SweepAfterItsTime(osa, *same);
  const std::string again = TakeOutput(OSA);
  SweepAfterItsTime(osa, *same);  // two seconds later
  const std::string later = TakeOutput(OSA);
  ASSERT_EQ(first.size(), BLOCK);
  EXPECT_EQ(again, first);
  ASSERT_EQ(later.size(), BLOCK);
  EXPECT_NE(later, first);
}

TEST_F(OsaTest, NoSweepBeforeTheFirstStar) {
  // A fresh interpreter while interrupt mode is already on: the sweep mode
  // has not been chosen, so nothing is swept.
  OsaProbe osa(OSA, &sim);
  EXPECT_EQ(osa.IsInterRequested(), 0u);
  EXPECT_EQ(clock->SleptMs(), 0u);
  EXPECT_EQ(sim.GetOutputCount(), 0u);

  ASSERT_EQ(sim.EnableInterSrv(OSA, nullptr, 0), 1);
  sim.SendModuleCommand(OTHER_OSA, ">*4<", 4, 0, 0, 0);  // on, but no sweeps
  Command(OSA, ">v<");                                   // a new interpreter for the other slot
  EXPECT_TRUE(Within(SWEEP).empty());
  EXPECT_EQ(sim.GetOutputCount(), 8u);
  Command(OSA, ">*4<");
  EXPECT_TRUE(Within(SWEEP).empty());
  EXPECT_EQ(sim.GetOutputCount(), 8u);
}

// Without a sweep mode the interpreter tells the polling thread that nothing
// is due until the next frame, and the passes stop asking; the frame that
// sets a mode wakes them, however soon it follows.
TEST_F(OsaTest, AQuietInterpreterWakesAtTheNextFrame) {
  ASSERT_EQ(sim.EnableInterSrv(OSA, nullptr, 0), 1);
  const CRunningClock running(clock);
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    Command(OSA, ">*9<");
    if (k % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Command(OSA, ">*1<");
    const std::vector<MSG> messages = Take(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].wParam, 13539u);
    sim.CleanFifo(OSA);
  }
  EXPECT_TRUE(Quiet());
}

TEST_F(OsaTest, SweepModesDecideHowManySweeps) {
  struct Case {
    std::vector<const char*> frames;
    unsigned sweeps;
  };
  const Case cases[] = {
      {{">*1<"}, 1},
      {{">*257<"}, 1},  // the low 8 bits
      {{">M0003<", ">*3<"}, 3},
      {{">M000259<", ">*3<"}, 3},
      {{">*3<"}, 1},  // no count given: one sweep
  };
  ASSERT_EQ(sim.EnableInterSrv(OSA, nullptr, 0), 1);
  const CRunningClock running(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames.back());
    sim.SendModuleCommand(OTHER_OSA, ">x<", 3, 0, 0, 0);  // a fresh interpreter next
    sim.CleanFifo(OSA);
    for (const char* f : c.frames) Command(OSA, f);
    const std::vector<MSG> messages = Within(c.sweeps * SWEEP);
    ASSERT_EQ(messages.size(), c.sweeps);
    EXPECT_TRUE(Within(SWEEP).empty());  // interrupt mode went off after the last
    for (const MSG& m : messages) {
      EXPECT_EQ(m.message, WM_MOD_DATA_READY);
      EXPECT_EQ(m.wParam, 13539u);
    }
    EXPECT_EQ(sim.GetOutputCount(), c.sweeps * BLOCK);
    const std::string all = TakeOutput(OSA);
    ASSERT_EQ(all.size(), c.sweeps * BLOCK);
    for (unsigned k = 0; k < c.sweeps; ++k) {
      EXPECT_EQ(all.substr(k * BLOCK, 43), HEADER);
      EXPECT_EQ(all[k * BLOCK + BLOCK - 1], '<');
    }
  }
}

TEST_F(OsaTest, RepeatingSweepsStopWithBang) {
  ASSERT_EQ(sim.EnableInterSrv(OSA, nullptr, 0), 1);
  const CRunningClock running(clock);
  Command(OSA, ">*0<");
  EXPECT_EQ(Codes(Within(3 * SWEEP)), std::vector<std::uint32_t>(3, WM_MOD_DATA_READY));
  Command(OSA, ">!<");
  EXPECT_TRUE(Within(SWEEP).empty());
  EXPECT_EQ(sim.GetOutputCount(), 3 * BLOCK);
}

TEST_F(OsaTest, AFullOutputFifoCutsTheSweepShort) {
  OsaProbe osa(OSA, &sim);
  Send(osa, ">*0<");
  for (int k = 0; k < 4; ++k) SweepAfterItsTime(osa, *clock);
  EXPECT_EQ(sim.GetOutputCount(), 4 * BLOCK);
  // 65,533 - 54,160 = 11,373 bytes of room: the header and 5,665 samples.
  EXPECT_EQ(SweepAfterItsTime(osa, *clock), 13539u);
  EXPECT_EQ(sim.GetOutputCount(), 65533u);
  EXPECT_EQ(SweepAfterItsTime(osa, *clock), 13539u);
  EXPECT_EQ(sim.GetOutputCount(), 65533u);

  const std::string all = TakeOutput(OSA);
  ASSERT_EQ(all.size(), 65533u);
  EXPECT_EQ(all.substr(4 * BLOCK, 43), HEADER);
  EXPECT_EQ(all[4 * BLOCK - 1], '<');
  // Read empty, the FIFO takes whole sweeps again.
  SweepAfterItsTime(osa, *clock);
  EXPECT_EQ(sim.GetOutputCount(), BLOCK);
}

TEST_F(OsaTest, ACountedSequenceReadTakesTheWholeBlock) {
  OsaProbe osa(OSA, &sim);
  Send(osa, ">*1<");
  SweepAfterItsTime(osa, *clock);
  // One sequence of one word: register 4, 16-bit counted read, end.
  std::uint32_t table[] = {(3u << 16) | 1u, 2u, 0x00880004u};
  std::vector<char> out(13538 + 16, '\x55');
  EXPECT_EQ(sim.ExecSequence(OSA, out.data(), table, 1, nullptr), 1);
  EXPECT_EQ(std::string(out.data(), 41), HEADER.substr(2));
  EXPECT_EQ(out[13537], '<');
  EXPECT_EQ(out[13538], '\x55');  // nothing past the count
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.GetStatus() & 0x01, 0);
}

TEST_F(OsaTest, WBlocksTheInputOncePerInterpreter) {
  auto writeIO = [&](const char* frame) {
    for (const char* p = frame; *p; ++p) sim.WriteIO(OSA, 4, static_cast<unsigned char>(*p));
    return TakeOutput(OSA);
  };
  EXPECT_EQ(writeIO(">v<"), "SIMUL2.0");
  Command(OSA, ">W<");
  EXPECT_EQ(writeIO(">v<"), "");
  sim.WriteIO(OSA, 5, 2);
  EXPECT_EQ(writeIO(">v<"), "SIMUL2.0");
  Command(OSA, ">W<");  // already sent once
  EXPECT_EQ(writeIO(">t<"), "OK--------");

  sim.SendModuleCommand(OTHER_OSA, ">x<", 3, 0, 0, 0);
  Command(OSA, ">W<");  // a new interpreter blocks again
  EXPECT_EQ(writeIO(">v<"), "");
  sim.WriteIO(OSA, 5, 2);
}

TEST_F(OsaTest, EchoCommandTurnsEchoModeOn) {
  EXPECT_EQ(Query(OSA, ">e<"), "");
  sim.WriteBytesToModule(OSA, "AB\0", 3);
  EXPECT_EQ(TakeOutput(OSA), "AB");
}

TEST_F(OsaTest, RepliesNeverLandInsideASweep) {
  OsaProbe osa(OSA, &sim);
  Send(osa, ">*0<");
  std::thread sweeper([&] {
    for (int k = 0; k < 3; ++k) SweepAfterItsTime(osa, *clock);
  });
  for (int k = 0; k < 300; ++k) Send(osa, ">v<");
  sweeper.join();

  const std::string all = TakeOutput(OSA);
  ASSERT_EQ(all.size(), 3 * BLOCK + 300 * 8);
  unsigned sweeps = 0, replies = 0;
  for (std::size_t at = 0; at < all.size();) {
    if (all[at] == 'S') {
      ASSERT_EQ(all.substr(at, 8), "SIMUL2.0") << at;
      at += 8;
      ++replies;
    } else {
      ASSERT_LE(at + BLOCK, all.size()) << at;
      ASSERT_EQ(all.substr(at, 43), HEADER) << at;
      ASSERT_EQ(all[at + BLOCK - 1], '<') << at;
      at += BLOCK;
      ++sweeps;
    }
  }
  EXPECT_EQ(sweeps, 3u);
  EXPECT_EQ(replies, 300u);
}

TEST_F(OsaTest, AnyFrameIsHandledOrRejectedSafely) {
  for (int letter = 0; letter < 256; ++letter) {
    if (letter == '*' || letter == 'W') continue;  // their effects are tested above
    for (const std::string& args :
         {""s, "2"s, "0000000000002"s, std::string(300, '7'), "-" + std::string(40, '9')}) {
      const std::string frame = ">"s + static_cast<char>(letter) + args + "<";
      sim.CleanFifo(OSA);
      EXPECT_EQ(Command(OSA, frame), 1) << frame;
      EXPECT_LE(sim.GetOutputCount(), 178u) << frame;
    }
  }
}

}  // namespace
