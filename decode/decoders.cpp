// Decoders of the modules' replies and streamed records. Every read goes
// through the bounds checked at the top of each decoder, so a record that
// is too short never makes one read past its view.

#include "vexa6/decoders.h"

#include "vexa6/families.h"
#include "vexa6/modules/CParserFPM.h"

#include <bit>
#include <cstring>
#include <utility>

namespace vexa6::decoders {
namespace {

// The cast to unsigned char comes first because plain char may be signed: 0x80 would turn negative
// and its sign bits would spoil the shifts and masks of the callers. There is no bounds check here
// or in the readers built on it, so a caller settles the size beforehand.
unsigned Byte(Bytes b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

// Most significant byte first: 01 F4 read with n = 2 gives 500. n may be at most 4, since a fifth
// byte would push the first one out of the 32 bits.
std::uint32_t Big(Bytes b, std::size_t at, unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | Byte(b, at + i);
  return v;
}

// Least significant byte first, so the loop starts at the last byte: 00 00 80 3F gives 0x3F800000.
// The index is signed because the loop ends when it falls below zero.
std::uint32_t Little32(Bytes b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | Byte(b, at + static_cast<std::size_t>(i));
  return v;
}

// The bits are assembled by shifts and then reinterpreted, so the result does not depend on the
// byte order of the host. 3F 80 00 00 is 1.0 here, and 00 00 80 3F is 1.0 in LittleFloat.
float BigFloat(Bytes b, std::size_t at) { return std::bit_cast<float>(Big(b, at, 4)); }
float LittleFloat(Bytes b, std::size_t at) { return std::bit_cast<float>(Little32(b, at)); }

// Demands the exact length. After OK a decoder may read every offset below want without another
// check; the two error values tell a caller on which side the length is wrong.
EDecodeStatus Size(Bytes b, std::size_t want) {
  if (b.size() < want) return EDecodeStatus::SHORT_RECORD;
  if (b.size() > want) return EDecodeStatus::LONG_RECORD;
  return EDecodeStatus::OK;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the half-open range from to to, and an empty range counts as a match. The caller makes
// sure that to does not exceed the size.
bool AllOf(Bytes b, std::size_t from, std::size_t to, char c) {
  for (std::size_t i = from; i < to; ++i)
    if (b[i] != c) return false;
  return true;
}

// Strict decimal: [blanks][sign]digits[.digits], at least one digit. Built
// by hand: strtod would accept exponents, hex and locale-dependent points.
bool ParseDecimal(Bytes t, double* value) {
  // The digits are gathered in one pass: "-12.50" builds 12, adds 5 * 0.1 and then 0 * 0.01, and
  // takes the sign last. "5." and ".5" both pass, a lone "." does not. *value is written only on
  // success.
  std::size_t i = 0;
  while (i < t.size() && t[i] == ' ') ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  double v = 0, scale = 1;
  bool digits = false, point = false;
  for (; i < t.size(); ++i) {
    if (IsDigit(t[i])) {
      digits = true;
      if (point) {
        scale /= 10;
        v += (t[i] - '0') * scale;
      } else {
        v = v * 10 + (t[i] - '0');
      }
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      // A second point, a blank after the number or any other character refuses the whole text, so
      // no valid prefix is accepted.
      return false;
    }
  }
  if (!digits) return false;
  *value = negative ? -v : v;
  return true;
}

// Mode 3 is a valid display mode for the packet decoders below but has no unit here, so it yields
// an empty string.
const char* ReadingUnit(int displayMode) {
  switch (displayMode) {
    case 0: return "W";
    case 1: return "dBm";
    case 2: return "dB";
    default: return "";
  }
}

// Bytes 0 to 14 of every packet of the power-meter family but the PDL's
// optical power packet.
EDecodeStatus PowerPacketBody(Bytes b, SPowerPacket* out, EWavelengthUnit unit) {
  // The top bit of byte 0 is a flag of its own and is masked off, so that the comparisons below
  // see the packet kind alone.
  const unsigned b0 = Byte(b, 0) & 0x7F, b1 = Byte(b, 1);
  // Only bits 2 to 4 of byte 1 may be set. 0x14, for example, passes and gives channel 2 and
  // moduleFlags 4 below.
  if (b1 & ~0x1Cu) return EDecodeStatus::MALFORMED;
  // The fields are filled in a local packet and copied out at the end, so a failure leaves *out as
  // it was. Most decoders here keep to this.
  SPowerPacket p;
  p.flagged = Byte(b, 0) & 0x80;
  if (b0 <= 3) {
    p.kind = EPowerPacketKind::READING;
    p.displayMode = static_cast<int>(b0);
    p.unit = ReadingUnit(p.displayMode);
  } else if (b0 == 0x21) {
    p.kind = EPowerPacketKind::REFERENCE;
    p.unit = "dBm";
  } else if (b0 == 0x11) {
    p.kind = EPowerPacketKind::MIN_REFLECTION;
    p.unit = "dB";
  } else {
    return EDecodeStatus::MALFORMED;
  }
  p.channel = (b1 >> 3) & 3;
  p.moduleFlags = b1 & 7;
  // The same two bytes mean different wavelengths by unit: 3C 8C is 15500, which is 1550.0 nm when
  // counted in tenths and 15500 nm otherwise.
  const std::uint32_t w = Big(b, 2, 2);
  p.wavelengthNm = unit == EWavelengthUnit::TENTHS_OF_NANOMETRE ? w / 10.0 : w;
  const EDecodeStatus s = DecodeReadingField(b.substr(4, 11), &p.reading);
  if (s != EDecodeStatus::OK) return s;
  *out = p;
  return EDecodeStatus::OK;
}

// Byte 0 and byte 1 to 2 of a channel block or reference record: the range
// information byte is shared with the power record.
bool RangeByte(unsigned b2, bool* hdr, unsigned* number) {
  // Bits 0, 1 and 7 must be clear; bit 6 is the high dynamic range flag and bits 2 to 5 are the
  // range number. 0x54 gives the flag set and range 5.
  if (b2 & 0x83) return false;
  *hdr = b2 & 0x40;
  *number = (b2 >> 2) & 0x0F;
  // Both outputs are already written when a number from 7 to 15 is refused. The callers pass
  // fields of a local record that they drop on failure.
  return *number <= 6;
}

}  // namespace

const char* StatusText(EDecodeStatus status) {
  switch (status) {
    case EDecodeStatus::OK: return "ok";
    case EDecodeStatus::SHORT_RECORD: return "short record";
    case EDecodeStatus::LONG_RECORD: return "long record";
    case EDecodeStatus::MALFORMED: return "malformed record";
  }
  // Reached only by a value outside the cases above, such as an integer cast to the enumeration.
  return "unknown status";
}

EDecodeStatus DecodeDecimalText(Bytes text, double* value) {
  // Only an empty text counts as short; blanks without a digit are malformed.
  if (text.empty()) return EDecodeStatus::SHORT_RECORD;
  return ParseDecimal(text, value) ? EDecodeStatus::OK : EDecodeStatus::MALFORMED;
}

EDecodeStatus DecodeCountedText(Bytes text, std::string* body) {
  // The text opens with its length as four decimal digits, which do not count themselves:
  // "0003abc" gives "abc" and "0000" gives an empty body. Four digits reach 9999 at most, so the
  // sum cannot overflow.
  if (text.size() < 4) return EDecodeStatus::SHORT_RECORD;
  std::size_t count = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!IsDigit(text[i])) return EDecodeStatus::MALFORMED;
    count = count * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (const EDecodeStatus s = Size(text, 4 + count); s != EDecodeStatus::OK) return s;
  body->assign(text.substr(4));
  return EDecodeStatus::OK;
}

// The field is a sign, three digits, a point, three places for decimals, then the sign and two
// digits of a power of ten. "+012.5  -03" has the mantissa 12.5, one decimal and the exponent -3,
// which makes 0.0125.
EDecodeStatus DecodeReadingField(Bytes f, SReadingField* out) {
  if (const EDecodeStatus s = Size(f, 11); s != EDecodeStatus::OK) return s;
  const bool signs = (f[0] == '+' || f[0] == '-') && (f[8] == '+' || f[8] == '-');
  if (!signs || !IsDigit(f[1]) || !IsDigit(f[2]) || !IsDigit(f[3]) || f[4] != '.' ||
      !IsDigit(f[9]) || !IsDigit(f[10]))
    return EDecodeStatus::MALFORMED;
  double mantissa = (f[1] - '0') * 100 + (f[2] - '0') * 10 + (f[3] - '0');
  int decimals = 0;
  double scale = 1;
  for (std::size_t i = 5; i < 8; ++i) {
    if (IsDigit(f[i])) {
      // Decimals must fill their places from the left, with blanks only behind them. In "5 3" the
      // digit at i = 7 finds decimals at 1 instead of 2 and is refused.
      if (decimals != static_cast<int>(i - 5)) return EDecodeStatus::MALFORMED;  // after a blank
      ++decimals;
      scale /= 10;
      mantissa += (f[i] - '0') * scale;
    } else if (f[i] != ' ') {
      return EDecodeStatus::MALFORMED;
    }
  }
  int exponent = (f[9] - '0') * 10 + (f[10] - '0');
  if (f[8] == '-') exponent = -exponent;
  // At most one of the two loops runs, and neither for exponent 0. Two digits keep the exponent
  // within 99 either way, far inside the range of a double.
  double value = mantissa;
  for (int e = exponent; e > 0; --e) value *= 10;
  for (int e = exponent; e < 0; ++e) value /= 10;
  // The text keeps the field exactly as received, blanks included, and takes 12 bytes with its
  // terminator.
  std::memcpy(out->text, f.data(), 11);
  out->text[11] = '\0';
  out->value = f[0] == '-' ? -value : value;
  out->decimals = decimals;
  return EDecodeStatus::OK;
}

// The packet itself does not say which unit its wavelength has, so a caller derives it from the
// module id here and passes it to the power packet decoders.
EWavelengthUnit PowerMeterWavelengthUnit(std::uint32_t moduleId) {
  return ModuleFamily(moduleId) == EModuleFamily::CPM_POWER_METER
             ? EWavelengthUnit::TENTHS_OF_NANOMETRE
             : EWavelengthUnit::NANOMETRES;
}

EDecodeStatus DecodePowerPacket(Bytes bytes, SPowerPacket* out, EWavelengthUnit unit) {
  // PowerPacketBody reads fixed offsets without checking them, so the size is settled before the
  // call.
  if (const EDecodeStatus s = Size(bytes, POWER_PACKET_SIZE); s != EDecodeStatus::OK) return s;
  return PowerPacketBody(bytes, out, unit);
}

EDecodeStatus DecodePowerPackets(Bytes bytes, std::vector<SPowerPacket>* out,
                                 EWavelengthUnit unit) {
  // An empty input and one with an incomplete packet at its end are both short: nothing is decoded
  // unless the bytes divide into whole packets.
  if (bytes.empty() || bytes.size() % POWER_PACKET_SIZE) return EDecodeStatus::SHORT_RECORD;
  std::vector<SPowerPacket> packets(bytes.size() / POWER_PACKET_SIZE);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const EDecodeStatus s =
        PowerPacketBody(bytes.substr(i * POWER_PACKET_SIZE, POWER_PACKET_SIZE), &packets[i], unit);
    // One bad packet refuses the whole batch. The packets before it are dropped with the local
    // vector and *out keeps its old contents.
    if (s != EDecodeStatus::OK) return s;
  }
  *out = std::move(packets);
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePdlOpticalPower(Bytes bytes, SPowerPacket* out) {
  if (const EDecodeStatus s = Size(bytes, POWER_PACKET_SIZE); s != EDecodeStatus::OK) return s;
  // This layout differs from PowerPacketBody: the channel fills byte 2 instead of two bits of byte
  // 1, and there is no wavelength. Bytes 1 and 3 must be zero.
  if ((Byte(bytes, 0) & 0x80) || Byte(bytes, 0) > 3 || Byte(bytes, 1) || Byte(bytes, 3))
    return EDecodeStatus::MALFORMED;
  SPowerPacket p;
  p.kind = EPowerPacketKind::OPTICAL_POWER;
  p.displayMode = static_cast<int>(Byte(bytes, 0));
  p.unit = ReadingUnit(p.displayMode);
  p.channel = Byte(bytes, 2);
  if (const EDecodeStatus s = DecodeReadingField(bytes.substr(4, 11), &p.reading);
      s != EDecodeStatus::OK)
    return s;
  *out = p;
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePdlReflectionPacket(Bytes bytes, SPowerPacket* out) {
  if (const EDecodeStatus s = Size(bytes, PDL_PACKET_SIZE); s != EDecodeStatus::OK) return s;
  // The packet is padded to its full size with the character '0', not with zero bytes.
  if (!AllOf(bytes, POWER_PACKET_SIZE, PDL_PACKET_SIZE, '0')) return EDecodeStatus::MALFORMED;
  SPowerPacket p;
  const EDecodeStatus s =
      PowerPacketBody(bytes.substr(0, POWER_PACKET_SIZE), &p, EWavelengthUnit::NANOMETRES);
  if (s != EDecodeStatus::OK) return s;
  // PowerPacketBody accepts three kinds, but a reference has no place in this packet, so it is
  // ruled out here.
  if (p.kind == EPowerPacketKind::REFERENCE) return EDecodeStatus::MALFORMED;
  *out = p;
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePdlResult(Bytes bytes, SPdlResult* out) {
  if (const EDecodeStatus s = Size(bytes, PDL_PACKET_SIZE); s != EDecodeStatus::OK) return s;
  const unsigned kind = Byte(bytes, 3);
  // Byte 0 is zero, "K>" follows, and the kind byte may use bits 0 and 4 only, which are read
  // independently of each other below.
  if (Byte(bytes, 0) != 0 || bytes[1] != 'K' || bytes[2] != '>' || (kind & ~0x11u) ||
      Byte(bytes, 4) > 1)
    return EDecodeStatus::MALFORMED;
  SPdlResult r;
  r.cpl = kind & 1;
  r.reference = kind & 0x10;
  // The byte is inverted: 0 marks the last packet, 1 means that more follow.
  r.last = Byte(bytes, 4) == 0;
  r.count = Big(bytes, 5, 2);
  r.valueCount = r.cpl ? 13 : 5;
  // The closing mark lies at 7 + 4 * 13 = 59 for a cpl result and at 7 + 4 * 5 = 27 otherwise.
  // PDL_PACKET_SIZE has to stay above 59, since the mark is read without a further check.
  const std::size_t end = 7 + 4 * r.valueCount;  // the "<" after the values
  if (bytes[end] != '<' || !AllOf(bytes, end + 1, PDL_PACKET_SIZE, '0'))
    return EDecodeStatus::MALFORMED;
  // These floats are big-endian, unlike those of the FPM records below.
  for (unsigned i = 0; i < r.valueCount; ++i) r.values[i] = BigFloat(bytes, 7 + 4 * i);
  *out = r;
  return EDecodeStatus::OK;
}

// DecodeFpmRecord lets units 0 to 4 through, more than are named here, so a caller must be ready
// for an empty string.
const char* FpmUnitName(unsigned unit) {
  switch (unit) {
    case FPM_UNIT_WATT: return "W";
    case FPM_UNIT_DBM: return "dBm";
    case FPM_UNIT_DB: return "dB";
    default: return "";
  }
}

EDecodeStatus DecodeFpmRecord(Bytes bytes, SFpmRecord* out) {
  if (const EDecodeStatus s = Size(bytes, FPM_RECORD_SIZE); s != EDecodeStatus::OK) return s;
  const unsigned b0 = Byte(bytes, 0), b1 = Byte(bytes, 1);
  SFpmRecord r;
  // 0x21 and 0x29 mark a reference; bit 3 is the averaging flag in either form. This test has to
  // come first, because the next one refuses any byte 0 with a high nibble.
  if ((b0 & ~0x08u) == 0x21) {
    // In a reference the top three bits of byte 1 are a fixed 011. In a reading they hold the
    // number of digits instead.
    if ((b1 & 0xE0) != 0x60) return EDecodeStatus::MALFORMED;
    r.reference = true;
  } else if ((b0 & 0xF0) || (b0 & 0x07) > 4) {
    return EDecodeStatus::MALFORMED;
  } else {
    r.unit = b0 & 0x07;
    r.digits = b1 >> 5;
  }
  r.averaging = b0 & 0x08;
  // The channel is sent from zero and reported from one: byte 1 of 0x42 in a reading means 2
  // digits and channel 3. The five bits could name 32 channels, hence the limit below.
  r.channel = (b1 & 0x1F) + 1;
  if (r.channel > 4 || !RangeByte(Byte(bytes, 2), &r.highDynamicRange, &r.rangeNumber))
    return EDecodeStatus::MALFORMED;
  r.value = LittleFloat(bytes, 3);
  *out = r;
  return EDecodeStatus::OK;
}

namespace {

// The channel blocks after a non-continuous emission's header: each 3 + 4n
// bytes, channels 1, 2, ... in order.
EDecodeStatus DecodeBlocks(Bytes bytes, unsigned n, std::vector<SFpmChannelBlock>* blocks) {
  const std::size_t size = 3 + 4 * static_cast<std::size_t>(n);
  if (bytes.size() < size) return EDecodeStatus::SHORT_RECORD;
  // A length that is no multiple is long only when it exceeds four full blocks; otherwise more
  // bytes could still complete it. With n = 2 a block takes 11 bytes, so 30 bytes are short and 50
  // are long.
  if (bytes.size() % size)
    return bytes.size() > 4 * size ? EDecodeStatus::LONG_RECORD : EDecodeStatus::SHORT_RECORD;
  if (bytes.size() / size > 4) return EDecodeStatus::LONG_RECORD;
  // The blocks are written straight into the caller's vector and may be half filled after a
  // failure. DecodeFpmEmission therefore passes a local emission.
  blocks->clear();
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    SFpmChannelBlock c;
    const unsigned b0 = Byte(bytes, at), b1 = Byte(bytes, at + 1);
    c.unit = b0 & 0x7F;
    c.last = b0 & 0x80;
    // For b1 below 0x60 this wraps to a huge unsigned number. It does no harm, because the test of
    // the top three bits below refuses such a byte.
    c.channel = b1 - 0x60 + 1;
    // Comparing the channel with the number of blocks so far refuses a gap, a repeat or a wrong
    // order.
    if (c.unit > 4 || (b1 & 0xE0) != 0x60 || c.channel != blocks->size() + 1 ||
        !RangeByte(Byte(bytes, at + 2), &c.highDynamicRange, &c.rangeNumber))
      return EDecodeStatus::MALFORMED;
    // All blocks must agree on the last flag, which is why the caller can take it from the first
    // one.
    if (!blocks->empty() && c.last != blocks->front().last) return EDecodeStatus::MALFORMED;
    c.values.resize(n);
    for (unsigned i = 0; i < n; ++i) c.values[i] = LittleFloat(bytes, at + 3 + 4 * i);
    blocks->push_back(std::move(c));
  }
  return EDecodeStatus::OK;
}

}  // namespace

// Byte 0 is the mode and picks the layout: mode 1 is followed by fixed-size records, modes 2 and 3
// by a reading count and one block per channel.
EDecodeStatus DecodeFpmEmission(Bytes bytes, SFpmEmission* out) {
  if (bytes.empty()) return EDecodeStatus::SHORT_RECORD;
  SFpmEmission e;
  e.mode = Byte(bytes, 0);
  if (e.mode == 1) {
    e.continuous = true;
    const Bytes rest = bytes.substr(1);
    // A mode byte with nothing behind it passes and gives a continuous emission without records.
    if (rest.size() % FPM_RECORD_SIZE) return EDecodeStatus::SHORT_RECORD;
    e.records.resize(rest.size() / FPM_RECORD_SIZE);
    for (std::size_t i = 0; i < e.records.size(); ++i) {
      const EDecodeStatus s =
          DecodeFpmRecord(rest.substr(i * FPM_RECORD_SIZE, FPM_RECORD_SIZE), &e.records[i]);
      if (s != EDecodeStatus::OK) return s;
    }
  } else if (e.mode == 2 || e.mode == 3) {
    // Mode 3 too: the emission after a stop, while another module keeps
    // interrupt mode on, is a non-continuous one.
    if (bytes.size() < 3) return EDecodeStatus::SHORT_RECORD;
    // The count is little-endian, so 0A 00 means 10 readings per channel.
    e.readingsPerChannel = Byte(bytes, 1) | Byte(bytes, 2) << 8;
    const EDecodeStatus s = DecodeBlocks(bytes.substr(3), e.readingsPerChannel, &e.blocks);
    if (s != EDecodeStatus::OK) return s;
    // There is a first block to look at, since DecodeBlocks fails on anything shorter than one
    // block.
    e.last = e.blocks.front().last;
  } else {
    return EDecodeStatus::MALFORMED;
  }
  *out = std::move(e);
  return EDecodeStatus::OK;
}

// Measures the emission at the start of the bytes without decoding its values; what lies behind it
// may be anything. It returns 0 when the header is no non-continuous one or the first block is not
// complete.
std::size_t FpmNonContinuousSize(Bytes bytes) {
  if (bytes.size() < 3 || (Byte(bytes, 0) != 2 && Byte(bytes, 0) != 3)) return 0;
  const std::size_t n = Byte(bytes, 1) | Byte(bytes, 2) << 8;
  const std::size_t size = 3 + 4 * n;
  // With n = 10 a block takes 43 bytes, so two complete channels end at 3 + 86 = 89. An incomplete
  // third block stops the loop and is not counted, so the result covers whole blocks only.
  std::size_t at = 3;
  unsigned channels = 0;
  // Another block follows while the next header names the next channel.
  while (channels < 4 && at + size <= bytes.size() && Byte(bytes, at + 1) == 0x60 + channels) {
    at += size;
    ++channels;
  }
  return channels ? at : 0;
}

// The text is a wavelength, a power and a hexadecimal status, parted by single spaces, as in
// "1550.123 -3.25 0x0000001f". A zero byte may close it.
EDecodeStatus DecodeWaveReading(Bytes bytes, SWaveReading* out) {
  Bytes t = bytes;
  if (const std::size_t zero = t.find('\0'); zero != Bytes::npos) {
    // The zero byte may only be the last one; bytes behind it mean that more than one reading was
    // passed.
    if (zero + 1 != t.size()) return EDecodeStatus::LONG_RECORD;
    t = t.substr(0, zero);
  }
  const std::size_t s1 = t.find(' ');
  const std::size_t s2 = s1 == Bytes::npos ? Bytes::npos : t.find(' ', s1 + 1);
  if (s2 == Bytes::npos) return EDecodeStatus::SHORT_RECORD;
  const Bytes wl = t.substr(0, s1), power = t.substr(s1 + 1, s2 - s1 - 1), st = t.substr(s2 + 1);
  // Three and two decimals, as the module writes them.
  auto decimals = [](Bytes v) {
    const auto p = v.find('.');
    return p == Bytes::npos ? 0 : v.size() - p - 1;
  };
  SWaveReading r;
  // ParseDecimal skips leading blanks, so they are refused separately. The order matters: wl[0] is
  // read only after the parse has found a digit, when wl cannot be empty.
  if (!ParseDecimal(wl, &r.wavelengthNm) || decimals(wl) != 3 || !ParseDecimal(power, &r.power) ||
      decimals(power) != 2 || wl[0] == ' ' || power.empty() || power[0] == ' ')
    return EDecodeStatus::MALFORMED;
  // At least eight digits follow the "0x", and upper-case letters are refused below. Longer texts
  // pass as long as the value fits.
  if (st.size() < 10 || st[0] != '0' || st[1] != 'x') return EDecodeStatus::MALFORMED;
  std::uint64_t status = 0;
  for (std::size_t i = 2; i < st.size(); ++i) {
    const char c = st[i];
    const int d = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    // The test runs before the digit is added and in 64 bits, so the overflow is seen:
    // "0x0ffffffff" passes, "0x1ffffffff" fails at its last digit.
    if (d < 0 || (status << 4) > 0xFFFFFFFFu) return EDecodeStatus::MALFORMED;
    status = status << 4 | static_cast<unsigned>(d);
  }
  r.status = static_cast<std::uint32_t>(status);
  *out = r;
  return EDecodeStatus::OK;
}

EDecodeStatus DecodeLengthByteText(Bytes bytes, std::string* text) {
  if (bytes.empty()) return EDecodeStatus::SHORT_RECORD;
  const std::size_t n = Byte(bytes, 0);  // the text and its zero byte
  // The count includes the zero byte, so it is at least 1. Without this test n - 1 below would
  // wrap and the length byte itself would be checked as the terminator.
  if (n == 0) return EDecodeStatus::MALFORMED;
  if (const EDecodeStatus s = Size(bytes, 1 + n); s != EDecodeStatus::OK) return s;
  if (bytes[n] != '\0') return EDecodeStatus::MALFORMED;
  // The bytes 03 6F 6B 00 give "ok": the length byte and the terminator are left out.
  text->assign(bytes.substr(1, n - 1));
  return EDecodeStatus::OK;
}

EDecodeStatus DecodeOsaSweep(Bytes bytes, SOsaSweep* out) {
  constexpr std::size_t HEADER = 43;  // count, ">S1007", samples, kind, start, stop, filler
  if (bytes.size() < HEADER + 1) return EDecodeStatus::SHORT_RECORD;
  // The leading count leaves out its own two bytes. The minimum size is checked before it, as the
  // count must be there to be read.
  if (const EDecodeStatus s = Size(bytes, 2 + Big(bytes, 0, 2)); s != EDecodeStatus::OK) return s;
  if (bytes.substr(2, 6) != ">S1007" || bytes.back() != '<') return EDecodeStatus::MALFORMED;
  const std::size_t n = Big(bytes, 8, 2);
  // The sample count must agree with the byte count: 501 samples need 43 + 1002 + 1 = 1046 bytes,
  // with 1044 in the leading count. This also keeps the sample loop inside the view.
  if (HEADER + 2 * n + 1 != bytes.size()) return EDecodeStatus::MALFORMED;
  SOsaSweep w;
  w.kind = Byte(bytes, 10);
  w.startNm = BigFloat(bytes, 11);
  w.stopNm = BigFloat(bytes, 15);
  w.samples.resize(n);
  // Samples are signed 16-bit numbers, most significant byte first. The casts restore the sign: FF
  // 38 becomes -200, not 65336.
  for (std::size_t i = 0; i < n; ++i)
    w.samples[i] =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(Big(bytes, HEADER + 2 * i, 2)));
  *out = std::move(w);
  return EDecodeStatus::OK;
}

EDecodeStatus DecodeMwmPacket(Bytes bytes, SMwmPacket* out) {
  constexpr std::size_t HEADER = 14;
  if (bytes.size() < HEADER) return EDecodeStatus::SHORT_RECORD;
  // The count is big-endian while the values behind it are little-endian. It leaves out its own
  // two bytes, so a packet with three samples has 26 bytes and a count of 24.
  if (const EDecodeStatus s = Size(bytes, 2 + Big(bytes, 0, 2)); s != EDecodeStatus::OK) return s;
  // Whatever follows the header must be whole floats. No samples at all is valid and gives an
  // empty vector.
  if ((bytes.size() - HEADER) % 4) return EDecodeStatus::MALFORMED;
  SMwmPacket p;
  p.firstValue = LittleFloat(bytes, 2);
  p.secondValue = LittleFloat(bytes, 6);
  p.status = Little32(bytes, 10);
  p.samples.resize((bytes.size() - HEADER) / 4);
  for (std::size_t k = 0; k < p.samples.size(); ++k)
    p.samples[k] = LittleFloat(bytes, HEADER + 4 * k);
  *out = std::move(p);
  return EDecodeStatus::OK;
}

EDecodeStatus DecodeMwmInfo(Bytes bytes, SMwmInfo* out) {
  if (const EDecodeStatus s = Size(bytes, 30); s != EDecodeStatus::OK) return s;
  // The length is fixed, so the count can only be 28, the 30 bytes less its own two.
  if (Big(bytes, 0, 2) != 28) return EDecodeStatus::MALFORMED;
  SMwmInfo i;
  i.sampleCount = Little32(bytes, 2);
  for (unsigned k = 0; k < 3; ++k) i.parameters[k] = LittleFloat(bytes, 6 + 4 * k);
  i.walkLow = LittleFloat(bytes, 18);
  i.walkHigh = LittleFloat(bytes, 22);
  i.tail = Little32(bytes, 26);
  *out = i;
  return EDecodeStatus::OK;
}

EDecodeStatus DecodeMwmText(Bytes bytes, std::string* text) {
  if (bytes.size() < 3) return EDecodeStatus::SHORT_RECORD;
  // Unlike in DecodeLengthByteText, the count leaves out the zero byte: 00 02 6F 6B 00 gives "ok".
  // A count of zero gives an empty text.
  const std::size_t n = Big(bytes, 0, 2);
  if (const EDecodeStatus s = Size(bytes, 2 + n + 1); s != EDecodeStatus::OK) return s;
  if (bytes.back() != '\0') return EDecodeStatus::MALFORMED;
  text->assign(bytes.substr(2, n));
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePmdWord(Bytes bytes, std::uint16_t* value) {
  if (const EDecodeStatus s = Size(bytes, 2); s != EDecodeStatus::OK) return s;
  *value = static_cast<std::uint16_t>(Big(bytes, 0, 2));
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePmdCount(Bytes bytes, std::uint32_t* value) {
  if (const EDecodeStatus s = Size(bytes, 4); s != EDecodeStatus::OK) return s;
  *value = Big(bytes, 0, 4);
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePmdSamples(Bytes bytes, std::vector<std::uint16_t>* samples) {
  // An odd length ends in half a sample and is refused before *samples is touched. An empty input
  // gives an empty vector and OK.
  if (bytes.size() % 2) return EDecodeStatus::SHORT_RECORD;
  samples->resize(bytes.size() / 2);
  for (std::size_t i = 0; i < samples->size(); ++i)
    (*samples)[i] = static_cast<std::uint16_t>(Big(bytes, 2 * i, 2));
  return EDecodeStatus::OK;
}

EDecodeStatus DecodePmdSetup(Bytes bytes, SPmdSetup* out) {
  if (bytes.empty()) return EDecodeStatus::SHORT_RECORD;
  SPmdSetup s;
  const unsigned length = Byte(bytes, 0);
  // The setup bytes carry no block number, so the length byte alone identifies the block. A
  // further block could be told apart here only if its length differed from these five.
  switch (length) {
    case 16: s.block = 0; break;
    case 32: s.block = 1; break;
    case 28: s.block = 4; break;
    case 2: s.block = 6; break;
    case 42: s.block = 7; break;
    default: return EDecodeStatus::MALFORMED;
  }
  // The length byte does not count itself. From here on the offsets of the chosen block lie within
  // the view.
  if (const EDecodeStatus r = Size(bytes, 1 + length); r != EDecodeStatus::OK) return r;
  switch (s.block) {
    case 0:
      for (unsigned i = 0; i < 8; ++i)
        s.wavelengthsNm[i] = static_cast<std::uint16_t>(Big(bytes, 1 + 2 * i, 2));
      break;
    case 1:
      for (unsigned i = 0; i < 8; ++i) s.centers[i] = Big(bytes, 1 + 4 * i, 4);
      break;
    case 4: {
      // A reference, so the fields go straight into s.scan. They start behind the length byte and
      // fill its 28 bytes, up to offset 28.
      SPmdScanSetup& c = s.scan;
      c.wavelengthIndex = static_cast<std::uint16_t>(Big(bytes, 1, 2));
      c.wavelengthNm = static_cast<std::uint16_t>(Big(bytes, 3, 2));
      c.center = Big(bytes, 5, 4);
      c.scanStart = Big(bytes, 9, 4);
      c.scanStop = Big(bytes, 13, 4);
      c.fixed1 = Big(bytes, 17, 4);
      c.range = static_cast<std::uint16_t>(Big(bytes, 21, 2));
      c.pointCount = static_cast<std::uint16_t>(Big(bytes, 23, 2));
      c.dcGain = static_cast<std::uint16_t>(Big(bytes, 25, 2));
      c.fixed2 = static_cast<std::uint16_t>(Big(bytes, 27, 2));
      break;
    }
    case 6: s.maxCenter = static_cast<std::uint16_t>(Big(bytes, 1, 2)); break;
    // Block 7 is the only one left, as the first switch has refused every unknown length. Its 42
    // bytes are a count and ten pairs of words.
    default:
      s.rangeCount = static_cast<std::uint16_t>(Big(bytes, 1, 2));
      if (s.rangeCount > 10) return EDecodeStatus::MALFORMED;
      // All ten pairs are read whatever rangeCount says, since the block always has room for ten.
      for (unsigned i = 0; i < 10; ++i) {
        s.lowerSpan[i] = static_cast<std::uint16_t>(Big(bytes, 3 + 4 * i, 2));
        s.upperSpan[i] = static_cast<std::uint16_t>(Big(bytes, 5 + 4 * i, 2));
      }
      break;
  }
  *out = s;
  return EDecodeStatus::OK;
}

namespace {

// A fixed-width number: exactly width characters, a sign when signed.
EDecodeStatus FixedNumber(Bytes bytes, std::size_t width, bool sign, double* value) {
  // The width must be at least 1, because the first character is read right after this check.
  if (const EDecodeStatus s = Size(bytes, width); s != EDecodeStatus::OK) return s;
  // A sign is required when sign is set and forbidden otherwise. A leading blank is refused here
  // because ParseDecimal would skip it; a blank after the sign fails there.
  if (sign != (bytes[0] == '+' || bytes[0] == '-') || bytes[0] == ' ')
    return EDecodeStatus::MALFORMED;
  return ParseDecimal(bytes, value) ? EDecodeStatus::OK : EDecodeStatus::MALFORMED;
}

}  // namespace

EDecodeStatus DecodeFvaAttenuation(Bytes bytes, double* db) {
  return FixedNumber(bytes, 8, true, db);
}

EDecodeStatus DecodeFvaWavelength(Bytes bytes, double* nm) {
  // Six characters, the zero byte, and a last byte of no meaning.
  if (const EDecodeStatus s = Size(bytes, 8); s != EDecodeStatus::OK) return s;
  // The last byte is left unchecked, so only the first six characters and the zero byte decide.
  if (bytes[6] != '\0') return EDecodeStatus::MALFORMED;
  return FixedNumber(bytes.substr(0, 6), 6, false, nm);
}

EDecodeStatus DecodeFvaSettings(Bytes bytes, SFvaSettings* out) {
  if (const EDecodeStatus s = Size(bytes, 33); s != EDecodeStatus::OK) return s;
  // The 33 bytes are fields of 6, 8, 8 and 8 characters with a semicolon between them, which fixes
  // the separators at 6, 15 and 24.
  if (bytes[6] != ';' || bytes[15] != ';' || bytes[24] != ';') return EDecodeStatus::MALFORMED;
  SFvaSettings v;
  // Each piece is cut to its exact width, so a failure can only come from its characters, and one
  // status serves for all four.
  if (FixedNumber(bytes.substr(0, 6), 6, false, &v.wavelengthNm) != EDecodeStatus::OK ||
      FixedNumber(bytes.substr(7, 8), 8, true, &v.attenuationDb) != EDecodeStatus::OK ||
      FixedNumber(bytes.substr(16, 8), 8, true, &v.lowLimitDb) != EDecodeStatus::OK ||
      FixedNumber(bytes.substr(25, 8), 8, true, &v.highLimitDb) != EDecodeStatus::OK)
    return EDecodeStatus::MALFORMED;
  *out = v;
  return EDecodeStatus::OK;
}

EDecodeStatus DecodeTmsPosition(Bytes bytes, double* position) {
  if (bytes.size() < 5) return EDecodeStatus::SHORT_RECORD;  // "0.000" at the least
  const std::size_t point = bytes.find('.');
  // The integer part may have any length, but exactly three decimals must follow the point:
  // "12.345" passes, "12.34" does not.
  if (point == Bytes::npos || bytes.size() - point - 1 != 3) return EDecodeStatus::MALFORMED;
  return ParseDecimal(bytes, position) ? EDecodeStatus::OK : EDecodeStatus::MALFORMED;
}

EDecodeStatus DecodeSuppPosition(Bytes bytes, double* position) {
  return FixedNumber(bytes, 6, true, position);
}

EDecodeStatus DecodeSuppAText(Bytes bytes, double* value) {
  return FixedNumber(bytes, 4, false, value);
}

EDecodeStatus DecodeSuppCalibration(Bytes bytes, std::array<float, 6>* values) {
  if (const EDecodeStatus s = Size(bytes, 28); s != EDecodeStatus::OK) return s;
  // The prefix is the length in four digits, as in DecodeCountedText: 24 bytes for six floats, 28
  // with the prefix.
  if (bytes.substr(0, 4) != "0024") return EDecodeStatus::MALFORMED;
  for (unsigned i = 0; i < 6; ++i) (*values)[i] = LittleFloat(bytes, 4 + 4 * i);
  return EDecodeStatus::OK;
}

}  // namespace vexa6::decoders
