// The reader of command-frame arguments that every interpreter uses:
// integers with their blanks, signs, widths and saturation, the bound of the
// frame and its zero pad, the power meters' signed decimals and the decimal
// floating-point numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "simulator/frame_args.h"

namespace {

using vexa6::simulator::CFrameArgs;

constexpr std::int32_t MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN64 = std::numeric_limits<std::int64_t>::min();
constexpr std::size_t ANY = CFrameArgs::ANY_WIDTH;

// A frame as the simulator hands it: its bytes, then zeros.
struct Padded {
  char area[128] = {};
  std::size_t length;
  explicit Padded(const std::string& frame) : length(frame.size()) {
    std::memcpy(area, frame.data(), frame.size());
  }
  CFrameArgs Args() const { return CFrameArgs(area, length, sizeof area - length); }
};

TEST(FrameArgs, Integers) {
  struct Case {
    const char* frame;
    std::size_t offset;
    std::size_t width;
    std::int32_t expected;
  } cases[] = {
      {">C00,3<", 5, ANY, 3},
      // Blanks and one sign before the digits.
      {">C00,  -12<", 5, ANY, -12},
      {">C00,+7<", 5, ANY, 7},
      {">C00,\t\n\v\f\r7<", 5, ANY, 7},
      {">C00,- 3<", 5, ANY, 0},  // a sign without digits after it
      {">C00,+-3<", 5, ANY, 0},
      {">C00,x3<", 5, ANY, 0},
      {">C00,<", 5, ANY, 0},
      // The number ends at the first character that cannot belong to it.
      {">L00,1550.500<", 5, ANY, 1550},
      {">L00,1550.500<", 10, ANY, 500},
      {">?-1<", 2, ANY, -1},
      // Past a short frame: the zero pad.
      {">C<", 5, ANY, 0},
      {">C<", 500, ANY, 0},
      // Held at the 32-bit bounds.
      {">L00,2147483647<", 5, ANY, MAX32},
      {">L00,2147483648<", 5, ANY, MAX32},
      {">L00,99999999999999999999999<", 5, ANY, MAX32},
      {">L00,-2147483648<", 5, ANY, MIN32},
      {">L00,-2147483649<", 5, ANY, MIN32},
      {">L00,-99999999999999999999999<", 5, ANY, MIN32},
      // A field of fixed width: its blanks and sign count.
      {">CC123451<", 3, 5, 12345},
      {">CC123451<", 8, 1, 1},
      {">CC123451<", 3, 0, 0},
      {">a  -5<", 2, 3, 0},
      {">a  -5<", 2, 4, -5},
      {">a12<", 2, 6, 12},  // wider than what is left of the frame
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Padded(c.frame).Args().Int(c.offset, c.width), c.expected)
        << c.frame << " at " << c.offset << " width " << c.width;
  }
}

TEST(FrameArgs, UnsignedAndSixtyFourBitReadings) {
  EXPECT_EQ(Padded(">*-1<").Args().UInt(2), 0xFFFFFFFFu);
  EXPECT_EQ(Padded(">*99999999999<").Args().UInt(2), static_cast<std::uint32_t>(MAX32));
  struct Case {
    const char* frame;
    std::int64_t expected;
  } cases[] = {
      {">*99999999999<", 99999999999LL},      {">*-99999999999<", -99999999999LL},
      {">*9223372036854775807<", MAX64},      {">*9223372036854775808<", MAX64},
      {">*99999999999999999999999<", MAX64},  {">*-9223372036854775808<", MIN64},
      {">*-99999999999999999999999<", MIN64}, {">* +260<", 260},
  };
  for (const Case& c : cases) EXPECT_EQ(Padded(c.frame).Args().Int64(2), c.expected) << c.frame;
}

TEST(FrameArgs, NothingPastTheFrameAndItsPadIsRead) {
  // Five readable bytes: three of the frame, two of its pad.
  const char bytes[] = {'1', '2', '3', '4', '5', '6', '7'};
  const CFrameArgs args(bytes, 3, 2);
  EXPECT_EQ(args.Length(), 3u);
  EXPECT_EQ(args.Text(), "123");
  EXPECT_EQ(args.Int(0), 12345);
  EXPECT_EQ(args.At(4), '5');
  EXPECT_EQ(args.At(5), 0);
  EXPECT_EQ(args.Int(5), 0);
  EXPECT_EQ(args.At(1000000), 0);
  EXPECT_FALSE(args.Begins("123456"));
  EXPECT_TRUE(args.Begins("12345"));

  const CFrameArgs none(nullptr, 100);
  EXPECT_EQ(none.Int(0), 0);
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_EQ(none.Letter(), 0);
  double value = 7.0;
  EXPECT_TRUE(none.Double(0, &value));
  EXPECT_EQ(value, 0.0);
}

TEST(FrameArgs, SignedDecimals) {
  struct Case {
    const char* frame;
    double expected;
  } cases[] = {
      {">O00,+000.500<", 0.5},
      {">O00,-000.500<", -0.5},
      {">O00,+002.250<", 2.25},
      {">O00,-002.250<", -2.25},
      {">O00, 000.500<", 0.5},
      {">O00,+047.000<", 47.0},
      {">O00,-1<", -1.0},
      {">O00,<", 0.0},
      // The sign of a zero integer part is the character at the offset.
      {">O00, -00.500<", 0.5},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(Padded(c.frame).Args().SignedDecimal(5, 10), c.expected) << c.frame;
}

TEST(FrameArgs, DecimalFloatingPointNumbers) {
  struct Case {
    const char* frame;
    bool present;   // HasDecimal
    bool readable;  // Double's result
    double value;
  } cases[] = {
      {">LS 1550.5<", true, true, 1550.5},
      {">LS -2.5e3<", true, true, -2500.0},
      {">LS +.5<", true, true, 0.5},
      {">LS 5.<", true, true, 5.0},
      {">LS 1e<", true, true, 1.0},  // an exponent letter without digits ends the number
      {">LS 1e+<", true, true, 1.0},
      {">LS 2E-2<", true, true, 0.02},
      {">LS .<", false, true, 0.0},
      {">LS -<", false, true, 0.0},
      {">LS inf<", false, true, 0.0},
      {">LS 0x10<", true, true, 0.0},
      {">LS<", false, true, 0.0},
      {">LS 1e999<", true, false, -1.0},  // no double holds it: *out stays
      {">LS -1e999<", true, false, -1.0},
  };
  for (const Case& c : cases) {
    const Padded frame(c.frame);
    const CFrameArgs args = frame.Args();
    EXPECT_EQ(args.HasDecimal(3), c.present) << c.frame;
    double value = -1.0;
    EXPECT_EQ(args.Double(3, &value), c.readable) << c.frame;
    EXPECT_DOUBLE_EQ(value, c.value) << c.frame;
  }
}

}  // namespace
