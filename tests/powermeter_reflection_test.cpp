// The return-loss meter (ORL) and the PDL meter.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "powermeter_fixture.h"

namespace {

using vexa6::test::Byte;
using vexa6::test::Field;
using vexa6::test::Head;
using vexa6::test::Matches;
using vexa6::test::PowerMeterTest;

// Checks the packets and replies that the simulated return-loss and PDL meters give to ">...<"
// frames. The fixture's clock is moved by hand, so a period is tested one millisecond before it
// ends and again at its end. Digits that vary are matched by a pattern, and binary floats by
// finding which of a few allowed values was drawn. PDL packets are 75 bytes long: in PDL mode a
// framed set of floats, in reflection mode a 15-byte reading followed by these 60 zeros. Settings
// persist within a test, so the order of its frames matters.
const std::string ZEROS_60(60, '0');

// The single-precision float at offset, most significant byte first.
float FloatAt(const std::string& packet, std::size_t offset) {
  // For example, bytes 3F 80 00 00 give 0x3F800000, which is 1.0. A position past the end yields
  // 0x100 from Byte, so a short packet gives a wrong number instead of an exception.
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < 4; ++i) bits = bits << 8 | Byte(packet, offset + i);
  float f = 0;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The k (0 <= k < count) for which the float at offset is base + step * k,
// rounded to single precision; -1 if there is none.
int DrawOf(const std::string& packet, std::size_t offset, double base, double step, int count) {
  // Exact comparison works because the candidate is computed in double precision and rounded once.
  // With base -5.44 and step -0.001, k = 2 stands for -5.442; a negative step makes the values
  // fall.
  const float f = FloatAt(packet, offset);
  for (int k = 0; k < count; ++k)
    if (f == static_cast<float>(base + step * k)) return k;
  return -1;
}

// ---- ORL ----

TEST_F(PowerMeterTest, OrlReadingInTheInitialState) {
  const std::string packet = Query(ORL, ">?<");
  ASSERT_EQ(packet.size(), 15u);
  // Bytes 2 and 3 are the wavelength, high byte first: 0x051E is 1310, and 0x060E in later checks
  // is 1550. The explicit length is needed because the text contains a zero byte.
  EXPECT_EQ(Head(packet), std::string("\x02\x00\x05\x1E", 4));
  EXPECT_TRUE(Matches(Field(packet), "-046.###+00")) << Field(packet);
  EXPECT_EQ(Message(ORL, ">?01<"), WM_MOD_CMD_DONE);
  EXPECT_EQ(TakeOutput(ORL), "");
}

TEST_F(PowerMeterTest, OrlDisplayModesAndOffset) {
  struct Case {
    const char* frame;
    unsigned char mode;
    const char* pattern;
  } cases[] = {
      {">W00<", 0, "+039.## -06"},          {">D00<", 1, "-014.###+00"},
      {">C00,0<", 1, "-014.   +00"},        {">R00<", 2, "-046.   +00"},
      {">O00,-000.500<", 2, "-046.   +00"},  // -46.85
      {">O00,+047.000<", 2, "+000.   +00"},  // 0.65
      {">C00,4<", 2, "+000.###+00"},        {">K00<", 3, "+123.456+78"},
  };
  // The cases run on one another's state: the digits dropped by ">C00,0<" stay dropped until
  // ">C00,4<". Hidden digits are cut off, not rounded: a reading near -46.35 with the offset -0.5
  // is -46.85 and shows -046, and with +47 it is 0.65 and shows +000.
  for (const Case& c : cases) {
    ASSERT_EQ(Message(ORL, c.frame), WM_MOD_CMD_DONE) << c.frame;
    const std::string packet = Query(ORL, ">?<");
    EXPECT_EQ(Byte(packet, 0), c.mode) << c.frame;
    EXPECT_TRUE(Matches(Field(packet), c.pattern)) << c.frame << ": " << Field(packet);
  }
  for (const char* refused : {">W01<", ">C01,1<", ">C00,5<", ">O01,+001.000<", ">r00,+001.000<",
                              ">T<", ">L01,1550<", ">M01<", ">S01,10<", ">{<"})
    EXPECT_EQ(Message(ORL, refused), WM_MOD_CMD_ERROR) << refused;
  for (const char* quiet : {">B<", ">E<", ">F<", ">x<", ">z<", ">M00<"})
    EXPECT_EQ(Message(ORL, quiet), WM_MOD_CMD_DONE) << quiet;
  Done(ORL, {">L00,1550<"});
  EXPECT_EQ(Head(Query(ORL, ">?<")), std::string("\x03\x00\x06\x0E", 4));
}

TEST_F(PowerMeterTest, OrlMinimumReflectionTakesTheFirstPlaceAfterO) {
  Done(ORL, {">S00,400<", ">O00,+001.000<"});
  const std::string first = Emit(ORL);
  // Eight packets of 15 bytes every 200 ms for ">S00,400<"; ">S00,100<" in the next test gives
  // two.
  ASSERT_EQ(first.size(), 120u);
  // 0x11 marks the minimum-reflection packet, which takes the place of one reading, so the
  // emission keeps its size.
  EXPECT_EQ(first.substr(0, 15), std::string("\x11\x00\x05\x1E-053.500+00", 15));
  for (unsigned k = 1; k < 8; ++k) EXPECT_EQ(Byte(first, 15 * k), 2u) << k;
  clock->Advance(200);
  const std::string next = Emit(ORL);
  ASSERT_EQ(next.size(), 120u);
  for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(Byte(next, 15 * k), 2u) << k;
  // A refused "O" reports nothing.
  EXPECT_EQ(Message(ORL, ">O01,+001.000<"), WM_MOD_CMD_ERROR);
  clock->Advance(200);
  EXPECT_EQ(Byte(Emit(ORL), 0), 2u);
}

TEST_F(PowerMeterTest, OrlRates) {
  Query(ORL, ">B<");
  clock->Advance(1000);  // two seconds since tick 0, the last emission's start
  EXPECT_EQ(Emit(ORL).size(), 15u);
  // Before ">S00,100<" the period here is 2000 ms; afterwards it is 200 ms.
  clock->Advance(1999);
  EXPECT_EQ(Emit(ORL).size(), 0u);
  clock->Advance(1);
  EXPECT_EQ(Emit(ORL).size(), 15u);
  Done(ORL, {">S00,100<"});
  clock->Advance(200);
  EXPECT_EQ(Emit(ORL).size(), 30u);
  // Refused, yet stored: one packet per emission, the period stays.
  EXPECT_EQ(Message(ORL, ">S00,7<"), WM_MOD_CMD_ERROR);
  clock->Advance(199);
  EXPECT_EQ(Emit(ORL).size(), 0u);
  clock->Advance(1);
  EXPECT_EQ(Emit(ORL).size(), 15u);
}

TEST_F(PowerMeterTest, OrlCommandsOfItsOwn) {
  const auto slept = clock->SleptMs();
  EXPECT_EQ(Message(ORL, ">c01<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(clock->SleptMs(), slept);  // refused without waiting
  EXPECT_EQ(Message(ORL, ">c00<"), WM_MOD_CMD_DONE);
  EXPECT_EQ(clock->SleptMs() - slept, 10000u);
  struct Case {
    const char* frame;
    unsigned message;
  } cases[] = {{">P00,2,1625<", WM_MOD_CMD_DONE},
               {">P00,1,1490<", WM_MOD_CMD_DONE},
               {">P00,3,1550<", WM_MOD_CMD_ERROR},
               {">P01,1,1550<", WM_MOD_CMD_ERROR},
               {">P00,0,1550<", WM_MOD_CMD_ERROR}};
  for (const Case& c : cases) EXPECT_EQ(Message(ORL, c.frame), c.message) << c.frame;
  EXPECT_EQ(Query(ORL, ">Q<"), std::string("\x00\x01", 2));
  EXPECT_EQ(Query(ORL, ">t<"), "OK--------");
  EXPECT_EQ(Query(ORL, ">v<"), "SIMUL2.0");
}

TEST_F(PowerMeterTest, OrlIdentity) {
  // The first text's digits announce 70 characters after them, 66 follow:
  // it is completed with blanks to the length announced.
  EXPECT_EQ(Query(ORL, ">i1<"),
            "007001001250-160001-090.000+00-+010.000+00-014.650+00+000.000+000.1203    ");
  EXPECT_EQ(Query(ORL, ">i2<"),
            "01011310-15501310040002000100005000100005000100000000000000000000000000000000000"
            "0000000000000000003000511");
  // The PDL meter answers this frame in its PDL mode; this meter has no third text.
  EXPECT_EQ(Message(ORL, ">i3<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(TakeOutput(ORL), "");
}

// ---- PDL: PDL mode ----

void ExpectDutFrame(const std::string& packet, unsigned count, bool last, bool reference) {
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(packet.size(), 75u);
  EXPECT_EQ(packet.substr(0, 3), std::string("\x00K>", 3));
  EXPECT_EQ(Byte(packet, 3), reference ? 0x10u : 0x00u);
  EXPECT_EQ(Byte(packet, 4), last ? 0u : 1u);
  EXPECT_EQ(Byte(packet, 5) << 8 | Byte(packet, 6), count);
  // Bytes 7 to 26 hold five floats, checked by the callers; from byte 27 the closing mark and 47
  // zeros fill up the 75 bytes.
  EXPECT_EQ(packet.substr(27), "<" + std::string(47, '0'));
}

TEST_F(PowerMeterTest, PdlAcquisitionThroughThePollingThread) {
  ASSERT_EQ(sim.EnableInterSrv(PDL, nullptr, 0), 1);
  Done(PDL, {">*0<"});
  // Five packets make an acquisition unless ">M00" sets another number.
  for (unsigned n = 1; n <= 5; ++n) {
    clock->Advance(4999);
    clock->Advance(1);
    MSG m{};
    ASSERT_TRUE(window.WaitMessage(m, 10000)) << n;
    EXPECT_EQ(m.message, WM_MOD_DATA_READY);
    EXPECT_EQ(m.wParam, 75u);
    const std::string packet = TakeOutput(PDL);
    ExpectDutFrame(packet, n, n == 5, false);
  }
  // The last packet switched interrupt mode off.
  clock->Advance(5000);
  MSG m{};
  EXPECT_FALSE(window.WaitMessage(m, 200));
  EXPECT_EQ(TakeOutput(PDL), "");
}

// The running mean and mean absolute deviation as the meter keeps them:
// computed in double precision from the single-precision values stored.
struct Running {
  float mean = 0, deviation = 0;
  void Add(unsigned n, double x) {
    // The recurrence needs n to start at 1, where the factor 0 drops whatever was stored. For
    // 0.110 then 0.114 the mean becomes (0.110 + 0.114) / 2 = 0.112 and the deviation (0 + 0.002)
    // / 2 = 0.001. Each sample is measured against the mean that includes it, and earlier
    // deviations are not recomputed.
    const double m = ((n - 1) * static_cast<double>(mean) + x) / n;
    const double d = ((n - 1) * static_cast<double>(deviation) + std::fabs(m - x)) / n;
    // Rounding here, after both results, matters: the next step must start from the same floats as
    // the meter for the exact comparisons to hold.
    mean = static_cast<float>(m);
    deviation = static_cast<float>(d);
  }
};

TEST_F(PowerMeterTest, PdlDutValuesAndRunningStatistics) {
  Done(PDL, {">M00,4<", ">*0<"});
  Running stats;
  for (unsigned n = 1; n <= 4; ++n) {
    clock->Advance(5000);
    const std::string packet = EmitToFifo(PDL);
    ExpectDutFrame(packet, n, n == 4, false);
    const int k = DrawOf(packet, 7, 0.11, 0.001, 10);
    // -1 would feed a false sample into the statistics, so the test stops here.
    ASSERT_GE(k, 0) << "sample " << FloatAt(packet, 7);
    // The unrounded draw goes in, since the float from the packet could shift the last bit of the
    // mean.
    stats.Add(n, 0.11 + 0.001 * k);
    EXPECT_EQ(FloatAt(packet, 11), stats.mean) << n;
    EXPECT_EQ(FloatAt(packet, 15), stats.deviation) << n;
    if (n == 1) {
      EXPECT_EQ(FloatAt(packet, 11), FloatAt(packet, 7));
      EXPECT_EQ(FloatAt(packet, 15), 0.0f);
    }
    EXPECT_GE(DrawOf(packet, 19, -5.44, -0.001, 10), 0) << FloatAt(packet, 19);
    EXPECT_GE(DrawOf(packet, 23, -27.584, -0.001, 3), 0) << FloatAt(packet, 23);
  }
  // A new start clears the statistics.
  Done(PDL, {">*0<"});
  clock->Advance(5000);
  const std::string first = EmitToFifo(PDL);
  ExpectDutFrame(first, 1, false, false);
  EXPECT_EQ(FloatAt(first, 11), FloatAt(first, 7));
}

TEST_F(PowerMeterTest, PdlCplValuesAndRunningStatistics) {
  Done(PDL, {">M00,3<", ">*1<"});
  // Two samples, at bytes 11 and 31, each have their own mean and deviation in the two floats
  // after them. The thirteen floats run from byte 7 to 58, with the closing mark at 59.
  Running first, second;
  for (unsigned n = 1; n <= 3; ++n) {
    clock->Advance(5000);
    const std::string p = EmitToFifo(PDL);
    ASSERT_EQ(p.size(), 75u);
    EXPECT_EQ(p.substr(0, 4), std::string("\x00K>\x01", 4));
    EXPECT_EQ(Byte(p, 4), n == 3 ? 0u : 1u);
    EXPECT_EQ(Byte(p, 6), n);
    EXPECT_EQ(p.substr(59), "<" + std::string(15, '0'));
    const int a = DrawOf(p, 11, 0.012, 0.001, 4), b = DrawOf(p, 31, 0.015, 0.001, 3);
    ASSERT_GE(a, 0) << FloatAt(p, 11);
    ASSERT_GE(b, 0) << FloatAt(p, 31);
    first.Add(n, 0.012 + 0.001 * a);
    second.Add(n, 0.015 + 0.001 * b);
    EXPECT_EQ(FloatAt(p, 15), first.mean);
    EXPECT_EQ(FloatAt(p, 19), first.deviation);
    EXPECT_EQ(FloatAt(p, 35), second.mean);
    EXPECT_EQ(FloatAt(p, 39), second.deviation);
    EXPECT_GE(DrawOf(p, 7, -2.923, -0.001, 3), 0);
    EXPECT_GE(DrawOf(p, 23, -4.997, -0.001, 3), 0);
    EXPECT_GE(DrawOf(p, 27, -3.119, -0.001, 3), 0);
    EXPECT_GE(DrawOf(p, 43, -5.117, -0.001, 3), 0);
    EXPECT_GE(DrawOf(p, 47, -2.052, -0.001, 3), 0);
    EXPECT_GE(DrawOf(p, 51, 0.09, -0.01, 3), 0);
    EXPECT_GE(DrawOf(p, 55, -22.787, -0.001, 3), 0);
  }
}

TEST_F(PowerMeterTest, PdlReferenceAcquisitionIsOneFlaggedPacket) {
  Done(PDL, {">Z1<"});
  clock->Advance(4999);
  EXPECT_EQ(EmitToFifo(PDL), "");
  clock->Advance(1);
  const std::string p = EmitToFifo(PDL);
  ASSERT_EQ(p.size(), 75u);
  // 0x11 joins the two flags seen apart elsewhere: 0x10 for a reference and 0x01 for the
  // acquisition chosen by selector 1. The next byte, 0, marks the last packet, and the count is 1.
  EXPECT_EQ(p.substr(0, 7), std::string("\x00K>\x11\x00\x00\x01", 7));
  // Twelve of the thirteen floats are zero; only the one at byte 55 carries a value, from -22.151
  // down to -22.153.
  for (std::size_t at = 7; at < 55; at += 4) EXPECT_EQ(FloatAt(p, at), 0.0f) << at;
  EXPECT_GE(FloatAt(p, 55), -22.153f);
  EXPECT_LE(FloatAt(p, 55), -22.151f);
  EXPECT_GE(DrawOf(p, 55, -22.151, -0.001, 3), 0);
  // Packets per acquisition stay at 1, and the flag is gone.
  Done(PDL, {">*0<"});
  clock->Advance(5000);
  const std::string dut = EmitToFifo(PDL);
  ExpectDutFrame(dut, 1, true, false);
  EXPECT_NE(FloatAt(dut, 7), 0.0f);

  Done(PDL, {">Z0<"});
  clock->Advance(5000);
  const std::string ref = EmitToFifo(PDL);
  ExpectDutFrame(ref, 1, true, true);
  EXPECT_EQ(FloatAt(ref, 7), 0.0f);
  EXPECT_EQ(FloatAt(ref, 11), 0.0f);
  EXPECT_EQ(FloatAt(ref, 15), 0.0f);
  EXPECT_EQ(FloatAt(ref, 19), -5.245f);
  EXPECT_GE(DrawOf(ref, 23, -27.084, -0.001, 3), 0);
}

TEST_F(PowerMeterTest, PdlAcquisitionSettings) {
  struct Case {
    const char* frame;
    unsigned message;
  } cases[] = {
      {">M00,10000<", WM_MOD_CMD_ERROR},  {">M00,-1<", WM_MOD_CMD_ERROR},
      {">P00,1<", WM_MOD_CMD_ERROR},      {">P00,10000<", WM_MOD_CMD_ERROR},
      {">P00,1,1550<", WM_MOD_CMD_ERROR},  // the wavelength pair is a reflection-mode setting
      {">*2<", WM_MOD_CMD_ERROR},         {">Z2<", WM_MOD_CMD_ERROR},
      {">m2<", WM_MOD_CMD_ERROR},         {">M00,0<", WM_MOD_CMD_DONE},
      {">P00,2<", WM_MOD_CMD_DONE},
  };
  // The table leaves its mark: ">M00,0<" and ">P00,2<", accepted at its end, set the packet count
  // and period used below.
  for (const Case& c : cases) EXPECT_EQ(Message(PDL, c.frame), c.message) << c.frame;
  // With 0 packets per acquisition the first packet is the last; the
  // period is now 2 s.
  Done(PDL, {">*0<"});
  clock->Advance(1999);
  EXPECT_EQ(EmitToFifo(PDL), "");
  clock->Advance(1);
  ExpectDutFrame(EmitToFifo(PDL), 1, true, false);
}

TEST_F(PowerMeterTest, PdlWaitRestartsWhenTheTickCounterWraps) {
  auto nearWrap = std::make_shared<CTestClock>(0xFFFFF000u);
  SetClock(nearWrap);
  Done(PDL, {">*0<"});
  // 0x1000 is 4096 ms. If the elapsed time were taken modulo 2^32, the packet would be due after
  // 904 more; instead the wait begins anew at tick 0 and the full 5000 ms must pass.
  nearWrap->Advance(0x1000);  // tick 0, below the start
  EXPECT_EQ(EmitToFifo(PDL), "");
  nearWrap->Advance(4999);
  EXPECT_EQ(EmitToFifo(PDL), "");
  nearWrap->Advance(1);
  ExpectDutFrame(EmitToFifo(PDL), 1, false, false);
}

// ---- PDL: reflection mode ----

TEST_F(PowerMeterTest, PdlReflectionStream) {
  Done(PDL, {">m1<", ">*<"});
  clock->Advance(199);
  EXPECT_EQ(EmitToFifo(PDL), "");
  clock->Advance(1);
  const std::string p = EmitToFifo(PDL);
  ASSERT_EQ(p.size(), 75u);
  EXPECT_EQ(Head(p), std::string("\x01\x00\x06\x0E", 4));
  EXPECT_TRUE(Matches(Field(p), "-047.###+00")) << Field(p);
  EXPECT_EQ(p.substr(15), ZEROS_60);

  Done(PDL, {">S00,400<", ">C00,0<"});
  EXPECT_EQ(Message(PDL, ">S00,7<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(Message(PDL, ">S01,10<"), WM_MOD_CMD_ERROR);
  // 400 means one packet every 25 ms here, where the return-loss meter sends eight every 200 ms:
  // the same 40 a second. The refused rates leave this period as it is.
  clock->Advance(24);
  EXPECT_EQ(EmitToFifo(PDL), "");
  clock->Advance(1);
  EXPECT_EQ(Field(EmitToFifo(PDL)), "-047.   +00");

  // After "O" one minimum-reflection packet, then readings again.
  Done(PDL, {">O00,+047.000<"});
  clock->Advance(25);
  EXPECT_EQ(EmitToFifo(PDL), std::string("\x11\x00\x06\x0E-053.500+00", 15) + ZEROS_60);
  clock->Advance(25);
  EXPECT_EQ(Field(EmitToFifo(PDL)), "+000.   +00");
  Done(PDL, {">O01,+001.000<"});  // the second offset reports too
  clock->Advance(25);
  EXPECT_EQ(Byte(EmitToFifo(PDL), 0), 0x11u);
  EXPECT_EQ(Message(PDL, ">O02,+001.000<"), WM_MOD_CMD_ERROR);
  clock->Advance(25);
  // The refused frame queued no report, so the ordinary mode byte 0x01 is back.
  EXPECT_EQ(Byte(EmitToFifo(PDL), 0), 0x01u);

  // Channel 1's settings travel; channel 0's are kept.
  Done(PDL, {">L00,1310<", ">K00<"});
  clock->Advance(25);
  EXPECT_EQ(Head(EmitToFifo(PDL)), std::string("\x01\x00\x06\x0E", 4));
  // The wavelength index 02 and the mode index 01 both reach the settings shown in the packet, so
  // the numbering differs between the two commands.
  Done(PDL, {">L02,1310<", ">K01<"});
  clock->Advance(25);
  EXPECT_EQ(Head(EmitToFifo(PDL)), std::string("\x03\x00\x05\x1E", 4));
}

TEST_F(PowerMeterTest, PdlReflectionModeCommands) {
  Done(PDL, {">m1<"});
  struct Case {
    const char* frame;
    unsigned message;
  } cases[] = {
      {">Z0<", WM_MOD_CMD_ERROR},         {">P00,5<", WM_MOD_CMD_ERROR},
      {">P00,1,1310<", WM_MOD_CMD_DONE},  {">P00,2,1625<", WM_MOD_CMD_DONE},
      {">P00,3,1310<", WM_MOD_CMD_ERROR}, {">P01,1,1310<", WM_MOD_CMD_ERROR},
      {">i3<", WM_MOD_CMD_ERROR},         {">*7<", WM_MOD_CMD_DONE},  // no selector here
  };
  // The last case, ">*7<", also starts the stream that the mode switch below relies on.
  for (const Case& c : cases) EXPECT_EQ(Message(PDL, c.frame), c.message) << c.frame;
  EXPECT_EQ(Query(PDL, ">i1<"), "005501001525-156901-089.999+00-+020.000+00+000.000+000.1103");
  EXPECT_EQ(Query(PDL, ">i2<"),
            "01011545-15501535040002000100005000100005000100000000000000000000000000000000000"
            "0000000000000000003005010");
  // Switching the mode does not stop the stream: the next packet follows
  // the PDL mode's timing and kind.
  Done(PDL, {">m0<"});
  clock->Advance(4999);
  EXPECT_EQ(EmitToFifo(PDL), "");
  clock->Advance(1);
  ExpectDutFrame(EmitToFifo(PDL), 1, false, false);
}

// ---- PDL: queries and fixed replies ----

TEST_F(PowerMeterTest, PdlOpticalPowerPackets) {
  EXPECT_EQ(Query(PDL, ">?0<"), std::string("\x01\x00\x01\x00-010.100+00", 15));
  EXPECT_EQ(Query(PDL, ">?1<"), std::string("\x01\x00\x00\x00-010.100+00", 15));
  EXPECT_EQ(Query(PDL, ">?2<"), std::string("\x01\x00\x01\x00-010.100+00"
                                            "\x01\x00\x00\x00-010.100+00",
                                            30));
  EXPECT_EQ(Message(PDL, ">?3<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(Message(PDL, ">?-1<"), WM_MOD_CMD_ERROR);
  Done(PDL, {">K01<"});
  // ">K01<" turns the mode byte of this packet to 3 and ">D02<" back to 1, again with different
  // indices.
  EXPECT_EQ(Byte(Query(PDL, ">?0<"), 0), 3u);
  Done(PDL, {">D02<"});
  EXPECT_EQ(Byte(Query(PDL, ">?0<"), 0), 1u);
  EXPECT_EQ(Message(PDL, ">D03<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(Message(PDL, ">L03,1310<"), WM_MOD_CMD_ERROR);
}

TEST_F(PowerMeterTest, PdlFixedReplies) {
  struct Case {
    const char* frame;
    std::string reply;
  } cases[] = {
      {">B<", "0"},
      {">Q<", "0000,0"},
      {">I0R<", "OFF"},
      {">I0W<", "00=ON"},
      {">So?<", ">So0001<"},
      {">So0001<", ""},
      {">Sp0000<", ">Sp12,03,02<"},
      {">t<", "OK--------"},
      {">v<", "SIMUL2.0"},
      {">i1<", "00420200L1200.0000-L1624.9972D-90.00-+20.00C03"},
      {">i2<", "0033U1L1550,1550M0005P0005A2500E10,10"},
      // Its digits announce 68 characters after them, 62 follow.
      {">i3<", "006810+20.00+15.00+10.00+05.00+00.00-05.00-10.00-15.00-20.00-25.00      "},
      {">i4<", "0024R+000.000+00P+000.000+00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Message(PDL, c.frame), WM_MOD_CMD_DONE) << c.frame;
    EXPECT_EQ(TakeOutput(PDL), c.reply) << c.frame;
  }
  for (const char* quiet :
       {">A<", ">E5<", ">F<", ">G<", ">H<", ">R<", ">o<", ">x<", ">z<", ">C00,2<", ">c7<", ">e<"})
    EXPECT_EQ(Message(PDL, quiet), WM_MOD_CMD_DONE) << quiet;
  for (const char* refused : {">I0X<", ">Sx0000<", ">Sp00<", ">So00<", ">i5<", ">i0<", ">N<", ">{<",
                              ">C01,1<", ">C00,5<", "> <"})
    EXPECT_EQ(Message(PDL, refused), WM_MOD_CMD_ERROR) << refused;
  // One check covers both loops: neither accepted nor refused frames left a reply behind.
  EXPECT_EQ(TakeOutput(PDL), "");
  // Bits are set first so that clearing them by ">T<" can be seen.
  sim.SetStatusBits(0x7C);
  Done(PDL, {">T<"});
  EXPECT_EQ(sim.GetStatus() & 0x7F, 0);
}

TEST_F(PowerMeterTest, PdlFirstWBlocksTheInputOnce) {
  EXPECT_EQ(Message(PDL, ">W05<"), WM_MOD_CMD_ERROR);
  sim.WriteIO(PDL, 4, '>');
  EXPECT_EQ(sim.GetInputCount(), 0u);  // blocked all the same
  // Writing 2 at offset 5 lifts the block, without which the next frame would not get in.
  sim.WriteIO(PDL, 5, 2);
  Done(PDL, {">W01<"});
  sim.WriteIO(PDL, 4, '>');
  EXPECT_EQ(sim.GetInputCount(), 1u);  // not blocked again
  EXPECT_EQ(Byte(Query(PDL, ">?0<"), 0), 0u);
  // A new interpreter blocks again on its first "W".
  Query(PM1, ">B<");
  // The query to another slot just before makes this meter get a new interpreter on its return, so
  // the memory of the earlier block is lost.
  Done(PDL, {">W00<"});
  sim.WriteIO(PDL, 4, '>');
  EXPECT_EQ(sim.GetInputCount(), 0u);
}

}  // namespace
