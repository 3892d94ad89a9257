// The one reader of command-frame arguments for every interpreter: the
// letter, single characters, decimal integers (optionally in a field of
// fixed width), the power meters' signed decimals and decimal floating-point
// numbers, each at a fixed offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vexa6/parser.h>

namespace vexa6::simulator {

/// The arguments of one command frame. Nothing is read at or past the
/// frame's length plus its zero pad: a short frame reads as zeros past its
/// end, and a number ends at the first character that cannot belong to it.
///
/// Every number is written the same way in every family: leading blanks
/// (space, tab, line feed, vertical tab, form feed, carriage return), one
/// optional sign, then digits. No digits read as 0. What differs between
/// families is given per call: the width of the field a number lies in, and
/// whether it is held at the 32- or the 64-bit bounds.
class CFrameArgs {
 public:
  /// Width of a number that runs to the first character not belonging to it.
  static constexpr std::size_t ANY_WIDTH = static_cast<std::size_t>(-1);

  /// A frame of length bytes followed by pad readable zero bytes (the
  /// simulator's work area pads every frame with CParser::FRAME_PAD). A
  /// null frame reads as nothing at all.
  CFrameArgs(const char* frame, std::size_t length, std::size_t pad = CParser::FRAME_PAD);

  /// The byte at offset; 0 at or past the readable bytes.
  char At(std::size_t offset) const { return offset < m_readable ? m_frame[offset] : 0; }
  /// The command letter (offset 1).
  char Letter() const { return At(1); }
  /// The frame's own length, without its pad.
  std::size_t Length() const { return m_length; }
  /// The frame's own bytes, without its pad.
  std::string_view Text() const { return {m_frame, m_length}; }
  /// Whether the readable bytes begin with prefix.
  bool Begins(std::string_view prefix) const;

  /// The decimal integer at offset, read from at most width characters
  /// (its blanks and sign included); beyond 32 bits it is held at the
  /// nearest 32-bit bound, so that no run of digits wraps round to a small
  /// accepted value.
  std::int32_t Int(std::size_t offset, std::size_t width = ANY_WIDTH) const;
  /// The same integer compared unsigned: a negative one becomes a large
  /// value that no bound accepts.
  std::uint32_t UInt(std::size_t offset) const { return static_cast<std::uint32_t>(Int(offset)); }
  /// The decimal integer at offset, held at the nearest 64-bit bound.
  std::int64_t Int64(std::size_t offset) const;

  /// The power meters' signed decimal: the integer part I at offset whole
  /// and the thousandths F at offset thousandths. I + F/1000 for a positive
  /// I, I - F/1000 for a negative one, and for I = 0 the sign is that of a
  /// "-" standing at offset whole itself.
  double SignedDecimal(std::size_t whole, std::size_t thousandths) const;

  /// Whether a decimal floating-point number stands at offset: after blanks
  /// and a sign, a digit, or a point and a digit.
  bool HasDecimal(std::size_t offset) const;
  /// The decimal floating-point number at offset into *out: blanks, a sign,
  /// digits with an optional point, and an exponent when digits follow its
  /// letter. No digits read as 0 (spellings such as "inf", "nan" or hex are
  /// no digits). False, leaving *out alone, for a number no double holds.
  bool Double(std::size_t offset, double* out) const;

 private:
  std::int64_t Integer(std::size_t offset, std::size_t width, std::int64_t min,
                       std::int64_t max) const;
  // Past the blanks and the sign at offset; *negative tells the sign.
  std::size_t SkipSign(std::size_t offset, std::size_t end, bool* negative) const;

  const char* m_frame;
  std::size_t m_length;
  std::size_t m_readable;
};

}  // namespace vexa6::simulator
