// The decoders of the modules' replies and records: against bytes written
// out by hand, against what the interpreters really send, and against
// records cut short or run long (in exactly sized buffers, so that a read
// past the end shows under AddressSanitizer).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace vexa6::decoders;
using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;

// Builds a byte string from integers, so records can hold zero bytes and values above 127 without
// narrowing errors or an early end.
std::string B(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}
// Puts the most significant byte first, as the PDL records below have it: 1.0f is 0x3F800000 and
// gives 3F 80 00 00.
std::string BigFloat(float f) {
  const auto u = std::bit_cast<std::uint32_t>(f);
  return B({int(u >> 24), int(u >> 16 & 0xFF), int(u >> 8 & 0xFF), int(u & 0xFF)});
}
// Puts the least significant byte first, so 1.0f gives 00 00 80 3F. The fast power meter, the
// measurement packets and the calibration reply use this order; swapping the two helpers yields
// wrong values, not a decoding error.
std::string LittleFloat(float f) {
  const auto u = std::bit_cast<std::uint32_t>(f);
  return B({int(u & 0xFF), int(u >> 8 & 0xFF), int(u >> 16 & 0xFF), int(u >> 24)});
}

// Runs decode on every strict prefix of a good record and on the record
// with one byte more, each in a buffer of exactly its size: none may be OK.
void ExpectOnlyWhole(const std::string& good, const std::function<EDecodeStatus(Bytes)>& decode) {
  // The whole record has to decode first; otherwise a decoder that refuses everything would pass
  // the loop below.
  ASSERT_EQ(decode(good), EDecodeStatus::OK);
  for (std::size_t n = 0; n <= good.size() + 1; ++n) {
    if (n == good.size()) continue;
    // Length 0 still gets a one-byte allocation, so the pointer is usable while the view handed to
    // the decoder is empty.
    auto buf = std::make_unique<char[]>(n ? n : 1);
    // The smaller of the two lengths is copied, because on the last pass n is one more than the
    // record holds.
    std::memcpy(buf.get(), good.data(), std::min(n, good.size()));
    // The extra byte is the character 0, which is also the padding of the PDL records, so one
    // padding byte too many must be refused there too.
    if (n > good.size()) buf[n - 1] = '0';
    EXPECT_NE(decode(Bytes(buf.get(), n)), EDecodeStatus::OK) << n << " of " << good.size();
  }
}

// A field has exactly 11 characters: sign, three digits, point, three places, exponent sign and
// two exponent digits. Unused places are blanks at the right, and decimals counts the digits
// before them: "+020.45 -06" is 20.45e-6 with 2 decimals.
TEST(Decoders, ReadingFields) {
  struct Case {
    const char* field;
    EDecodeStatus status;
    double value;
    int decimals;
  } cases[] = {
      {"-017.456+00", EDecodeStatus::OK, -17.456, 3},
      {"-017.4  +00", EDecodeStatus::OK, -17.4, 1},
      {"-017.   +00", EDecodeStatus::OK, -17.0, 0},
      {"+020.45 -06", EDecodeStatus::OK, 20.45e-6, 2},
      {"+123.456+78", EDecodeStatus::OK, 123.456e78, 3},
      {"-017.4 6+00", EDecodeStatus::MALFORMED, 0, 0},  // a digit after a blank
      {" 017.456+00", EDecodeStatus::MALFORMED, 0, 0},
      {"-017,456+00", EDecodeStatus::MALFORMED, 0, 0},
      {"-017.456+0x", EDecodeStatus::MALFORMED, 0, 0},
      {"-017.456 00", EDecodeStatus::MALFORMED, 0, 0},
      {"-017.456+0", EDecodeStatus::SHORT_RECORD, 0, 0},
      {"-017.456+000", EDecodeStatus::LONG_RECORD, 0, 0},
  };
  for (const Case& c : cases) {
    SReadingField f;
    ASSERT_EQ(DecodeReadingField(c.field, &f), c.status) << c.field;
    if (c.status != EDecodeStatus::OK) continue;
    // The ratio is compared because the values run from about 1e-5 to 1e80, where one absolute
    // tolerance could not fit all. No accepted case has the value 0, so the division is defined.
    EXPECT_NEAR(f.value / c.value, 1.0, 1e-12) << c.field;
    EXPECT_EQ(f.decimals, c.decimals) << c.field;
    EXPECT_STREQ(f.text, c.field);
  }
}

// A packet is 15 bytes: four header bytes and an 11-character reading field. Bytes 2 and 3 hold
// the wavelength, high byte first.
TEST(Decoders, PowerPacketsWrittenByHand) {
  SPowerPacket p;
  ASSERT_EQ(DecodePowerPacket(B({0, 0, 0x03, 0x52}) + "+020.12 -06", &p), EDecodeStatus::OK);
  EXPECT_EQ(p.kind, EPowerPacketKind::READING);
  EXPECT_EQ(p.displayMode, 0);
  EXPECT_STREQ(p.unit, "W");
  // 0x03 and 0x52 make 3 * 256 + 82 = 850, in whole nanometres unless the caller passes another
  // unit.
  EXPECT_EQ(p.wavelengthNm, 850);
  EXPECT_NEAR(p.reading.value, 20.12e-6, 1e-15);

  // The four-channel meter's reference on channel 3, flagged.
  ASSERT_EQ(DecodePowerPacket(B({0xA1, 0x18, 0x06, 0x0E}) + "-017.456+00", &p), EDecodeStatus::OK);
  EXPECT_EQ(p.kind, EPowerPacketKind::REFERENCE);
  EXPECT_TRUE(p.flagged);
  // The channel sits above the three low bits of byte 1: 0x18 >> 3 is 3. The value 0x20, which
  // would be channel 4, is among the malformed packets below.
  EXPECT_EQ(p.channel, 3u);
  EXPECT_EQ(p.wavelengthNm, 1550);
  EXPECT_STREQ(p.unit, "dBm");

  // CPM: tenths of a nanometre, and the twelve-minute bit in byte 1.
  ASSERT_EQ(
      DecodePowerPacket(B({1, 4, 0x3C, 0x91}) + "-017.123+00", &p, PowerMeterWavelengthUnit(20)),
      EDecodeStatus::OK);
  // 0x3C91 is 15505, which the unit argument for module ID 20 turns into 1550.5; with the default
  // unit it would read as 15505 nm.
  EXPECT_DOUBLE_EQ(p.wavelengthNm, 1550.5);
  // Byte 1 is 4 here, and it must show up as a module flag without disturbing the channel, which
  // stays 0.
  EXPECT_EQ(p.moduleFlags, 4u);
  EXPECT_EQ(p.channel, 0u);

  // The 0x10 in byte 0 makes this a minimum reflection, and the unit becomes dB although the low
  // bit is the one set in the dBm packet above. 0x051E is 1310.
  ASSERT_EQ(DecodePowerPacket(B({0x11, 0, 0x05, 0x1E}) + "-053.500+00", &p), EDecodeStatus::OK);
  EXPECT_EQ(p.kind, EPowerPacketKind::MIN_REFLECTION);
  EXPECT_STREQ(p.unit, "dB");

  for (const std::string& bad :
       {B({4, 0, 3, 0x52}) + "-017.456+00",  // no such mode
        B({0, 1, 3, 0x52}) + "-017.456+00",  // byte 1 bit 0
        B({0, 0x20, 3, 0x52}) + "-017.456+00", B({0, 0, 3, 0x52}) + "-017.456+0X"})
    EXPECT_EQ(DecodePowerPacket(bad, &p), EDecodeStatus::MALFORMED) << bad;
  ExpectOnlyWhole(B({0, 0, 0x03, 0x52}) + "-017.456+00",
                  [&](Bytes b) { return DecodePowerPacket(b, &p); });

  std::vector<SPowerPacket> v;
  // Two packets need 30 bytes, so 29 leave the second one cut. An empty reply counts as short too,
  // not as a list of no packets.
  EXPECT_EQ(DecodePowerPackets(std::string(29, '0'), &v), EDecodeStatus::SHORT_RECORD);
  EXPECT_EQ(DecodePowerPackets("", &v), EDecodeStatus::SHORT_RECORD);
}

TEST(Decoders, PdlRecordsWrittenByHand) {
  // A DUT packet: count 2, not the last, five values, "<", 47 "0".
  std::string dut = B({0, 'K', '>', 0x00, 1, 0, 2}) + BigFloat(0.115f) + BigFloat(0.1125f) +
                    BigFloat(0.0025f) + BigFloat(-5.445f) + BigFloat(-27.585f) + "<" +
                    std::string(47, '0');
  // The record is 75 bytes: 7 of header, five floats of 4, the "<" and 47 padding characters. The
  // count of 2 comes from the header's last byte.
  SPdlResult r;
  ASSERT_EQ(DecodePdlResult(dut, &r), EDecodeStatus::OK);
  EXPECT_FALSE(r.cpl);
  EXPECT_FALSE(r.reference);
  EXPECT_FALSE(r.last);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.valueCount, 5u);
  EXPECT_FLOAT_EQ(r.values[PDL_DUT_SAMPLE], 0.115f);
  EXPECT_FLOAT_EQ(r.values[PDL_DUT_MEAN], 0.1125f);
  EXPECT_FLOAT_EQ(r.values[4], -27.585f);
  ExpectOnlyWhole(dut, [&](Bytes b) { return DecodePdlResult(b, &r); });
  std::string bad = dut;
  // The offset is 7 + 5 * 4 = 27, right after the last value. The length stays correct, so the
  // result is MALFORMED and not a length error.
  bad[27] = '0';  // no "<" after the values
  EXPECT_EQ(DecodePdlResult(bad, &r), EDecodeStatus::MALFORMED);
  bad = dut;
  bad[3] = 0x02;
  EXPECT_EQ(DecodePdlResult(bad, &r), EDecodeStatus::MALFORMED);

  // The reflection-mode packet is a reading packet padded with "0".
  const std::string reading = B({1, 0, 0x06, 0x0E}) + "-047.123+00" + std::string(60, '0');
  SPowerPacket p;
  // With 4 + 11 + 60 bytes this is 75 long as well, the same as a DUT record, so length alone does
  // not tell the two apart.
  ASSERT_EQ(DecodePdlReflectionPacket(reading, &p), EDecodeStatus::OK);
  EXPECT_EQ(p.wavelengthNm, 1550);
  EXPECT_DOUBLE_EQ(p.reading.value, -47.123);
  std::string padded = reading;
  // Offset 74 is the last padding byte, which shows that the padding is checked to its end.
  padded[74] = '1';
  EXPECT_EQ(DecodePdlReflectionPacket(padded, &p), EDecodeStatus::MALFORMED);

  // Again 4 header bytes and a reading field, but these bytes do not form a wavelength; the packet
  // has its own decoder and its own kind.
  ASSERT_EQ(DecodePdlOpticalPower(B({1, 0, 1, 0}) + "-010.100+00", &p), EDecodeStatus::OK);
  EXPECT_EQ(p.kind, EPowerPacketKind::OPTICAL_POWER);
  EXPECT_EQ(p.channel, 1u);
  EXPECT_EQ(DecodePdlOpticalPower(B({1, 0, 1, 7}) + "-010.100+00", &p), EDecodeStatus::MALFORMED);
}

// A record is 7 bytes: three packed header bytes and a float, low byte first.
TEST(Decoders, FastPowerMeterRecordsWrittenByHand) {
  SFpmRecord r;
  // 0x0B is unit 3 in the low three bits plus 0x08 for averaging. 0x61 is 3 digits in the top bits
  // (0x61 >> 5) and channel index 1, reported as channel 2. 0x4C is 0x40 for the high dynamic
  // range plus 0x0C, and 0x0C >> 2 is range 3.
  ASSERT_EQ(DecodeFpmRecord(B({0x0B, 0x61, 0x4C}) + LittleFloat(-17.25f), &r), EDecodeStatus::OK);
  EXPECT_FALSE(r.reference);
  EXPECT_EQ(r.unit, 3u);
  EXPECT_TRUE(r.averaging);
  EXPECT_EQ(r.digits, 3u);
  EXPECT_EQ(r.channel, 2u);
  EXPECT_TRUE(r.highDynamicRange);
  EXPECT_EQ(r.rangeNumber, 3u);
  EXPECT_FLOAT_EQ(r.value, -17.25f);

  // 0x21 is the reference bit 0x20 with unit 1, and 0x63 holds index 3, thus channel 4, the
  // highest one accepted.
  ASSERT_EQ(DecodeFpmRecord(B({0x21, 0x63, 0x0C}) + LittleFloat(5e-5f), &r), EDecodeStatus::OK);
  EXPECT_TRUE(r.reference);
  EXPECT_EQ(r.channel, 4u);
  EXPECT_FLOAT_EQ(r.value, 5e-5f);

  for (const std::string& bad : {B({0x13, 0x60, 0x0C, 0, 0, 0, 0}),   // bits 4-7 of byte 0
                                 B({0x05, 0x60, 0x0C, 0, 0, 0, 0}),   // unit 5
                                 B({0x03, 0x64, 0x0C, 0, 0, 0, 0}),   // channel 5
                                 B({0x03, 0x60, 0x0D, 0, 0, 0, 0}),   // bit 0 of the range byte
                                 B({0x21, 0x40, 0x0C, 0, 0, 0, 0})})  // reference without 0x60
    EXPECT_EQ(DecodeFpmRecord(bad, &r), EDecodeStatus::MALFORMED);

  // A last non-continuous emission of two channels, two readings each.
  const std::string block = B({2, 2, 0}) + B({0x83, 0x60, 0x0C}) + LittleFloat(-17.0f) +
                            LittleFloat(-17.5f) + B({0x81, 0x61, 0x0C}) + LittleFloat(2e-5f) +
                            LittleFloat(3e-5f);
  // The block is 25 bytes: a 3-byte emission header, then for each of two channels a 3-byte header
  // and two floats, 3 + 2 * (3 + 8). The readings per channel come low byte first, so 2, 0 means
  // 2.
  SFpmEmission e;
  ASSERT_EQ(DecodeFpmEmission(block, &e), EDecodeStatus::OK);
  EXPECT_FALSE(e.continuous);
  EXPECT_TRUE(e.last);
  EXPECT_EQ(e.readingsPerChannel, 2u);
  ASSERT_EQ(e.blocks.size(), 2u);
  EXPECT_EQ(e.blocks[1].channel, 2u);
  EXPECT_EQ(e.blocks[1].unit, 1u);
  ASSERT_EQ(e.blocks[0].values.size(), 2u);
  EXPECT_FLOAT_EQ(e.blocks[0].values[1], -17.5f);
  // Given two emissions in a row, the function must return the length of the first alone, 25, so a
  // saved run can be cut apart piece by piece.
  EXPECT_EQ(FpmNonContinuousSize(block + block), block.size());
  std::string swapped = block;
  // Offset 4 is the channel byte of the first block, after the 3-byte emission header and the
  // block's own first byte.
  swapped[4] = 0x61;  // channel 2 first
  EXPECT_EQ(DecodeFpmEmission(swapped, &e), EDecodeStatus::MALFORMED);
  EXPECT_EQ(DecodeFpmEmission(block.substr(0, block.size() - 1), &e), EDecodeStatus::SHORT_RECORD);
  EXPECT_EQ(DecodeFpmEmission(B({4}), &e), EDecodeStatus::MALFORMED);
  // The first byte is that of a continuous emission, and 2 bytes of its first 7-byte record are
  // present, so the record is cut short, not malformed.
  EXPECT_EQ(DecodeFpmEmission(B({1, 3, 0x60}), &e), EDecodeStatus::SHORT_RECORD);
  // 12 bytes end inside the first channel's block, which needs 3 + 11. The answer 0 means that no
  // whole emission is there; a caller that steps by this size has to stop on it or loop forever.
  EXPECT_EQ(FpmNonContinuousSize(block.substr(0, 12)), 0u);
}

TEST(Decoders, TextReplies) {
  SWaveReading w;
  // The text has 26 characters, and the 27th byte is the NUL that ends it. The NUL is optional, as
  // the next reply without one also decodes, but anything after it makes the record too long.
  ASSERT_EQ(DecodeWaveReading(std::string("1556.354 275.16 0x60000000", 27), &w),
            EDecodeStatus::OK);
  EXPECT_DOUBLE_EQ(w.wavelengthNm, 1556.354);
  EXPECT_DOUBLE_EQ(w.power, 275.16);
  EXPECT_EQ(w.status, 0x60000000u);
  ASSERT_EQ(DecodeWaveReading("1555.554 0.00 0x6000c000", &w), EDecodeStatus::OK);
  // Masked before comparing, because the status 0x6000c000 has further bits set.
  EXPECT_EQ(w.status & WAVE_BIT_EVENT14, WAVE_BIT_EVENT14);
  EXPECT_EQ(DecodeWaveReading(std::string("1556.354 275.16 0x60000000\0x", 28), &w),
            EDecodeStatus::LONG_RECORD);
  // The wavelength needs three decimals and the status its 0x prefix, hex digits only and no more
  // than 32 bits.
  for (const char* bad : {"1556.35 275.16 0x60000000", "1556.354 275.16 60000000",
                          "1556.354 275.16 0x6000000G", "1556.354 275.16 0x1600000000"})
    EXPECT_EQ(DecodeWaveReading(bad, &w), EDecodeStatus::MALFORMED) << bad;
  EXPECT_EQ(DecodeWaveReading("1556.354", &w), EDecodeStatus::SHORT_RECORD);

  std::string text;
  // The length byte 0x11 is 17: the 16 characters and the closing NUL, which is counted but not
  // returned in the text.
  ASSERT_EQ(DecodeLengthByteText(B({0x11}) + "0400 1100 25 740" + B({0}), &text),
            EDecodeStatus::OK);
  EXPECT_EQ(text, "0400 1100 25 740");
  EXPECT_EQ(DecodeLengthByteText(B({0x11}) + "0400 1100 25 74", &text),
            EDecodeStatus::SHORT_RECORD);

  // Here the length is four decimal digits and covers only what follows them, so "0004" goes with
  // exactly four characters.
  ASSERT_EQ(DecodeCountedText("0004abcd", &text), EDecodeStatus::OK);
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(DecodeCountedText("0004abc", &text), EDecodeStatus::SHORT_RECORD);
  EXPECT_EQ(DecodeCountedText("0004abcde", &text), EDecodeStatus::LONG_RECORD);
  EXPECT_EQ(DecodeCountedText("00x4abcd", &text), EDecodeStatus::MALFORMED);

  // These decoders share one signature, so a single table covers them. Each has its own idea of a
  // wrong length: a missing digit is SHORT_RECORD for the attenuation but MALFORMED for the TMS
  // position, and callers must not rely on one status for both.
  struct Number {
    std::function<EDecodeStatus(Bytes, double*)> decode;
    std::string text;
    EDecodeStatus status;
    double value;
  } numbers[] = {
      {DecodeFvaAttenuation, "-010.500", EDecodeStatus::OK, -10.5},
      {DecodeFvaAttenuation, "-10.500", EDecodeStatus::SHORT_RECORD, 0},
      {DecodeFvaAttenuation, "0010.500", EDecodeStatus::MALFORMED, 0},  // no sign
      {DecodeFvaAttenuation, "-01-.500", EDecodeStatus::MALFORMED, 0},
      {DecodeFvaWavelength, std::string("0650.0\0\0", 8), EDecodeStatus::OK, 650.0},
      {DecodeFvaWavelength, std::string("0650.0\1\0", 8), EDecodeStatus::MALFORMED, 0},
      {DecodeTmsPosition, "1550.123", EDecodeStatus::OK, 1550.123},
      {DecodeTmsPosition, "1550.12", EDecodeStatus::MALFORMED, 0},
      {DecodeSuppPosition, "-045.0", EDecodeStatus::OK, -45.0},
      {DecodeSuppPosition, "045.0", EDecodeStatus::SHORT_RECORD, 0},
      {DecodeSuppAText, "12.5", EDecodeStatus::OK, 12.5},
      {DecodeSuppAText, "1x.5", EDecodeStatus::MALFORMED, 0},
      {DecodeDecimalText, "+24.7", EDecodeStatus::OK, 24.7},
      {DecodeDecimalText, "1.5", EDecodeStatus::OK, 1.5},
      {DecodeDecimalText, "1e5", EDecodeStatus::MALFORMED, 0},
      {DecodeDecimalText, "-", EDecodeStatus::MALFORMED, 0},
      {DecodeDecimalText, "", EDecodeStatus::SHORT_RECORD, 0},
  };
  for (const Number& n : numbers) {
    double v = 0;
    ASSERT_EQ(n.decode(n.text, &v), n.status) << n.text;
    // The value is compared only after a success; nothing is promised here about what a refused
    // text leaves in it.
    if (n.status == EDecodeStatus::OK) {
      EXPECT_DOUBLE_EQ(v, n.value) << n.text;
    }
  }

  // Four fields separated by semicolons, the high limit being the last. A comma in place of one
  // separator keeps the length right and is still refused.
  SFvaSettings s;
  ASSERT_EQ(DecodeFvaSettings("1550.0;-000.380;-000.380;-065.000", &s), EDecodeStatus::OK);
  EXPECT_DOUBLE_EQ(s.wavelengthNm, 1550.0);
  EXPECT_DOUBLE_EQ(s.highLimitDb, -65.0);
  EXPECT_EQ(DecodeFvaSettings("1550.0;-000.380,-000.380;-065.000", &s), EDecodeStatus::MALFORMED);

  std::array<float, 6> cal{};
  const std::string calibration = "0024" + LittleFloat(700.0f) + LittleFloat(-0.0002f) +
                                  LittleFloat(-0.001f) + LittleFloat(193.42f) + LittleFloat(25.0f) +
                                  LittleFloat(5.36e-6f);
  // The count is text but the values are raw floats: "0024" is 6 * 4 bytes, and the whole reply
  // has 28.
  ASSERT_EQ(DecodeSuppCalibration(calibration, &cal), EDecodeStatus::OK);
  EXPECT_FLOAT_EQ(cal[3], 193.42f);
  ExpectOnlyWhole(calibration, [&](Bytes b) { return DecodeSuppCalibration(b, &cal); });
}

TEST(Decoders, BinaryBlocksWrittenByHand) {
  // A sweep of three samples: 48 bytes after the count.
  const std::string sweep = B({0, 48}) + ">S1007" +
                            B({0, 3, 0x32, 0x44, 0xBE, 0x9F, 0xFA, 0x44, 0xC4, 0x40, 0x0C}) +
                            std::string(24, 'x') + B({0xEB, 0x4C, 0xF9, 0x5C, 0x00, 0x01}) + "<";
  // The first two bytes count what follows them: 6 of ">S1007", 11 with the sample count and the
  // limits, 24 filler bytes, 6 of samples and the "<" make 48.
  SOsaSweep w;
  ASSERT_EQ(DecodeOsaSweep(sweep, &w), EDecodeStatus::OK);
  EXPECT_NEAR(w.startNm, 1524.9993, 1e-3);
  EXPECT_NEAR(w.stopNm, 1570.0015, 1e-3);
  // Samples are signed, high byte first: 0xEB4C is 60236, and minus 65536 gives -5300.
  EXPECT_EQ(w.samples, (std::vector<std::int16_t>{-5300, -1700, 1}));
  // The samples are spread evenly with the first at the start and the last at the stop, so index 1
  // of 3 lies in the middle. The divisor is therefore the sample count less one.
  EXPECT_NEAR(w.WavelengthNm(1), (1524.9993 + 1570.0015) / 2, 1e-3);
  ExpectOnlyWhole(sweep, [&](Bytes b) { return DecodeOsaSweep(b, &w); });
  std::string bad = sweep;
  // Offset 9 is the low byte of the sample count. The length in front still says 48, and the
  // decoder has to notice that the two disagree.
  bad[9] = 4;  // four samples announced, three present
  EXPECT_EQ(DecodeOsaSweep(bad, &w), EDecodeStatus::MALFORMED);

  // The scan setup of a fresh PMD analyser.
  const std::string scan =
      B({0x1C, 0x00, 0x00, 0x06, 0x0E, 0x00, 0x00, 0x2A, 0xF8, 0x00, 0x00, 0x29, 0x68, 0x00, 0x00,
         0x2C, 0x88, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x03, 0x0E, 0x00, 0x00, 0x05, 0x00, 0x02});
  SPmdSetup s;
  ASSERT_EQ(DecodePmdSetup(scan, &s), EDecodeStatus::OK);
  // 0x1C announces the 28 bytes after it. No byte of the record holds a 4, so the block number is
  // worked out by the decoder, not read.
  EXPECT_EQ(s.block, 4u);
  EXPECT_EQ(s.scan.wavelengthNm, 1550);
  // Numbers have their high byte first and differ in width: the centre takes four bytes,
  // 0x00002AF8 = 11000, while the wavelength and the point count take two, 0x0E00 = 3584.
  EXPECT_EQ(s.scan.center, 11000u);
  EXPECT_EQ(s.scan.scanStart, 10600u);
  EXPECT_EQ(s.scan.scanStop, 11400u);
  EXPECT_EQ(s.scan.range, 3);
  EXPECT_EQ(s.scan.pointCount, 3584);
  EXPECT_EQ(s.scan.dcGain, 5);
  ExpectOnlyWhole(scan, [&](Bytes b) { return DecodePmdSetup(b, &s); });
  // The announced length of 3 matches the bytes present, so the refusal comes from there being no
  // such block.
  EXPECT_EQ(DecodePmdSetup(B({3, 0, 0, 0}), &s), EDecodeStatus::MALFORMED);

  std::vector<std::uint16_t> samples;
  ASSERT_EQ(DecodePmdSamples(B({0x4A, 0x3D, 0x00, 0x01}), &samples), EDecodeStatus::OK);
  // Unlike the spectrum analyser's samples these are unsigned: 0x4A3D is 19005, and a value of
  // 0x8000 or more stays positive.
  EXPECT_EQ(samples, (std::vector<std::uint16_t>{19005, 1}));
  EXPECT_EQ(DecodePmdSamples(B({0x4A, 0x3D, 0x00}), &samples), EDecodeStatus::SHORT_RECORD);
  std::uint32_t count = 0;
  ASSERT_EQ(DecodePmdCount(B({0, 0, 0x0E, 0}), &count), EDecodeStatus::OK);
  EXPECT_EQ(count, 3584u);

  // A measurement packet of two samples.
  const std::string mwm = B({0, 20}) + LittleFloat(0.00999f) + LittleFloat(0.0035f) +
                          B({0, 0x41, 0, 0x04}) + LittleFloat(2e-6f) + LittleFloat(0.002f);
  SMwmPacket m;
  ASSERT_EQ(DecodeMwmPacket(mwm, &m), EDecodeStatus::OK);
  EXPECT_FLOAT_EQ(m.firstValue, 0.00999f);
  // The status bytes are 0, 0x41, 0 and 0x04: two bits in the second byte and one in the fourth.
  // Comparing the whole word also shows that no other bit is set.
  EXPECT_EQ(m.status, MWM_BIT_LAST | MWM_BIT_EVENT14 | MWM_BIT_N);
  EXPECT_EQ(m.samples.size(), 2u);
  ExpectOnlyWhole(mwm, [&](Bytes b) { return DecodeMwmPacket(b, &m); });
  // Two floats and the status take 12 bytes, so 13 leave one byte over, which is no whole sample.
  // All announced bytes are present, hence MALFORMED and not SHORT_RECORD.
  EXPECT_EQ(DecodeMwmPacket(B({0, 13}) + std::string(13, '\0'), &m), EDecodeStatus::MALFORMED);
}

// What the interpreters really send, decoded.
class DecodersOnInterpreters : public ::testing::Test {
 protected:
  static constexpr unsigned PM1 = 3, PM4 = 4, CPM = 5, ORL = 6, PDL = 7, FPM1 = 8, FPM2 = 9,
                            OSA = 10, MWM = 11, PMD = 12, WAVE = 13, FVA = 14, TMS = 15, SUPP = 16,
                            POLAR = 17;
  // The order of these members matters: they are built from the top and destroyed from the bottom,
  // so the registry and the driver are in place for as long as the simulator settings exist.
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>();
  SimulatorSettings sim;
  CMessageWindow window;  // RegisterApp makes the BC buffer

  void SetUp() override {
    // Set before the modules are added, so the interpreters see only time that a test moves on
    // with Advance; emissions then do not depend on how fast the machine runs.
    SetClock(clock);
    ASSERT_TRUE(window.IsValid());
    const std::pair<unsigned, std::uint32_t> layout[] = {
        {PM1, 1},    {PM4, 5},    {CPM, 20},  {ORL, 66},   {PDL, 286},
        {FPM1, 358}, {FPM2, 362}, {OSA, 323}, {MWM, 351},  {PMD, 285},
        {WAVE, 322}, {FVA, 56},   {TMS, 355}, {SUPP, 352}, {POLAR, 287}};
    for (const auto& [slot, id] : layout) {
      // The slot is filled before the window is registered for it, and the registration is what
      // gives the slot the BC buffer that Emit reads.
      sim.Add(slot, id);
      sim.RegisterApp(slot, window.GetHandle());
    }
  }
  void TearDown() override {
    sim.DisableInterSrv(PM1);
    // Takes the test clock back out, or it would stay set for tests that run after this one.
    SetClock(nullptr);
  }

  // Collects everything in the slot's output FIFO, over as many reads as it takes. A failed read
  // ends the loop just like an empty one, so an error shows up as a short or empty reply in the
  // decoder's status.
  std::string Output(unsigned slot) {
    std::string out;
    std::vector<char> buf(65536);
    for (;;) {
      // Holds the room on the way in and the bytes read on the way out, so it has to be set again
      // for each pass.
      unsigned n = static_cast<unsigned>(buf.size() - 1);
      if (!sim.ReadBytesFromModule(slot, buf.data(), &n, 0) || n == 0) break;
      out.append(buf.data(), n);
    }
    return out;
  }
  std::string Query(unsigned slot, const std::string& frame) {
    // Drops what an earlier command left behind; otherwise its bytes would come before this reply
    // and the decoder would see a record too long.
    sim.CleanFifo(slot);
    sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, 0, 0);
    return Output(slot);
  }
  // One due emission of the slot's interpreter (the slot must be current),
  // from the BC buffer or the output FIFO.
  std::string Emit(unsigned slot, std::uint32_t afterMs) {
    clock->Advance(afterMs);
    // Cleared after the clock has moved and before the interpreter is asked, so the buffer can
    // hold only what this one pass emits.
    sim.CleanBC(slot);
    const unsigned n = sim.CurrentParser()->IsInterRequested();
    std::vector<char> buf(65536);
    const unsigned short got = sim.ReadBC(slot, 65535, buf.data());
    const std::string bc(buf.data(), got);
    (void)n;  // some interpreters announce nothing for what they put into the output FIFO
    // An empty BC buffer sends the search on to the output FIFO. That FIFO is not cleaned here;
    // the tests empty it through the Query before, which also makes the slot the current one.
    return bc.empty() ? Output(slot) : bc;
  }
};

TEST_F(DecodersOnInterpreters, PowerMeterFamily) {
  std::vector<SPowerPacket> v;
  // One query returns the four channels as four packets in a row, 60 bytes, in channel order from
  // 0.
  ASSERT_EQ(DecodePowerPackets(Query(PM4, ">?4<"), &v), EDecodeStatus::OK);
  ASSERT_EQ(v.size(), 4u);
  for (unsigned k = 0; k < 4; ++k) {
    EXPECT_EQ(v[k].channel, k);
    EXPECT_STREQ(v[k].unit, "W");
    EXPECT_NEAR(v[k].reading.value, 20.5e-6, 0.5e-6);
    EXPECT_EQ(v[k].wavelengthNm, 850);
  }

  Query(PM1, ">D0<");
  Query(PM1, ">F0<");
  ASSERT_EQ(DecodePowerPackets(Emit(PM1, 1000), &v), EDecodeStatus::OK);
  // The emission carries the reading and, behind it, the reference packet. The reading wanders, so
  // it gets a tolerance, while the reference is a fixed value compared exactly.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].kind, EPowerPacketKind::READING);
  EXPECT_STREQ(v[0].unit, "dBm");
  EXPECT_NEAR(v[0].reading.value, -17.5, 0.5);
  EXPECT_EQ(v[1].kind, EPowerPacketKind::REFERENCE);
  EXPECT_DOUBLE_EQ(v[1].reading.value, -17.456);

  SPowerPacket p;
  // Without the unit for ID 20 the wavelength would come out ten times too large, as this module
  // sends tenths.
  ASSERT_EQ(DecodePowerPacket(Query(CPM, ">?0<"), &p, PowerMeterWavelengthUnit(20)),
            EDecodeStatus::OK);
  EXPECT_DOUBLE_EQ(p.wavelengthNm, 850.0);

  Query(ORL, ">O0,,-000,500<");
  ASSERT_EQ(DecodePowerPackets(Emit(ORL, 2000), &v), EDecodeStatus::OK);
  // at() is used because the number of packets has not been checked: an empty list then fails the
  // test by an exception instead of undefined behaviour.
  EXPECT_EQ(v.at(0).kind, EPowerPacketKind::MIN_REFLECTION);
  EXPECT_DOUBLE_EQ(v.at(0).reading.value, -53.5);
  EXPECT_EQ(v.at(0).wavelengthNm, 1310);
}

TEST_F(DecodersOnInterpreters, PdlMeter) {
  const std::string two = Query(PDL, ">?2<");
  ASSERT_EQ(two.size(), 30u);
  SPowerPacket p;
  // The reply is two 15-byte packets, and the decoder accepts exactly one, so the first is cut out
  // before decoding.
  ASSERT_EQ(DecodePdlOpticalPower(Bytes(two).substr(0, 15), &p), EDecodeStatus::OK);
  EXPECT_EQ(p.channel, 1u);
  EXPECT_DOUBLE_EQ(p.reading.value, -10.1);

  Query(PDL, ">Z1<");
  SPdlResult r;
  ASSERT_EQ(DecodePdlResult(Emit(PDL, 5000), &r), EDecodeStatus::OK);
  EXPECT_TRUE(r.cpl);
  EXPECT_TRUE(r.reference);
  EXPECT_TRUE(r.last);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.values[PDL_CPL_MEAN1], 0.0f);
  EXPECT_NEAR(r.values[12], -22.152, 0.0015);

  Query(PDL, ">M,,,3<");
  Query(PDL, ">*0<");
  ASSERT_EQ(DecodePdlResult(Emit(PDL, 5000), &r), EDecodeStatus::OK);
  EXPECT_FALSE(r.cpl);
  EXPECT_FALSE(r.last);
  // On the run's first emission only one sample has been taken, so its mean is the sample itself.
  EXPECT_EQ(r.values[PDL_DUT_MEAN], r.values[PDL_DUT_SAMPLE]);

  // The running measurement is stopped before the mode is changed and started again, so the next
  // emission is the reflection packet and not one more DUT record.
  Query(PDL, ">!<");
  Query(PDL, ">m1<");
  Query(PDL, ">*<");
  ASSERT_EQ(DecodePdlReflectionPacket(Emit(PDL, 200), &p), EDecodeStatus::OK);
  EXPECT_EQ(p.kind, EPowerPacketKind::READING);
  EXPECT_NEAR(p.reading.value, -47.5, 0.5);
  Query(PDL, ">!<");
}

TEST_F(DecodersOnInterpreters, FastPowerMeterStreams) {
  Query(FPM2, ">F1<");
  Query(FPM2, ">*1<");
  SFpmEmission e;
  ASSERT_EQ(DecodeFpmEmission(Emit(FPM2, 250), &e), EDecodeStatus::OK);
  ASSERT_TRUE(e.continuous);
  ASSERT_EQ(e.records.size(), 5u);  // two blocks of two channels, then the reference
  // The channels alternate within the stream: indexes 0 and 1 are channels 1 and 2 of the first
  // block, 2 and 3 those of the second.
  EXPECT_EQ(e.records[1].channel, 2u);
  EXPECT_EQ(e.records[0].unit, 3u);
  EXPECT_NEAR(e.records[0].value, -17.0, 0.5);
  EXPECT_TRUE(e.records[4].reference);
  EXPECT_FLOAT_EQ(e.records[4].value, 5e-5f);
  Query(FPM2, ">!<");

  // A whole non-continuous acquisition, saved as one run of bytes.
  Query(FPM1, ">*2<");
  std::string saved;
  // Polled by hand, the interpreter goes on past the end: stop at the last.
  for (int i = 0; i < 40; ++i) {
    const std::string one = Emit(FPM1, 250);
    // Appended before the check below, so the emission marked as last is part of the saved run.
    saved += one;
    if (DecodeFpmEmission(one, &e) != EDecodeStatus::OK || e.last) break;
  }
  // A view into saved, shortened from the front as emissions are decoded; saved must not change
  // while it is in use.
  Bytes rest = saved;
  unsigned emissions = 0, readings = 0;
  bool last = false;
  while (!rest.empty()) {
    const std::size_t size = FpmNonContinuousSize(rest);
    // A size of 0 would never shorten the rest, so this assertion also keeps the loop from running
    // forever.
    ASSERT_NE(size, 0u);
    ASSERT_EQ(DecodeFpmEmission(rest.substr(0, size), &e), EDecodeStatus::OK);
    // Nothing may follow the emission marked as last; the check comes before last is updated for
    // the current one.
    ASSERT_FALSE(last);
    last = e.last;
    readings += e.readingsPerChannel;
    ++emissions;
    rest.remove_prefix(size);
  }
  // A run that was cut off between two emissions would pass the whole loop, and only the missing
  // last mark gives it away.
  EXPECT_TRUE(last);
  EXPECT_EQ(emissions, 17u);
  // The total does not divide evenly by 17, so the emissions differ in size and the readings have
  // to be summed from each header.
  EXPECT_EQ(readings, 4096u);
}

TEST_F(DecodersOnInterpreters, SpectrumAnalyserAndMultiWavelengthMeter) {
  Query(OSA, ">*1<");
  SOsaSweep w;
  sim.CurrentParser()->IsInterRequested();  // the pass that begins the sweep's time
  const std::string sweep = Emit(OSA, CParserOSA::SWEEP_WAIT_MS);
  ASSERT_EQ(DecodeOsaSweep(sweep, &w), EDecodeStatus::OK);
  ASSERT_EQ(w.samples.size(), 6748u);
  EXPECT_NEAR(w.samples[2729], -1700, 57);
  // 6748 samples end at index 6747, which must fall on the stop wavelength.
  EXPECT_NEAR(w.WavelengthNm(6747), 1570.0015, 1e-3);
  ExpectOnlyWhole(sweep, [&](Bytes b) { return DecodeOsaSweep(b, &w); });

  SMwmPacket m;
  ASSERT_EQ(DecodeMwmPacket(Query(MWM, ">?<"), &m), EDecodeStatus::OK);
  // The payload is 12 + 8193 * 4 = 32784 bytes, above 32767, so the two-byte length must be read
  // as unsigned.
  ASSERT_EQ(m.samples.size(), 8193u);
  EXPECT_FLOAT_EQ(m.samples[2104], 0.002f);
  EXPECT_NEAR(m.secondValue, 0.0035, 2e-5);
  SMwmInfo info;
  ASSERT_EQ(DecodeMwmInfo(Query(MWM, ">i<"), &info), EDecodeStatus::OK);
  EXPECT_EQ(info.sampleCount, 8193u);
  EXPECT_FLOAT_EQ(info.walkLow, 1e-7f);
  EXPECT_EQ(info.tail, 3u);
  std::string text;
  ASSERT_EQ(DecodeMwmText(Query(MWM, ">t<"), &text), EDecodeStatus::OK);
  EXPECT_EQ(text, "OK---------");
}

TEST_F(DecodersOnInterpreters, PmdAnalyser) {
  SPmdSetup s;
  ASSERT_EQ(DecodePmdSetup(Query(PMD, ">i0<"), &s), EDecodeStatus::OK);
  EXPECT_EQ(s.block, 0u);
  EXPECT_EQ(s.wavelengthsNm[1], 1310);
  ASSERT_EQ(DecodePmdSetup(Query(PMD, ">i1<"), &s), EDecodeStatus::OK);
  EXPECT_EQ(s.centers[0], 11000u);
  ASSERT_EQ(DecodePmdSetup(Query(PMD, ">i6<"), &s), EDecodeStatus::OK);
  EXPECT_EQ(s.maxCenter, 25000);
  ASSERT_EQ(DecodePmdSetup(Query(PMD, ">i7<"), &s), EDecodeStatus::OK);
  EXPECT_EQ(s.rangeCount, 8);
  EXPECT_EQ(s.upperSpan[9], 16000);
  std::uint16_t word = 0;
  ASSERT_EQ(DecodePmdWord(Query(PMD, ">CS1<"), &word), EDecodeStatus::OK);
  EXPECT_EQ(word, 3584);

  // A filtered scan in range 1: 143 samples a packet, the peak at the center.
  Query(PMD, ">*<");
  std::vector<std::uint16_t> all, packet;
  for (int i = 0; i < 40; ++i) {
    // Packets of 143 give 3575 samples after 25 of them, and a 26th brings the last 9. The
    // remaining passes send nothing: an empty reply must decode as OK and leave the packet empty,
    // or samples would be added twice.
    ASSERT_EQ(DecodePmdSamples(Emit(PMD, 80), &packet), EDecodeStatus::OK);
    all.insert(all.end(), packet.begin(), packet.end());
  }
  ASSERT_EQ(all.size(), 3584u);
  // Index 1792 is half of the 3584 points, the middle of the scan.
  EXPECT_EQ(all[1792], 19005);
}

TEST_F(DecodersOnInterpreters, TextFamilies) {
  SWaveReading w;
  ASSERT_EQ(DecodeWaveReading(Query(WAVE, ">?<"), &w), EDecodeStatus::OK);
  EXPECT_NEAR(w.wavelengthNm, 1556.354, 0.014);
  std::string text;
  ASSERT_EQ(DecodeLengthByteText(Query(WAVE, ">v<"), &text), EDecodeStatus::OK);
  EXPECT_EQ(text.size(), 40u);

  double v = 0;
  ASSERT_EQ(DecodeFvaAttenuation(Query(FVA, ">?<"), &v), EDecodeStatus::OK);
  EXPECT_DOUBLE_EQ(v, -0.38);
  ASSERT_EQ(DecodeFvaWavelength(Query(FVA, ">li<"), &v), EDecodeStatus::OK);
  EXPECT_DOUBLE_EQ(v, 650.0);
  SFvaSettings s;
  // The command takes a decimal comma while the reply uses a point. Setting the wavelength returns
  // all four settings, and the attenuation must still be the -0.38 read before.
  ASSERT_EQ(DecodeFvaSettings(Query(FVA, ">L1550,000<"), &s), EDecodeStatus::OK);
  EXPECT_DOUBLE_EQ(s.wavelengthNm, 1550.0);
  EXPECT_DOUBLE_EQ(s.attenuationDb, -0.38);

  Query(TMS, ">LS,1550.1234<");
  ASSERT_EQ(DecodeTmsPosition(Query(TMS, ">L?<"), &v), EDecodeStatus::OK);
  // Four decimals are sent, but the position text has room for three, so 1550.1234 reads back as
  // 1550.123.
  EXPECT_DOUBLE_EQ(v, 1550.123);

  ASSERT_EQ(DecodeSuppPosition(Query(SUPP, ">d1?<"), &v), EDecodeStatus::OK);
  EXPECT_EQ(v, 0.0);
  std::array<float, 6> cal{};
  ASSERT_EQ(DecodeSuppCalibration(Query(SUPP, ">i04<"), &cal), EDecodeStatus::OK);
  EXPECT_FLOAT_EQ(cal[0], 700.0f);

  // Every identity text counts itself right, the completed ones included.
  for (const auto& [slot, frame] : std::vector<std::pair<unsigned, std::string>>{{POLAR, ">i1<"},
                                                                                 {POLAR, ">i2<"},
                                                                                 {POLAR, ">i3<"},
                                                                                 {TMS, ">i1<"},
                                                                                 {SUPP, ">i01<"},
                                                                                 {ORL, ">i1<"},
                                                                                 {PDL, ">i3<"},
                                                                                 {PM1, ">i1<"},
                                                                                 {CPM, ">i3<"},
                                                                                 {OSA, ">i3<"},
                                                                                 {FPM1, ">i0<"}})
    EXPECT_EQ(DecodeCountedText(Query(slot, frame), &text), EDecodeStatus::OK) << slot << frame;
}

}  // namespace
