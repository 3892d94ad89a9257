// Decoders of the modules' replies and streamed records: they turn the bytes
// a module sends into typed values. Every decoder takes the bytes as a view
// (a std::string_view holds any byte values; build one from a pointer and a
// length), reads nothing outside it, never throws, and says by its result
// whether the record was whole: a short or long record or one whose fixed
// bytes are wrong leaves a status other than OK, and the output is then
// unspecified (it may be partly filled).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexa6/export.h"

namespace vexa6::decoders {

/// The bytes of one record, as they came from the module.
using Bytes = std::string_view;

/// How a record decoded.
enum class EDecodeStatus {
  OK,            ///< a whole, well-formed record
  SHORT_RECORD,  ///< fewer bytes than the record needs
  LONG_RECORD,   ///< bytes left over after the record
  MALFORMED,     ///< the right size, but a fixed byte or a field is wrong
};

/// "ok", "short record", "long record" or "malformed record".
VEXA6_API const char* StatusText(EDecodeStatus status);

// ---- Texts shared by several families ----

/// A decimal number that fills the whole text: an optional sign, digits, an
/// optional point and digits ("+045.0", "-000.380", "1550.123", "1.5").
/// Leading blanks are allowed, as the modules pad with them.
VEXA6_API EDecodeStatus DecodeDecimalText(Bytes text, double* value);

/// An identity text that begins with four decimal digits counting the
/// characters after them ("0063..."); body receives those characters. Fewer
/// or more characters than announced give SHORT_RECORD or LONG_RECORD.
VEXA6_API EDecodeStatus DecodeCountedText(Bytes text, std::string* body);

// ---- Power meters (PM1, PM4, CPM), return-loss meter, PDL meter ----

/// Bytes of a reading, reference or minimum-reflection packet.
inline constexpr unsigned POWER_PACKET_SIZE = 15;
/// Bytes of each packet the PDL meter streams (results and reflection mode).
inline constexpr unsigned PDL_PACKET_SIZE = 75;

/// An 11-character reading field such as "-017.456+00" or "+020.45 -06".
struct SReadingField {
  char text[12] = {};  ///< the field as sent, with a terminator added
  double value = 0;    ///< mantissa × 10^exponent
  int decimals = 0;    ///< decimal places shown (the module blanks the others)
};

/// Decodes a reading field. Hidden decimal places are trailing blanks; a
/// digit after a blank, or any other character out of place, is MALFORMED.
VEXA6_API EDecodeStatus DecodeReadingField(Bytes field, SReadingField* out);

/// What a 15-byte packet of the power-meter family carries.
enum class EPowerPacketKind {
  READING,         ///< byte 0 is the display mode
  REFERENCE,       ///< byte 0 is "!": the reference just taken
  MIN_REFLECTION,  ///< byte 0 is 0x11: the minimum reflection after an offset
  OPTICAL_POWER,   ///< the PDL meter's answer to "?" (DecodePdlOpticalPower)
};

/// How bytes 2 and 3 carry the wavelength: nanometres, or tenths of one
/// (the CPM power meters, EModuleFamily::CPM_POWER_METER).
enum class EWavelengthUnit { NANOMETRES, TENTHS_OF_NANOMETRE };

/// The wavelength unit of a power-meter family module ID: tenths for a
/// module of the CPM power meters' family (vexa6/families.h).
VEXA6_API EWavelengthUnit PowerMeterWavelengthUnit(std::uint32_t moduleId);

/// One decoded 15-byte packet.
struct SPowerPacket {
  EPowerPacketKind kind = EPowerPacketKind::READING;
  bool flagged = false;  ///< bit 7 of byte 0
  int displayMode = -1;  ///< 0 W, 1 dBm, 2 relative, 3 test reading; -1 for other kinds
  unsigned channel =
      0;  ///< the four-channel meter's channel (byte 1 bits 3-4); the PDL channel byte
  unsigned moduleFlags = 0;  ///< bits 0-2 of byte 1: 4 once a CPM meter has run twelve minutes
  double wavelengthNm = 0;   ///< 0 for OPTICAL_POWER, which carries none
  SReadingField reading;
  const char* unit = "";  ///< "W", "dBm", "dB", or "" for the test reading
};

/// A reading, reference or minimum-reflection packet (15 bytes).
VEXA6_API EDecodeStatus DecodePowerPacket(Bytes bytes, SPowerPacket* out,
                                          EWavelengthUnit unit = EWavelengthUnit::NANOMETRES);

/// Consecutive 15-byte packets, as one emission or the four channels of
/// "?" with channel 4 bring them. A size that is not a multiple of 15 is
/// SHORT_RECORD; no packets at all is SHORT_RECORD too.
VEXA6_API EDecodeStatus DecodePowerPackets(Bytes bytes, std::vector<SPowerPacket>* out,
                                           EWavelengthUnit unit = EWavelengthUnit::NANOMETRES);

/// The PDL meter's answer to "?": 15 bytes, byte 2 the channel asked for.
VEXA6_API EDecodeStatus DecodePdlOpticalPower(Bytes bytes, SPowerPacket* out);

/// A reflection-mode packet of the PDL meter: a reading or minimum-
/// reflection packet padded with 60 "0" characters to 75 bytes.
VEXA6_API EDecodeStatus DecodePdlReflectionPacket(Bytes bytes, SPowerPacket* out);

/// Indices into SPdlResult::values.
enum EPdlValue : unsigned {
  PDL_DUT_SAMPLE = 0,     ///< the DUT packet's averaged sample
  PDL_DUT_MEAN = 1,       ///< its running mean
  PDL_DUT_DEVIATION = 2,  ///< its running mean deviation
  PDL_CPL_SAMPLE1 = 1,    ///< the CPL packet's first averaged sample
  PDL_CPL_MEAN1 = 2,
  PDL_CPL_DEVIATION1 = 3,
  PDL_CPL_SAMPLE2 = 6,  ///< its second averaged sample
  PDL_CPL_MEAN2 = 7,
  PDL_CPL_DEVIATION2 = 8,
};

/// A PDL-mode result packet (DUT or CPL), 75 bytes.
struct SPdlResult {
  bool cpl = false;                ///< a CPL packet (byte 3 bit 0), else DUT
  bool reference = false;          ///< a reference acquisition (byte 3 bit 4)
  bool last = false;               ///< the acquisition's last packet (byte 4 is 0)
  unsigned count = 0;              ///< the packet's number in its acquisition
  unsigned valueCount = 0;         ///< 5 for DUT, 13 for CPL
  std::array<float, 13> values{};  ///< in the order sent; see EPdlValue
};

/// A DUT or CPL packet.
VEXA6_API EDecodeStatus DecodePdlResult(Bytes bytes, SPdlResult* out);

// ---- Fast power meters ----

/// Bytes of a power or reference record.
inline constexpr unsigned FPM_RECORD_SIZE = 7;

/// The unit of a fast power meter's values: "W" (1), "dBm" (3), "dB" (4,
/// relative to the channel's reference) or "" (0 and 2, the plain value).
VEXA6_API const char* FpmUnitName(unsigned unit);

/// A power record, or a reference record (whose value is in watts).
struct SFpmRecord {
  bool reference = false;
  unsigned channel = 0;  ///< 1-based
  unsigned unit = 0;     ///< the channel's unit (0 for a reference: watts)
  bool averaging = false;
  unsigned digits = 0;  ///< significant digits (power records only)
  bool highDynamicRange = false;
  unsigned rangeNumber = 0;
  float value = 0;
};

/// A channel block of a non-continuous acquisition.
struct SFpmChannelBlock {
  unsigned channel = 0;  ///< 1-based
  unsigned unit = 0;
  bool last = false;  ///< the acquisition's last block
  bool highDynamicRange = false;
  unsigned rangeNumber = 0;
  std::vector<float> values;
};

/// One emission: continuous (mode 1: records) or non-continuous (blocks).
struct SFpmEmission {
  unsigned mode = 0;
  bool continuous = false;
  std::vector<SFpmRecord> records;       ///< continuous: per block, channel 1 first
  unsigned readingsPerChannel = 0;       ///< non-continuous: n of each block
  std::vector<SFpmChannelBlock> blocks;  ///< non-continuous: channel 1 first
  bool last = false;                     ///< non-continuous: the last emission
};

/// One 7-byte record.
VEXA6_API EDecodeStatus DecodeFpmRecord(Bytes bytes, SFpmRecord* out);

/// One emission as a WM_MOD_DATA_READY announced it.
VEXA6_API EDecodeStatus DecodeFpmEmission(Bytes bytes, SFpmEmission* out);

/// The size of the non-continuous emission at the start of bytes, found from
/// its count and its channel blocks (1 to 4), or 0 when bytes does not start
/// with a whole one. Splits a saved acquisition into its emissions.
VEXA6_API std::size_t FpmNonContinuousSize(Bytes bytes);

// ---- Wavelength meter ----

/// Status word bits of a wavelength meter reading.
inline constexpr std::uint32_t WAVE_BIT_N = 0x100;  ///< after command N
inline constexpr std::uint32_t WAVE_BIT_C = 0x400;  ///< after command C
inline constexpr std::uint32_t WAVE_BIT_EVENT14 = 0x4000;
inline constexpr std::uint32_t WAVE_BIT_EVENT15 = 0x8000;

/// A reading "1556.354 275.16 0x60000000".
struct SWaveReading {
  double wavelengthNm = 0;
  double power = 0;  ///< as the module shows it, two decimals
  std::uint32_t status = 0;
};

/// A reading text, with or without its terminating zero byte.
VEXA6_API EDecodeStatus DecodeWaveReading(Bytes bytes, SWaveReading* out);

/// The wavelength meter's other text replies ("i", "t", "v"): a length byte
/// that counts the text and its zero byte, the text, the zero byte.
VEXA6_API EDecodeStatus DecodeLengthByteText(Bytes bytes, std::string* text);

// ---- Spectrum analyser ----

/// A sweep block.
struct SOsaSweep {
  float startNm = 0;
  float stopNm = 0;
  unsigned kind = 0;                  ///< byte 10 (0x32)
  std::vector<std::int16_t> samples;  ///< level in hundredths of dBm, start first
  /// The wavelength of sample i, spread evenly from start to stop.
  double WavelengthNm(std::size_t i) const {
    return samples.size() < 2 ? startNm
                              : startNm + (static_cast<double>(stopNm) - startNm) *
                                              static_cast<double>(i) / (samples.size() - 1);
  }
};

/// A whole sweep block, its 2-byte count included.
VEXA6_API EDecodeStatus DecodeOsaSweep(Bytes bytes, SOsaSweep* out);

// ---- Multi-wavelength meter ----

inline constexpr std::uint32_t MWM_BIT_N = 0x100;         ///< after command N
inline constexpr std::uint32_t MWM_BIT_EVENT14 = 0x4000;  ///< a dropout may go with it
inline constexpr std::uint32_t MWM_BIT_LAST = 0x4000000;  ///< the last packet of a stream

/// A measurement packet.
struct SMwmPacket {
  float firstValue = 0;  ///< 0.0 in a dropout packet
  float secondValue = 0;
  std::uint32_t status = 0;
  std::vector<float> samples;
};

/// A measurement packet, its 2-byte length included.
VEXA6_API EDecodeStatus DecodeMwmPacket(Bytes bytes, SMwmPacket* out);

/// The "i" reply.
struct SMwmInfo {
  std::uint32_t sampleCount = 0;
  std::array<float, 3> parameters{};  ///< the three figures after the count
  float walkLow = 0;                  ///< lower bound of the header values' walks
  float walkHigh = 0;                 ///< upper bound
  std::uint32_t tail = 0;
};

/// The 30-byte "i" reply.
VEXA6_API EDecodeStatus DecodeMwmInfo(Bytes bytes, SMwmInfo* out);

/// The "t" and "v" replies: a 2-byte length counting the text, the text,
/// a zero byte.
VEXA6_API EDecodeStatus DecodeMwmText(Bytes bytes, std::string* text);

// ---- PMD analyser ----

/// A 16-bit reply (DC or AC reading, point count, number of wavelengths),
/// most significant byte first.
VEXA6_API EDecodeStatus DecodePmdWord(Bytes bytes, std::uint16_t* value);

/// The 4-byte reply of the raw acquisition start (its point count).
VEXA6_API EDecodeStatus DecodePmdCount(Bytes bytes, std::uint32_t* value);

/// Measurement packets: 16-bit samples, most significant byte first, in scan
/// order. An odd number of bytes is SHORT_RECORD.
VEXA6_API EDecodeStatus DecodePmdSamples(Bytes bytes, std::vector<std::uint16_t>* samples);

/// Setup block 4, the scan setup.
struct SPmdScanSetup {
  std::uint16_t wavelengthIndex = 0;
  std::uint16_t wavelengthNm = 0;
  std::uint32_t center = 0;  ///< motor position units
  std::uint32_t scanStart = 0;
  std::uint32_t scanStop = 0;
  std::uint32_t fixed1 = 0;  ///< bytes 17-20 (200)
  std::uint16_t range = 0;
  std::uint16_t pointCount = 0;
  std::uint16_t dcGain = 0;
  std::uint16_t fixed2 = 0;  ///< bytes 27-28 (2)
};

/// One setup block ("i" with 0, 1, 4, 6 or 7); which one is told by its
/// first byte, and only the members of that block are set.
struct SPmdSetup {
  unsigned block = 0;                            ///< 0, 1, 4, 6 or 7
  std::array<std::uint16_t, 8> wavelengthsNm{};  ///< block 0
  std::array<std::uint32_t, 8> centers{};        ///< block 1
  SPmdScanSetup scan;                            ///< block 4
  std::uint16_t maxCenter = 0;                   ///< block 6
  std::uint16_t rangeCount = 0;                  ///< block 7
  std::array<std::uint16_t, 10> lowerSpan{};     ///< block 7
  std::array<std::uint16_t, 10> upperSpan{};     ///< block 7
};

/// A setup block; a first byte that names no block is MALFORMED.
VEXA6_API EDecodeStatus DecodePmdSetup(Bytes bytes, SPmdSetup* out);

// ---- Attenuator ----

/// The attenuator's setting text "1310.0;-000.380;-000.380;-065.000".
struct SFvaSettings {
  double wavelengthNm = 0;
  double attenuationDb = 0;
  double lowLimitDb = 0;
  double highLimitDb = 0;
};

/// An attenuation reply, 8 characters such as "-010.500".
VEXA6_API EDecodeStatus DecodeFvaAttenuation(Bytes bytes, double* db);
/// A wavelength reply: 6 characters such as "1310.0", then a zero byte and
/// one more byte (8 bytes in all).
VEXA6_API EDecodeStatus DecodeFvaWavelength(Bytes bytes, double* nm);
/// The 33-byte setting text of command L.
VEXA6_API EDecodeStatus DecodeFvaSettings(Bytes bytes, SFvaSettings* out);

// ---- Tunable sweep module ----

/// The "L?" reply, a position with three decimals such as "1550.123".
VEXA6_API EDecodeStatus DecodeTmsPosition(Bytes bytes, double* position);

// ---- PMD support module ----

/// A "d" position text, 6 characters such as "+045.0".
VEXA6_API EDecodeStatus DecodeSuppPosition(Bytes bytes, double* position);
/// The "a" text, 4 characters such as "12.5".
VEXA6_API EDecodeStatus DecodeSuppAText(Bytes bytes, double* value);
/// The "i" reply with selector 4: "0024" and six floats, low byte first.
VEXA6_API EDecodeStatus DecodeSuppCalibration(Bytes bytes, std::array<float, 6>* values);

// The polarization module answers only fixed texts: its identity replies
// are counted texts (DecodeCountedText); "B" and "Q" are plain text.

}  // namespace vexa6::decoders
