// The variable attenuator's interpreter: fixed-width replies, the two-part
// numbers, moves that take time in proportion to their distance.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/modules/CParserFVA.h>

#include "module_fixture.h"

namespace {

using vexa6::test::SimulatedModuleTest;

using namespace std::string_literals;

constexpr unsigned FVA = 3;

const std::string IDENTITY = "0063:1310.0;-000.380;-000.380;-065.000;-000.010;1200.0;1650.0;0000.1";

class FvaTest : public SimulatedModuleTest {
 protected:
  FvaTest() : SimulatedModuleTest({{FVA, 56}}, {}) {}

  std::string Query(const std::string& frame) { return SimulatedModuleTest::Query(FVA, frame); }
};

TEST_F(FvaTest, RepliesInTheInitialState) {
  struct Case {
    const char* frame;
    std::string reply;
  };
  const Case cases[] = {
      {">?<", "-000.380"},
      {">HD<", "-000.380"},
      {">ab<", "-000.380"},
      {">ah<", "-065.000"},
      {">ai<", "-064.620"},
      {">au<", "-000.380"},
      // Six characters, the zero byte and a zero byte: always 8 bytes.
      {">lb<", "0700.0\0\0"s},
      {">lh<", "1350.0\0\0"s},
      {">li<", "0650.0\0\0"s},
      {">lu<", "1310.0\0\0"s},
      {">i<", IDENTITY},
      {">i2<", IDENTITY},
      {">iZ<", IDENTITY},
      {">t<", "OK--------"},
      {">v<", "SIMUL2.0"},
      {">G<", ""},
      {">S<", ""},
      {">HA<", ""},
      {">OFF<", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(c.frame), c.reply) << c.frame;
}

TEST_F(FvaTest, MovesTakeTimeInProportionToTheDistance) {
  // 8 s for 65 dB, truncated to whole ms; the thousandths are always taken
  // off, whatever the sign of the whole part.
  struct Step {
    const char* frame;
    std::uint64_t sleptMs;
    const char* reply;
  };
  const Step steps[] = {
      {">A-010.500<", 1245, "-010.500"},  // 10.12 dB from -0.38
      {">A-010.500<", 0, "-010.500"},     // already there
      {">A-000.500<", 1230, "-000.500"},
      {">A+005.250<", 646, "+004.750"},  // 5 - 0.25
      {">A+000.000<", 584, "+000.000"},
      {">A-065.000<", 8000, "-065.000"},  // the full range
      {">C<", 8000, "-065.000"},
      {">A<", 8000, "+000.000"},  // nothing at either offset: 0 - 0
      // Wider than the field: the first 8 characters of "-1000.000". The
      // thousandths are read at offset 7, here the point.
      {">A-1000.000<", 123076, "-1000.00"},
      // A distance whose wait would not fit 32 bits waits as long as fits.
      {">A-2000000000<", 0xFFFFFFFFull, "-2000000"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    const std::uint64_t before = clock->SleptMs();
    EXPECT_EQ(Query(s.frame), s.reply);
    EXPECT_EQ(clock->SleptMs() - before, s.sleptMs);
    EXPECT_EQ(Query(">?<"), s.reply);
    EXPECT_EQ(Query(">au<"), s.reply);
  }
}

TEST_F(FvaTest, WavelengthSettingRepliesTheWholeSetting) {
  struct Step {
    const char* frame;
    const char* setting;  // 33 bytes
    std::string wavelength;
  };
  const Step steps[] = {
      {">L1550.000<", "1550.0;-000.380;-000.380;-065.000", "1550.0\0\0"s},
      {">L0850.500<", "0850.5;-000.380;-000.380;-065.000", "0850.5\0\0"s},
      {">L<", "0000.0;-000.380;-000.380;-065.000", "0000.0\0\0"s},
      // Seven characters: the setting text is cut, the wavelength text keeps
      // its zero byte.
      {">L99999.000<", "99999.0;-000.380;-000.380;-065.00", "99999.0\0"s},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    const std::string reply = Query(s.frame);
    EXPECT_EQ(reply.size(), 33u);
    EXPECT_EQ(reply, s.setting);
    EXPECT_EQ(Query(">lu<"), s.wavelength);
  }
  // The setting shows the attenuation as it now is; the limits stay.
  Query(">A-010.500<");
  EXPECT_EQ(Query(">L1310.000<"), "1310.0;-010.500;-000.380;-065.000");
  EXPECT_EQ(Query(">lb<"), "0700.0\0\0"s);
  EXPECT_EQ(Query(">ab<"), "-000.380");
}

TEST_F(FvaTest, NotificationTellsHandledFromRejected) {
  sim.RegisterApp(FVA, window.GetHandle());
  auto send = [&](const char* frame) {
    sim.CleanFifo(FVA);
    return Command(FVA, frame, 0x04);
  };
  for (const char* frame : {">?<", ">HA<", ">HD<", ">OFF<", ">G<", ">ai<", ">lu<", ">i<", ">A<"}) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(send(frame), 1);
    MSG m;
    ASSERT_TRUE(window.WaitMessage(m, 5000));
    EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
    EXPECT_EQ(m.wParam, 0u);
    EXPECT_EQ(m.lParam, 0);
    EXPECT_FALSE(window.WaitMessage(m, 0));
  }
  Query(">A-010.500<");
  // Rejected: no reply, nothing changed, one message; the frame counts as
  // taken (the interpreter returns 1).
  for (const char* frame :
       {">HX<", ">H<", ">OFX<", ">OF<", ">O<", ">ax<", ">a<", ">lz<", ">Z<", ">*<", ">!<", "><"}) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(send(frame), 1);
    EXPECT_EQ(sim.GetOutputCount(), 0u);
    MSG m;
    ASSERT_TRUE(window.WaitMessage(m, 5000));
    EXPECT_EQ(m.message, WM_MOD_CMD_ERROR);
    EXPECT_FALSE(window.WaitMessage(m, 0));
    EXPECT_EQ(Command(FVA, frame), 1);
  }
  EXPECT_EQ(Query(">?<"), "-010.500");
  EXPECT_EQ(Query(">lu<"), "1310.0\0\0"s);
}

TEST_F(FvaTest, EchoCommandTurnsEchoModeOn) {
  EXPECT_EQ(Query(">e<"), "");
  sim.WriteBytesToModule(FVA, "AB\0", 3);
  EXPECT_EQ(TakeOutput(FVA), "AB");
}

TEST_F(FvaTest, QueriesAnswerWhileAMoveIsUnderway) {
  clock->SetAutoAdvance(false);
  std::thread mover([&] { sim.SendModuleCommand(FVA, ">A-010.500<", 11, 0, 0, 0); });
  while (clock->SleptMs() < 1245) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The attenuator has not arrived yet: the old setting, at once.
  EXPECT_EQ(Query(">?<"), "-000.380");
  clock->Advance(1245);
  mover.join();
  EXPECT_EQ(TakeOutput(FVA), "-010.500");
}

TEST_F(FvaTest, AnyFrameIsHandledOrRejectedSafely) {
  // Every letter, with arguments of every length up to well past the fixed
  // offsets; long numbers saturate rather than overflow.
  std::vector<std::string> frames;
  for (int letter = 0; letter < 256; ++letter) {
    for (const std::string& args :
         {""s, "-"s, "9"s, "D"s, "FF"s, "123456789012345678901234567890"s, std::string(300, '9'),
          "-" + std::string(40, '9') + "." + std::string(40, '9')}) {
      frames.push_back(">"s + static_cast<char>(letter) + args + "<");
    }
  }
  for (const std::string& frame : frames) {
    sim.CleanFifo(FVA);
    EXPECT_EQ(Command(FVA, frame), 1);
    const unsigned count = sim.GetOutputCount();
    EXPECT_TRUE(count == 0 || count == 8 || count == 10 || count == 33 || count == 68)
        << frame << ": " << count;
  }
}

}  // namespace
