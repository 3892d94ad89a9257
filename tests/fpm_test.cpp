// The fast power meters: commands, per-channel settings of the three
// variants, records byte for byte, the rate arithmetic, continuous and
// non-continuous streaming, the count of readings shared by the library, a
// full BC buffer and the reference taken while the stream runs.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module_fixture.h"

namespace {

using vexa6::test::SimulatedModuleTest;

constexpr unsigned FPM1 = 3, FPM2 = 4, FPM4 = 5;

// The settings of the core that no reply shows, read from an interpreter
// that the simulator made.
struct FpmPeek : CParserFPM {
  static CParserFPM& Core(CParser& p) { return dynamic_cast<CParserFPM&>(p); }
  static std::uint32_t Period(CParser& p) { return (Core(p).*(&FpmPeek::m_state)).period; }
  static std::uint32_t BlockRate(CParser& p) { return (Core(p).*(&FpmPeek::m_state)).blockRate; }
  static unsigned Highest(CParser& p, unsigned rate) {
    return (Core(p).*(&FpmPeek::RetHighestPossPeriod))(rate);
  }
};

// ">" + letter, each argument at its offset with "," filling the gaps, then
// "<". A number runs on into the digits that follow it, so each argument
// must end before the next offset.
std::string Frame(const std::string& head, std::vector<std::pair<unsigned, std::string>> args) {
  std::string f = head;
  for (const auto& [offset, text] : args) {
    EXPECT_LE(f.size(), offset) << f << " then " << text;
    while (f.size() < offset) f += ',';
    f += text;
  }
  return f + '<';
}

std::string Wavelength(const std::string& nm, const std::string& thousandths) {
  return Frame(">L", {{2, "1"}, {5, nm}, {10, thousandths}});
}

std::string Trigger(const std::string& mode, const std::string& first, const std::string& second,
                    const std::string& number) {
  return Frame(">trig", {{5, mode}, {8, first}, {10, second}, {15, "0"}, {20, number}});
}

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

float FloatAt(const std::string& s, std::size_t at) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(s.at(at + i));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

unsigned Byte(const std::string& s, std::size_t at) { return static_cast<unsigned char>(s.at(at)); }

class FpmTest : public SimulatedModuleTest {
 protected:
  FpmTest() : SimulatedModuleTest({{FPM1, 358}, {FPM2, 362}, {FPM4, 366}}, {FPM1, FPM2, FPM4}) {}

  // Whether the interpreter took the command: the message it posts.
  bool Accepted(unsigned slot, const std::string& frame) {
    const unsigned message = Message(slot, frame);
    EXPECT_TRUE(message == WM_MOD_CMD_DONE || message == WM_MOD_CMD_ERROR)
        << "no message for " << frame;
    return message == WM_MOD_CMD_DONE;
  }

  CParser& Current() { return *sim.CurrentParser(); }

  // One poll of the current interpreter, and the bytes it appended.
  std::string Emit() { return SimulatedModuleTest::Emit(Current().GetSlot()); }

  // Runs the non-continuous acquisition that "*" with 2 starts on slot to
  // its end, a period between blocks; returns its emissions.
  std::vector<std::string> Acquire(unsigned slot) {
    EXPECT_TRUE(Accepted(slot, ">*2<"));
    std::vector<std::string> blocks;
    for (int i = 0; i < 1000; ++i) {
      clock->Advance(FpmPeek::Period(Current()));
      std::string e = Emit();
      if (e.empty()) continue;
      blocks.push_back(e);
      if (e.size() > 3 && (Byte(e, 3) & 0x80)) break;
    }
    return blocks;
  }
};

// ---- Replies and identity ----

const char MODULE_TEXT_1[] =
    "0193;01;20;163840;081920;040960;020480;010240;005120;002560;001280;000640;000320;000160;"
    "000080;000040;000020;000010;000005;000002;000001;000000;000000;I000040;S000080;D00;0;0334;"
    "1000;+0.001000E+00;";
const char CHANNEL_TEXT[] =
    "0480;D01;H0;T0;C0000.0100;L1100.0000;1600.0000;E06;E01+5.000000E-03;+1.000000E-04;"
    "E02+1.000000E-04;+1.000000E-06;E03+1.000000E-06;+1.000000E-08;E04+1.000000E-07;"
    "+1.000000E-09;E05+1.000000E-08;+1.000000E-11;E06+1.000000E-10;+1.000000E-12;"
    "E51+5.000000E-03;+5.000000E-05;E52+5.000000E-05;+1.000000E-06;E53+1.000000E-06;"
    "+1.000000E-08;E54+1.000000E-07;+1.000000E-09;E55+1.000000E-08;+1.000000E-11;"
    "E56+0.000000E-00;+0.000000E-00;U3;O+1.000000E+00;R+1.000000E-03;L1550.0000;C05;E00;H0;"
    "M0001;";

TEST_F(FpmTest, FixedReplies) {
  EXPECT_EQ(Query(FPM1, ">v<"), "SIMUL2.0");
  EXPECT_EQ(Query(FPM1, ">t<"), "OK--------");
  EXPECT_EQ(Query(FPM1, ">Q<"), Bytes({0x00, 0x01}));
  for (const char* quiet : {">O<", ">r<", ">x<", ">T<", ">!<"}) {
    EXPECT_EQ(Query(FPM1, quiet), "") << quiet;
    EXPECT_TRUE(Accepted(FPM1, quiet)) << quiet;
  }
  for (const char* refused : {">A<", ">y<", ">z<", ">~<", ">\x7F<", ">\x80<", "> <", ">q<"})
    EXPECT_FALSE(Accepted(FPM1, refused)) << refused;
}

TEST_F(FpmTest, IdentityTexts) {
  const std::string module1 = Query(FPM1, ">i0<");
  EXPECT_EQ(module1.size(), 197u);
  EXPECT_EQ(module1, MODULE_TEXT_1);
  EXPECT_EQ(Query(FPM1, ">i<"), MODULE_TEXT_1);  // no selector reads as 0
  const std::string module2 = Query(FPM2, ">i0<");
  EXPECT_EQ(module2.size(), 197u);
  EXPECT_EQ(module2.substr(0, 25), "0193;02;20;163840;081920;");
  EXPECT_EQ(module2.substr(11), std::string(MODULE_TEXT_1).substr(11));
  EXPECT_EQ(Query(FPM4, ">i0<").substr(0, 11), "0193;04;20;");

  EXPECT_EQ(std::strlen(CHANNEL_TEXT), 484u);
  // The selectors a variant takes: 0 to its number of channels.
  const struct { unsigned slot, channels; } variants[] = {{FPM1, 1}, {FPM2, 2}, {FPM4, 4}};
  for (const auto& v : variants) {
    for (unsigned s = 1; s <= v.channels; ++s)
      EXPECT_EQ(Query(v.slot, ">i" + std::to_string(s) + "<"), CHANNEL_TEXT) << v.slot << " " << s;
    const std::string beyond = ">i" + std::to_string(v.channels + 1) + "<";
    EXPECT_EQ(Query(v.slot, beyond), "");
    EXPECT_FALSE(Accepted(v.slot, beyond));
    EXPECT_FALSE(Accepted(v.slot, ">i-1<"));
    EXPECT_FALSE(Accepted(v.slot, ">i4294967296<"));  // does not wrap to 0
  }
}

// ---- Channel numbers and per-channel settings ----

TEST_F(FpmTest, ChannelNumbersEachVariantAccepts) {
  const std::set<long> one = {0, 1}, onlyOne = {1}, two = {1, 2}, upToTwo = {0, 1, 2},
                       four = {1, 2, 3, 4}, upToFour = {0, 1, 2, 3, 4};
  struct Row {
    unsigned slot;
    std::set<long> setters, averages, selfCheck;
  };
  const Row rows[] = {
      {FPM1, one, onlyOne, one}, {FPM2, two, two, upToTwo}, {FPM4, four, four, upToFour}};
  using Build = std::string (*)(const std::string&);
  // clang-format off
  const std::pair<const char*, Build> setters[] = {
      {"C", [](const std::string& c) { return Frame(">C", {{2, c}, {5, "2"}}); }},
      {"E", [](const std::string& c) { return Frame(">E", {{2, c}, {5, "3"}}); }},
      {"F", [](const std::string& c) { return Frame(">F", {{2, c}}); }},
      {"L", [](const std::string& c) { return Frame(">L", {{2, c}, {5, "1550"}, {10, "0"}}); }},
      {"unit", [](const std::string& c) { return Frame(">unit", {{5, c}, {8, "3"}}); }},
      {"hdr", [](const std::string& c) { return Frame(">hdr", {{4, c}, {7, "0"}}); }},
  };
  // clang-format on
  for (const Row& row : rows) {
    for (long channel : {0L, 1L, 2L, 3L, 4L, 5L, -1L}) {
      const std::string c = std::to_string(channel);
      SCOPED_TRACE("slot " + std::to_string(row.slot) + " channel " + c);
      for (const auto& [name, build] : setters)
        EXPECT_EQ(Accepted(row.slot, build(c)), row.setters.count(channel) == 1) << name;
      EXPECT_EQ(Accepted(row.slot, Frame(">M", {{2, c}, {5, "16"}})),
                row.averages.count(channel) == 1);
      const auto slept = clock->SleptMs();
      const bool checked = Accepted(row.slot, Frame(">c", {{2, c}}));
      EXPECT_EQ(checked, row.selfCheck.count(channel) == 1);
      EXPECT_EQ(clock->SleptMs() - slept, checked ? 15000u : 0u);
    }
    // Numbers past 32 bits do not wrap around to channel 0 or 1.
    for (const char* f : {">F4294967296<", ">F4294967297<", ">c4294967296<", ">F-4294967295<"})
      EXPECT_FALSE(Accepted(row.slot, f)) << f;
  }
}

TEST_F(FpmTest, SettingsShowInThePowerRecords) {
  ASSERT_TRUE(Accepted(FPM2, ">*1<"));
  auto record = [&](unsigned channel) {  // channel's first record
    clock->Advance(250);
    const std::string e = Emit();
    EXPECT_EQ(e.size(), 29u);
    return e.substr(1 + 7 * (channel - 1), 7);
  };
  // The initial state, both channels: dBm, 3 digits, range 0, number 3.
  std::string r = record(1);
  EXPECT_EQ(r.substr(0, 3), Bytes({0x03, 0x60, 0x0C}));
  EXPECT_GE(FloatAt(r, 3), -16.9898f);
  EXPECT_LE(FloatAt(r, 3), -16.7778f);
  EXPECT_EQ(record(2).substr(0, 3), Bytes({0x03, 0x61, 0x0C}));

  // Digits: 0 to 4 as given, 5 as 3, others refused.
  EXPECT_TRUE(Accepted(FPM2, ">C2,,0<"));
  EXPECT_EQ(Byte(record(2), 1), 0x01u);
  EXPECT_TRUE(Accepted(FPM2, ">C2,,4<"));
  EXPECT_EQ(Byte(record(2), 1), 0x81u);
  EXPECT_TRUE(Accepted(FPM2, ">C2,,5<"));
  EXPECT_EQ(Byte(record(2), 1), 0x61u);
  EXPECT_FALSE(Accepted(FPM2, ">C2,,6<"));
  EXPECT_FALSE(Accepted(FPM2, ">C2,,-1<"));
  EXPECT_EQ(Byte(record(2), 1), 0x61u);
  EXPECT_EQ(Byte(record(1), 1), 0x60u);  // the other channel kept its own

  // Averages: 1 is none; 0 and 16 average; 9999 is the bound.
  EXPECT_TRUE(Accepted(FPM2, ">M1,,16<"));
  EXPECT_EQ(Byte(record(1), 0), 0x0Bu);
  EXPECT_TRUE(Accepted(FPM2, ">M1,,1<"));
  EXPECT_EQ(Byte(record(1), 0), 0x03u);
  EXPECT_TRUE(Accepted(FPM2, ">M1,,0<"));
  EXPECT_EQ(Byte(record(1), 0), 0x0Bu);
  EXPECT_TRUE(Accepted(FPM2, ">M1,,9999<"));
  EXPECT_FALSE(Accepted(FPM2, ">M1,,10000<"));
  EXPECT_TRUE(Accepted(FPM2, ">M1,,+0001<"));  // a sign and leading zeros
  EXPECT_EQ(Byte(record(1), 0), 0x03u);

  // Units and their values.
  const struct {
    const char* unit;
    unsigned byte0;
    float low, high;
  } units[] = {{"0", 0x00, 20.0f, 20.9999f},
               {"1", 0x01, 1.9999e-5f, 2.1e-5f},
               {"2", 0x02, 20.0f, 20.9999f},
               {"3", 0x03, -16.9898f, -16.7778f},
               {"4", 0x04, -16.9898f, -16.7778f}};
  for (const auto& u : units) {
    ASSERT_TRUE(Accepted(FPM2, Frame(">unit", {{5, "1"}, {8, u.unit}}))) << u.unit;
    for (int i = 0; i < 20; ++i) {
      r = record(1);
      EXPECT_EQ(Byte(r, 0), u.byte0) << u.unit;
      EXPECT_GE(FloatAt(r, 3), u.low) << u.unit;
      EXPECT_LE(FloatAt(r, 3), u.high) << u.unit;
    }
  }
  EXPECT_FALSE(Accepted(FPM2, Frame(">unit", {{5, "1"}, {8, "5"}})));
  // The plain value moves in steps of 0.0001.
  ASSERT_TRUE(Accepted(FPM2, Frame(">unit", {{5, "1"}, {8, "0"}})));
  for (int i = 0; i < 50; ++i) {
    const double steps = (FloatAt(record(1), 3) - 20.0) / 0.0001;
    EXPECT_NEAR(steps, std::round(steps), 0.02);
  }
}

TEST_F(FpmTest, ReferenceTurnsDecibelsRelative) {
  ASSERT_TRUE(Accepted(FPM2, ">*1<"));
  ASSERT_TRUE(Accepted(FPM2, Frame(">unit", {{5, "2"}, {8, "4"}})));
  ASSERT_TRUE(Accepted(FPM2, ">F2<"));
  clock->Advance(250);
  const std::string e = Emit();
  ASSERT_EQ(e.size(), 29u + 7);
  for (unsigned b = 0; b < 2; ++b) {
    EXPECT_LE(FloatAt(e, 1 + 14 * b + 3), -16.7778f);     // channel 1: dBm
    EXPECT_GE(FloatAt(e, 1 + 14 * b + 7 + 3), -3.9795f);  // channel 2: dB to 0.05 mW
    EXPECT_LE(FloatAt(e, 1 + 14 * b + 7 + 3), -3.7675f);
  }
}

TEST_F(FpmTest, WavelengthBounds) {
  EXPECT_TRUE(Accepted(FPM1, Wavelength("1550", "0")));
  EXPECT_TRUE(Accepted(FPM1, Wavelength("1100", "0")));
  EXPECT_TRUE(Accepted(FPM1, Wavelength("1599", "1000")));  // 1600.000
  EXPECT_TRUE(Accepted(FPM1, Wavelength("1550", "")));      // no thousandths: 0
  EXPECT_FALSE(Accepted(FPM1, Wavelength("1600", "1")));
  EXPECT_FALSE(Accepted(FPM1, Wavelength("850", "0")));
  EXPECT_FALSE(Accepted(FPM1, Wavelength("1099", "999")));
  EXPECT_FALSE(Accepted(FPM1, Wavelength("-1550", "0")));
  EXPECT_FALSE(Accepted(FPM1, Wavelength("1550", "-1")));  // unsigned: far too many thousandths
}

TEST_F(FpmTest, HighDynamicRangeAndRangeNumbers) {
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  auto rangeByte = [&]() {
    clock->Advance(250);
    return Byte(Emit(), 1 + 7 * 2 + 2);  // channel 3 of the first block
  };
  const std::string hdrOn = ">hdr3,,1<", hdrOff = ">hdr3,,0<";
  EXPECT_TRUE(Accepted(FPM4, ">E3,,0<"));
  EXPECT_FALSE(Accepted(FPM4, hdrOn));
  EXPECT_TRUE(Accepted(FPM4, ">E3,,6<"));
  EXPECT_FALSE(Accepted(FPM4, hdrOn));
  EXPECT_EQ(rangeByte(), 0x18u);
  EXPECT_FALSE(Accepted(FPM4, ">E3,,7<"));
  EXPECT_TRUE(Accepted(FPM4, ">E3,,3<"));
  EXPECT_TRUE(Accepted(FPM4, hdrOn));
  EXPECT_EQ(rangeByte(), 0x4Cu);
  EXPECT_FALSE(Accepted(FPM4, ">E3,,0<"));
  EXPECT_FALSE(Accepted(FPM4, ">E3,,6<"));
  EXPECT_TRUE(Accepted(FPM4, ">E3,,5<"));
  EXPECT_EQ(rangeByte(), 0x54u);
  EXPECT_FALSE(Accepted(FPM4, ">hdr3,,2<"));
  EXPECT_TRUE(Accepted(FPM4, hdrOff));
  EXPECT_TRUE(Accepted(FPM4, hdrOff));
  EXPECT_EQ(rangeByte(), 0x14u);
  EXPECT_TRUE(Accepted(FPM4, ">E3,,0<"));
}

// ---- Rates ----

TEST_F(FpmTest, HighestPossiblePeriods) {
  const struct {
    unsigned rate, p1, p2, p4;
  } rows[] = {{0, 8000, 8000, 8000},  // block rate 0: the ceiling
              {1, 8000, 8000, 8000},  {4, 8000, 8000, 8000},  {8, 8000, 8000, 4000},
              {16, 8000, 4000, 2000}, {32, 4000, 2000, 1000}, {64, 2000, 1000, 0},
              {128, 1000, 0, 0},      {256, 0, 0, 0},         {16384, 0, 0, 0}};
  for (const auto& row : rows) {
    Query(FPM1, ">v<");
    EXPECT_EQ(FpmPeek::Highest(Current(), row.rate), row.p1) << row.rate;
    Query(FPM2, ">v<");
    EXPECT_EQ(FpmPeek::Highest(Current(), row.rate), row.p2) << row.rate;
    Query(FPM4, ">v<");
    EXPECT_EQ(FpmPeek::Highest(Current(), row.rate), row.p4) << row.rate;
  }
}

TEST_F(FpmTest, EmissionRateCodes) {
  // A fresh one-channel meter at block rate 8 (highest possible period 8000).
  const struct {
    const char* frame;
    bool accepted;
    std::uint32_t period;
  } rows[] = {
      {">S0,,,,2560<", true, 62},
      {">S0,,,,1280<", true, 62},
      {">S0,,,,160<", true, 62},
      {">S0,,,,80<", true, 125},
      {">S0,,,,40<", true, 250},
      {">S0,,,,20<", true, 500},
      {">S0,,,,10<", true, 1000},
      {">S0,,,,5<", true, 2000},
      {">S0,,,,2<", true, 4999},
      {">S0,,,,1<", false, 8000},  // lowered to the highest possible, yet refused
      {">S0,,,,5120<", false, 250},
      {">S0,,,,163840<", false, 250},
      {">S0,,,,3<", false, 250},
      {">S0,,,,0<", false, 250},
      {">S0,,,,-10<", false, 250},
      {">S1,,,,10<", false, 250},
      {">S0,,,,0000010<", true, 1000},
      {">S0,,,,99999999999999<", false, 250},
  };
  for (const auto& row : rows) {
    Query(FPM2, ">v<");  // a new interpreter for slot FPM1
    EXPECT_EQ(Accepted(FPM1, row.frame), row.accepted) << row.frame;
    EXPECT_EQ(FpmPeek::Period(Current()), row.period) << row.frame;
  }
  // The period is what the stream keeps to.
  Query(FPM2, ">v<");
  ASSERT_TRUE(Accepted(FPM1, ">S0,,,,2<"));
  ASSERT_TRUE(Accepted(FPM1, ">*1<"));
  clock->Advance(4999);
  EXPECT_EQ(Emit().size(), 1u + 7 * 39);  // 4.999 s x 8 blocks, truncated
  clock->Advance(4998);
  EXPECT_EQ(Emit(), "");
  clock->Advance(1);
  EXPECT_EQ(Emit().size(), 1u + 7 * 39);
}

TEST_F(FpmTest, BlockRateCodes) {
  // Continuous: bounded by 256, the period lowered to the highest possible.
  ASSERT_TRUE(Accepted(FPM1, ">*1<"));
  EXPECT_FALSE(Accepted(FPM1, ">freq0,,,,163840<"));
  EXPECT_EQ(FpmPeek::BlockRate(Current()), 8u);
  EXPECT_FALSE(Accepted(FPM1, ">freq1,,,,2560<"));
  EXPECT_FALSE(Accepted(FPM1, ">freq0,,,,2561<"));
  EXPECT_FALSE(Accepted(FPM1, ">fre0,,,,,2560<"));
  EXPECT_FALSE(Accepted(FPM1, ">f<"));
  EXPECT_EQ(FpmPeek::BlockRate(Current()), 8u);
  EXPECT_TRUE(Accepted(FPM1, ">freq0,,,,2560<"));
  EXPECT_EQ(FpmPeek::BlockRate(Current()), 256u);
  EXPECT_EQ(FpmPeek::Period(Current()), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Emit(), Bytes({0x01}));  // every poll, time standing still

  // Block rate 0 in continuous acquisition: the ceiling of 8 s bounds the
  // period, and the emissions carry the mode byte only.
  Query(FPM2, ">v<");
  EXPECT_FALSE(Accepted(FPM1, ">S0,,,,1<"));
  ASSERT_EQ(FpmPeek::Period(Current()), 8000u);
  ASSERT_TRUE(Accepted(FPM1, ">*1<"));
  EXPECT_TRUE(Accepted(FPM1, ">freq0,,,,5<"));
  EXPECT_EQ(FpmPeek::BlockRate(Current()), 0u);
  EXPECT_EQ(FpmPeek::Period(Current()), 8000u);
  clock->Advance(8000);
  EXPECT_EQ(Emit(), Bytes({0x01}));
  // "S" at block rate 0.
  EXPECT_FALSE(Accepted(FPM1, ">S0,,,,1<"));
  EXPECT_EQ(FpmPeek::Period(Current()), 8000u);
  EXPECT_TRUE(Accepted(FPM1, ">S0,,,,2<"));
  EXPECT_EQ(FpmPeek::Period(Current()), 4999u);

  // Stopped: any code of the table, without a bound.
  Query(FPM2, ">v<");
  EXPECT_TRUE(Accepted(FPM1, ">freq0,,,,163840<"));
  EXPECT_EQ(FpmPeek::BlockRate(Current()), 16384u);
  EXPECT_EQ(FpmPeek::Period(Current()), 250u);
  EXPECT_TRUE(Accepted(FPM1, ">freq0,,,,1<"));
  EXPECT_EQ(FpmPeek::BlockRate(Current()), 0u);

  // Four channels at 128 per second leave no room for a period.
  Query(FPM1, ">v<");
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  EXPECT_TRUE(Accepted(FPM4, ">freq0,,,,1280<"));
  EXPECT_EQ(FpmPeek::Period(Current()), 0u);
}

TEST_F(FpmTest, TriggerCommand) {
  EXPECT_TRUE(Accepted(FPM1, Trigger("1", "4", "4096", "1.5")));
  EXPECT_TRUE(Accepted(FPM1, Trigger("0", "0", "0", "-.5")));
  EXPECT_TRUE(Accepted(FPM1, Trigger("1", "1", "1", "  7e3")));
  EXPECT_FALSE(Accepted(FPM1, Trigger("1", "1", "1", "")));  // no number at 20
  EXPECT_FALSE(Accepted(FPM1, Trigger("1", "1", "1", "x")));
  EXPECT_FALSE(Accepted(FPM1, Trigger("1", "1", "1", ".")));
  EXPECT_FALSE(Accepted(FPM1, Trigger("1", "1", "1", "-")));
  EXPECT_FALSE(Accepted(FPM1, ">trig1<"));
  EXPECT_FALSE(Accepted(FPM1, Trigger("2", "1", "1", "1")));
  EXPECT_FALSE(Accepted(FPM1, Trigger("1", "1", "4097", "1")));
  EXPECT_FALSE(Accepted(FPM1, Trigger("1", "1", "-1", "1")));
  // The first count's digits run on into the second's place: 4097 here.
  EXPECT_FALSE(Accepted(FPM1, Frame(">trig", {{5, "1"}, {8, "4097"}, {20, "1"}})));
  std::string notTrig = Trigger("1", "1", "1", "1");
  notTrig[4] = 'x';
  EXPECT_FALSE(Accepted(FPM1, notTrig));
  EXPECT_EQ(Query(FPM1, ">t<"), "OK--------");
}

// ---- Other commands ----

TEST_F(FpmTest, ChannelCommands) {
  // "W" blocks the input once in the interpreter's life.
  EXPECT_TRUE(Accepted(FPM1, ">W<"));
  for (char c : std::string(">v<")) sim.WriteIO(FPM1, 4, static_cast<unsigned char>(c));
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  sim.WriteIO(FPM1, 5, 2);
  EXPECT_TRUE(Accepted(FPM1, ">W<"));
  for (char c : std::string(">v<")) sim.WriteIO(FPM1, 4, static_cast<unsigned char>(c));
  EXPECT_EQ(sim.GetOutputCount(), 8u);

  // "T" clears every status bit but bit 7.
  sim.CleanFifo(FPM1);
  sim.SetStatusBits(0x7D);
  const unsigned char before = sim.GetStatus();
  EXPECT_TRUE(Accepted(FPM1, ">T<"));
  EXPECT_EQ(sim.GetStatus(), (before ^ 0x80) & 0x80);

  // "e" turns echo mode on.
  EXPECT_TRUE(Accepted(FPM1, ">e<"));
  sim.WriteBytesToModule(FPM1, "AB", 2);
  char buf[8];
  unsigned n = 7;
  sim.ReadBytesFromModule(FPM1, buf, &n, 0);
  EXPECT_EQ(std::string(buf, n), "AB");
  sim.SetEchoMode(0);
}

TEST_F(FpmTest, BadFramesAreRefusedOrHandledSafely) {
  const char* refused[] = {">C<",
                           ">*<",
                           ">*3<",
                           ">*-1<",
                           ">*99999999999999999999<",
                           ">freq<",
                           ">h<",
                           ">hdr<",
                           ">u<",
                           ">unit<",
                           ">tr<",
                           ">trig<",
                           ">S<",
                           ">E<",
                           ">M<",
                           ">L<",
                           ">C1,,99999999999999999999999<"};
  for (const char* f : refused) EXPECT_FALSE(Accepted(FPM2, f)) << f;
  // Numbers that run to the end of a long frame.
  const std::string longFrame = ">M1,," + std::string(5000, '9') + "<";
  EXPECT_FALSE(Accepted(FPM2, longFrame));
  const std::string longZeros = ">M1,," + std::string(5000, '0') + "16<";
  EXPECT_TRUE(Accepted(FPM2, longZeros));
  const std::string longTrig = Trigger("1", "1", "1", std::string(4000, ' ') + "1");
  EXPECT_TRUE(Accepted(FPM2, longTrig));
  // Short frames read zeros past their end: ">F<" is channel 0.
  EXPECT_TRUE(Accepted(FPM1, ">F<"));
  EXPECT_FALSE(Accepted(FPM2, ">F<"));
}

// ---- Continuous streaming ----

TEST_F(FpmTest, ContinuousEmissionsOfTheThreeVariants) {
  const struct { unsigned slot, channels; } rows[] = {{FPM1, 1}, {FPM2, 2}, {FPM4, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slot);
    Query(row.slot, ">v<");
    EXPECT_EQ(Emit(), "");  // nothing while stopped
    ASSERT_TRUE(Accepted(row.slot, ">*1<"));
    const std::string e = Emit();
    ASSERT_EQ(e.size(), 1 + 7 * 2 * row.channels);  // 15, 29, 57
    EXPECT_EQ(Byte(e, 0), 1u);
    for (unsigned i = 0; i < 2 * row.channels; ++i) {
      EXPECT_EQ(Byte(e, 1 + 7 * i), 0x03u);
      EXPECT_EQ(Byte(e, 2 + 7 * i), 0x60u + i % row.channels);
      EXPECT_EQ(Byte(e, 3 + 7 * i), 0x0Cu);
      EXPECT_NEAR(FloatAt(e, 4 + 7 * i), -16.9, 0.13);
    }
    // One emission a period.
    EXPECT_EQ(Emit(), "");
    clock->Advance(249);
    EXPECT_EQ(Emit(), "");
    clock->Advance(1);
    EXPECT_EQ(Emit().size(), e.size());
    EXPECT_TRUE(Accepted(row.slot, ">!<"));
    clock->Advance(250);
    EXPECT_EQ(Emit(), "");
  }
}

TEST_F(FpmTest, ReferenceIsReportedOnceWithItsValue) {
  ASSERT_TRUE(Accepted(FPM1, ">*1<"));
  ASSERT_TRUE(Accepted(FPM1, ">F1<"));
  std::string e = Emit();
  ASSERT_EQ(e.size(), 22u);
  EXPECT_EQ(e.substr(15), Bytes({0x21, 0x60, 0x0C, 0x17, 0xB7, 0x51, 0x38}));  // 5e-05 W
  clock->Advance(250);
  EXPECT_EQ(Emit().size(), 15u);

  // Averaging shows in the reference record; of two references before an
  // emission only the last is reported.
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  ASSERT_TRUE(Accepted(FPM4, ">M2,,8<"));
  ASSERT_TRUE(Accepted(FPM4, ">E2,,5<"));
  ASSERT_TRUE(Accepted(FPM4, ">F4<"));
  ASSERT_TRUE(Accepted(FPM4, ">F2<"));
  e = Emit();
  ASSERT_EQ(e.size(), 57u + 7);
  EXPECT_EQ(e.substr(57), Bytes({0x29, 0x61, 0x14, 0x17, 0xB7, 0x51, 0x38}));
  clock->Advance(250);
  EXPECT_EQ(Emit().size(), 57u);

  // A reference taken before a non-continuous acquisition waits for the
  // next continuous emission.
  ASSERT_TRUE(Accepted(FPM4, ">!<"));
  ASSERT_TRUE(Accepted(FPM4, ">F3<"));
  const auto blocks = Acquire(FPM4);
  ASSERT_FALSE(blocks.empty());
  for (const auto& b : blocks) EXPECT_EQ(b.size() % 2, 1u);  // 1007 and 79 bytes, never + 7
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  clock->Advance(250);
  e = Emit();
  ASSERT_EQ(e.size(), 57u + 7);
  EXPECT_EQ(e.substr(57, 3), Bytes({0x21, 0x62, 0x0C}));
}

TEST_F(FpmTest, ReferenceAndEmissionAtOnce) {
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  auto& meter = Current();
  constexpr int REFERENCES = 300;
  std::thread commands([&] {
    for (int i = 0; i < REFERENCES; ++i) {
      const std::string f = ">F" + std::to_string(i % 4 + 1) + "<";
      sim.SendModuleCommand(FPM4, f.data(), static_cast<unsigned>(f.size()), 0, 0, 0);
    }
  });
  int reported = 0;
  auto check = [&](const std::string& e) {
    ASSERT_TRUE(e.size() == 57u || e.size() == 64u) << e.size();
    if (e.size() != 64u) return;
    ++reported;
    EXPECT_EQ(Byte(e, 57), 0x21u);
    EXPECT_GE(Byte(e, 58), 0x60u);
    EXPECT_LE(Byte(e, 58), 0x63u);
    EXPECT_FLOAT_EQ(FloatAt(e, 60), 5e-05f);  // never the reference before it was set
  };
  for (int i = 0; i < 2000; ++i) {
    clock->Advance(250);
    const unsigned n = meter.IsInterRequested();
    std::string e(n, '\0');
    sim.ReadBC(FPM4, static_cast<unsigned short>(n), e.data());
    check(e);
  }
  commands.join();
  clock->Advance(250);
  std::string e(meter.IsInterRequested(), '\0');
  sim.ReadBC(FPM4, static_cast<unsigned short>(e.size()), e.data());
  check(e);
  EXPECT_GE(reported, 1);
  EXPECT_LE(reported, REFERENCES);
}

TEST_F(FpmTest, EmissionLargerThanTheBufferIsDroppedWhole) {
  // Stopped, the block rate has no bound: 0.25 s x 16384 x 4 channels x 7
  // bytes do not fit 65,535.
  ASSERT_TRUE(Accepted(FPM4, ">freq0,,,,163840<"));
  ASSERT_TRUE(Accepted(FPM4, ">F1<"));
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  EXPECT_EQ(Current().IsInterRequested(), 0u);
  EXPECT_EQ(sim.NbBytesBC(FPM4), 0);
  ASSERT_TRUE(Accepted(FPM4, ">!<"));
  ASSERT_TRUE(Accepted(FPM4, ">freq0,,,,80<"));
  ASSERT_TRUE(Accepted(FPM4, ">*1<"));
  clock->Advance(250);
  const std::string e = Emit();
  ASSERT_EQ(e.size(), 57u + 7);  // the reference still waited
  EXPECT_EQ(e.substr(57, 2), Bytes({0x21, 0x60}));

  // One channel: 1 + 7 x 4096 = 28,673 bytes fit twice, not three times.
  ASSERT_TRUE(Accepted(FPM1, ">freq0,,,,163840<"));
  ASSERT_TRUE(Accepted(FPM1, ">*1<"));
  EXPECT_EQ(Current().IsInterRequested(), 28673u);
  clock->Advance(250);
  EXPECT_EQ(Current().IsInterRequested(), 28673u);
  clock->Advance(250);
  EXPECT_EQ(Current().IsInterRequested(), 0u);
  EXPECT_EQ(sim.NbBytesBC(FPM1), 2 * 28673);
  std::string first(28673, '\0');
  sim.ReadBC(FPM1, 28673, first.data());
  EXPECT_EQ(Byte(first, 0), 1u);
  EXPECT_EQ(first.substr(1, 3), Bytes({0x03, 0x60, 0x0C}));
  EXPECT_EQ(first.substr(1 + 7 * 4095, 3), Bytes({0x03, 0x60, 0x0C}));
  clock->Advance(250);
  EXPECT_EQ(Current().IsInterRequested(), 28673u);
}

// ---- Non-continuous acquisitions ----

TEST_F(FpmTest, AcquisitionsOfTheThreeVariants) {
  const struct {
    unsigned slot, channels, full, last, fullBlocks;
  } rows[] = {{FPM1, 1, 254, 32, 16}, {FPM2, 2, 126, 64, 32}, {FPM4, 4, 62, 4, 66}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.slot);
    Acquire(row.slot);  // whatever an earlier case of this process left
    const auto blocks = Acquire(row.slot);
    ASSERT_EQ(blocks.size(), row.fullBlocks + 1);
    std::vector<unsigned> readings(row.channels, 0);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const bool last = b + 1 == blocks.size();
      const unsigned n = last ? row.last : row.full;
      const std::string& e = blocks[b];
      ASSERT_EQ(e.size(), 3 + row.channels * (3 + 4 * n));
      EXPECT_EQ(Byte(e, 0), 2u);
      EXPECT_EQ(Byte(e, 1) | Byte(e, 2) << 8, n);
      for (unsigned c = 0; c < row.channels; ++c) {
        const std::size_t at = 3 + c * (3 + 4 * n);
        EXPECT_EQ(Byte(e, at), last ? 0x83u : 0x03u);
        EXPECT_EQ(Byte(e, at + 1), 0x60u + c);
        EXPECT_EQ(Byte(e, at + 2), 0x0Cu);
        EXPECT_NEAR(FloatAt(e, at + 3), -16.9, 0.13);
        EXPECT_NEAR(FloatAt(e, at + 3 + 4 * (n - 1)), -16.9, 0.13);
        readings[c] += n;
      }
    }
    for (unsigned r : readings) EXPECT_EQ(r, 4096u);
    // Stopped by itself: nothing more, and commands are taken again.
    clock->Advance(250);
    EXPECT_EQ(Emit(), "");
    EXPECT_EQ(Query(row.slot, ">v<"), "SIMUL2.0");
  }
  // The sizes of the blocks, written out: 1022 and 134 for one channel.
  Acquire(FPM1);  // after the four channels' count
  const auto one = Acquire(FPM1);
  ASSERT_EQ(one.size(), 17u);
  EXPECT_EQ(one[0].size(), 1022u);
  EXPECT_EQ(one[0].substr(0, 6), Bytes({0x02, 0xFE, 0x00, 0x03, 0x60, 0x0C}));
  EXPECT_EQ(one[16].size(), 134u);
  EXPECT_EQ(one[16].substr(0, 6), Bytes({0x02, 0x20, 0x00, 0x83, 0x60, 0x0C}));
}

TEST_F(FpmTest, OnlyStopIsTakenWhileAnAcquisitionRuns) {
  Acquire(FPM1);
  ASSERT_TRUE(Accepted(FPM1, ">*2<"));
  for (int i = 0; i < 5; ++i) {
    clock->Advance(250);
    ASSERT_EQ(Emit().size(), 1022u);
  }
  for (const char* f : {">v<", ">*1<", ">*2<", ">F1<", ">i0<", ">T<", ">S0,,,,10<"}) {
    EXPECT_FALSE(Accepted(FPM1, f)) << f;
    EXPECT_EQ(Query(FPM1, f), "") << f;
  }
  EXPECT_EQ(FpmPeek::Period(Current()), 250u);
  EXPECT_TRUE(Accepted(FPM1, ">!<"));
  clock->Advance(250);
  EXPECT_EQ(Emit(), "");
  EXPECT_EQ(Query(FPM1, ">v<"), "SIMUL2.0");
  // The next acquisition goes on from the 5 blocks already delivered.
  const auto rest = Acquire(FPM1);
  ASSERT_EQ(rest.size(), 12u);
  EXPECT_EQ(rest.back().size(), 134u);
}

TEST_F(FpmTest, CountOfReadingsOutlivesTheInterpreter) {
  Acquire(FPM1);
  ASSERT_TRUE(Accepted(FPM1, ">*2<"));
  for (int i = 0; i < 5; ++i) {
    clock->Advance(250);
    ASSERT_EQ(Emit().size(), 1022u);
  }
  // A four-channel meter takes over the 4096 - 5 x 254 = 2826 readings left:
  // 11 blocks of 4 x 62 leave 98, below one block, then the last block.
  const auto taken = Acquire(FPM4);
  ASSERT_EQ(taken.size(), 12u);
  EXPECT_EQ(taken[10].size(), 1007u);
  EXPECT_EQ(taken[11].size(), 79u);
  // Then a full acquisition of its own.
  EXPECT_EQ(Acquire(FPM4).size(), 67u);
  // And a one-channel meter made anew goes on from 4 x 4096.
  Query(FPM1, ">v<");
  const auto after = Acquire(FPM1);
  EXPECT_EQ(after.size(), 64u + 1);  // 16384 / 254 = 64.5
}

TEST_F(FpmTest, TriggeredAcquisitionWaitsBeforeTheFirstBlock) {
  Acquire(FPM1);
  ASSERT_TRUE(Accepted(FPM1, Trigger("1", "0", "0", "0")));
  // Long after the last emission: the wait counts from the start all the same.
  clock->Advance(60000);
  ASSERT_TRUE(Accepted(FPM1, ">*2<"));
  EXPECT_EQ(FpmPeek::Period(Current()), 5000u);
  EXPECT_EQ(Emit(), "");
  clock->Advance(4999);
  EXPECT_EQ(Emit(), "");
  clock->Advance(1);
  EXPECT_EQ(Emit().size(), 1022u);
  EXPECT_EQ(FpmPeek::Period(Current()), 250u);
  clock->Advance(250);
  EXPECT_EQ(Emit().size(), 1022u);

  // Stopped before the first block, the period stays at the trigger wait.
  ASSERT_TRUE(Accepted(FPM1, ">!<"));
  ASSERT_TRUE(Accepted(FPM1, ">*2<"));
  ASSERT_TRUE(Accepted(FPM1, ">!<"));
  EXPECT_EQ(FpmPeek::Period(Current()), 5000u);
  ASSERT_TRUE(Accepted(FPM1, ">*1<"));
  clock->Advance(5000);
  EXPECT_EQ(Emit().size(), 1u + 7 * 40);
}

TEST_F(FpmTest, AcquisitionWaitsForRoomInTheBuffer) {
  Acquire(FPM1);
  const std::string filler(65535 - 1000, 'x');
  sim.AppendBC(filler.data(), static_cast<unsigned>(filler.size()));
  ASSERT_TRUE(Accepted(FPM1, ">*2<"));
  EXPECT_EQ(Current().IsInterRequested(), 0u);
  EXPECT_EQ(sim.NbBytesBC(FPM1), 65535 - 1000);
  sim.CleanBC(FPM1);
  clock->Advance(250);
  EXPECT_EQ(Current().IsInterRequested(), 1022u);
  sim.CleanBC(FPM1);
  // No block was lost to the full buffer: 16 full blocks and the last.
  int blocks = 1;
  for (int i = 0; i < 100; ++i) {
    clock->Advance(250);
    const std::string e = Emit();
    if (e.empty()) break;
    ++blocks;
  }
  EXPECT_EQ(blocks, 17);
}

// ---- Through the polling thread ----

TEST_F(FpmTest, PollingThreadStreamsAndTheAcquisitionEndsItself) {
  Acquire(FPM2);  // a known count, before the thread runs
  sim.RegisterApp(FPM2, window.GetHandle());
  ASSERT_EQ(sim.EnableInterSrv(FPM2, nullptr, 0), 1);

  MSG m;
  sim.SendModuleCommand(FPM2, ">*1<", 4, 0, 0, 0);
  clock->Advance(250);
  ASSERT_TRUE(window.WaitMessage(m, 10000));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  EXPECT_EQ(m.wParam, 29);
  char buf[1100];
  EXPECT_EQ(sim.ReadBC(FPM2, 29, buf), 29);
  sim.SendModuleCommand(FPM2, ">!<", 3, 0, 0, 0);
  while (window.WaitMessage(m, 50)) {
  }
  sim.CleanBC(FPM2);

  sim.SendModuleCommand(FPM2, ">*2<", 4, 0, 0, 0);
  unsigned readings = 0;
  for (int block = 0; block < 33; ++block) {
    clock->Advance(250);
    ASSERT_TRUE(window.WaitMessage(m, 10000)) << block;
    ASSERT_EQ(m.message, WM_MOD_DATA_READY);
    const unsigned n = static_cast<unsigned>(m.wParam);
    ASSERT_EQ(n, block < 32 ? 1017u : 521u);
    ASSERT_EQ(sim.ReadBC(FPM2, static_cast<unsigned short>(n), buf), n);
    readings += static_cast<unsigned char>(buf[1]);
  }
  EXPECT_EQ(readings, 4096u);
  // Interrupt mode went off from inside the emission.
  clock->Advance(250);
  EXPECT_FALSE(window.WaitMessage(m, 100));
  EXPECT_EQ(Query(FPM2, ">v<"), "SIMUL2.0");
}

}  // namespace
