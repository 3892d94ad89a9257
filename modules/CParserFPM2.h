// The two-channel fast power meter's command interpreter.
#pragma once

#include <cstdint>

#include <vexa6/export.h>
#include <vexa6/modules/CParserFPMChannels.h>

/// Interpreter of the two-channel fast power meters, module IDs 362 to 365.
/// The commands and the streaming are those of CParserFPM. Channels are 1
/// and 2; "c" and "i" take 0 to 2. A non-continuous acquisition delivers 32
/// blocks of 126 readings per channel and a last block of 64:
/// 32 x 126 + 64 = 4096.
class VEXA6_API CParserFPM2 : public CParserFPMChannels<2> {
 public:
  /// Readings per channel in a full block of a non-continuous acquisition.
  static constexpr std::uint32_t NBR_OF_POWER_FOR_FULL_NCFIFO = 126;
  /// Readings per channel in its last block.
  static constexpr std::uint32_t NBR_OF_POWER_FOR_LAST_NCFIFO = 64;

  /// Every channel at its initial settings.
  CParserFPM2(unsigned slot, CSimulMod* owner);
  /// Copies the core and every channel's settings.
  CParserFPM2(const CParserFPM2& other);
  /// Copies the core and every channel's settings.
  CParserFPM2& operator=(const CParserFPM2& other);
  ~CParserFPM2() override;

  /// NBR_OF_POWER_FOR_FULL_NCFIFO, or NBR_OF_POWER_FOR_LAST_NCFIFO when last
  /// is nonzero.
  std::int16_t GetNbOfPntsPerChannelPerBlock(int last) override;
};
