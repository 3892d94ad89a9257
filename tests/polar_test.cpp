// The polarization module's interpreter: its fixed replies, and a rejected
// command reported by its result as well as by its message.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <vexa6/modules/CParserPolar.h>

#include "module_fixture.h"

namespace {

using vexa6::test::Codes;
using vexa6::test::SimulatedModuleTest;

using namespace std::string_literals;

constexpr unsigned POLAR = 3;
constexpr unsigned WAVE = 4;

class PolarTest : public SimulatedModuleTest {
 protected:
  PolarTest() : SimulatedModuleTest({{POLAR, 288}, {WAVE, 322}}, {POLAR}) { UseSteppedClock(); }
};

TEST_F(PolarTest, HandledCommandsReplyAndReportDone) {
  struct Case {
    const char* frame;
    std::string reply;
  };
  const Case cases[] = {
      {">i1<", "003411200.0-1635.01550.01550.015001500"},
      {">i2<",
       "0112C0,12000C1,12000C2,12000C3,12000D0,0.000-0.500-2.000D1,0.000-0.500-2.000D2,0.000-0.500"
       "-2.000D3,0.000-0.500-2.000"},
      {">i3<", "0049P0,25A0,12000Z0,02000G0,1.00G1,0.76G2,0.68G3,0.60"},
      {">i003<", "0049P0,25A0,12000Z0,02000G0,1.00G1,0.76G2,0.68G3,0.60"},
      {">B<", "0"},
      {">Q<", "01,0"},
      {">t<", "OK--------"},
      {">v<", "SIMUL2.0"},
      {">90<", ""},
      {">HA<", ""},
      {">HD<", ""},
      {">!<", ""},
      {">*<", ""},
      {">A<", ""},
      {">C<", ""},
      {">D<", ""},
      {">F<", ""},
      {">G<", ""},
      {">L<", ""},
      {">M<", ""},
      {">N<", ""},
      {">P<", ""},
      {">T<", ""},
      {">Z<", ""},
      {">x<", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    sim.CleanFifo(POLAR);
    EXPECT_EQ(Command(POLAR, c.frame, 0x04), 1);
    EXPECT_EQ(TakeOutput(POLAR), c.reply);
    EXPECT_EQ(Codes(Within(0)), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
    EXPECT_EQ(Command(POLAR, c.frame), 1);
  }
}

TEST_F(PolarTest, RejectedCommandsAreReportedTwiceOrFail) {
  for (const char* frame :
       {">91<", ">9<", ">HB<", ">H<", ">i4<", ">i0<", ">i<", ">?<", ">a<", ">E<", "><"}) {
    SCOPED_TRACE(frame);
    sim.CleanFifo(POLAR);
    // Once from the interpreter, once from the simulator that found the
    // frame not executed.
    EXPECT_EQ(Command(POLAR, frame, 0x04), 1);
    EXPECT_EQ(Codes(Within(0)), (std::vector<std::uint32_t>{WM_MOD_CMD_ERROR, WM_MOD_CMD_ERROR}));
    EXPECT_EQ(sim.GetOutputCount(), 0u);
    EXPECT_EQ(Command(POLAR, frame), 0);
    EXPECT_EQ(sim.GetOutputCount(), 0u);
  }
  // Written byte by byte, the rejected frame stops the write there.
  EXPECT_EQ(sim.WriteBytesToModule(POLAR, ">91<>v<", 7), 0);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.GetInputCount(), 0u);
  EXPECT_EQ(sim.WriteBytesToModule(POLAR, ">90<>v<", 7), 1);
  EXPECT_EQ(TakeOutput(POLAR), "SIMUL2.0");
}

TEST_F(PolarTest, WithoutOwnerEveryFrameIsRejected) {
  CParserPolar polar(POLAR, nullptr);
  std::vector<char> work(3 + CParser::FRAME_PAD, 0);
  std::memcpy(work.data(), ">v<", 3);
  EXPECT_EQ(polar.ParseCommand(work.data(), 1), 0);
  EXPECT_EQ(polar.ParseCommand(work.data(), 0), 0);
}

TEST_F(PolarTest, StarAndBangLeaveInterruptModeAlone) {
  ASSERT_EQ(sim.EnableInterSrv(POLAR, nullptr, 0), 1);
  sim.RegisterApp(WAVE, window.GetHandle());
  // "!" to the polarization module between two wavelength meters: the
  // second meter still streams.
  // The meter's first reading comes with the next pass.
  Command(WAVE, ">*<");
  EXPECT_EQ(Codes(Within(1)), std::vector<std::uint32_t>{WM_MOD_DATA_READY});
  Command(POLAR, ">!<");
  Command(WAVE, ">B<");  // a fresh meter emits at once while interrupt mode is on
  EXPECT_EQ(Codes(Within(1)), std::vector<std::uint32_t>{WM_MOD_DATA_READY});

  // And "*" does not start it.
  Command(WAVE, ">!<");
  Command(POLAR, ">*<");
  Command(WAVE, ">B<");
  EXPECT_TRUE(Within(2000).empty());
}

TEST_F(PolarTest, EchoCommandTurnsEchoModeOn) {
  EXPECT_EQ(Command(POLAR, ">e<"), 1);
  sim.WriteBytesToModule(POLAR, "AB\0", 3);
  EXPECT_EQ(TakeOutput(POLAR), "AB");
}

TEST_F(PolarTest, AnyFrameIsHandledOrRejectedSafely) {
  for (int letter = 0; letter < 256; ++letter) {
    for (const std::string& args : {""s, "0"s, "3"s, "A"s, std::string(300, '1')}) {
      const std::string frame = ">"s + static_cast<char>(letter) + args + "<";
      sim.CleanFifo(POLAR);
      const int result = Command(POLAR, frame);
      EXPECT_TRUE(result == 0 || result == 1);
      if (result == 0) {
        EXPECT_EQ(sim.GetOutputCount(), 0u) << frame;
      }
      EXPECT_LE(sim.GetOutputCount(), 116u) << frame;
    }
  }
}

}  // namespace
