// The four-channel fast power meter's command interpreter.
#pragma once

#include <cstdint>

#include <vexa6/export.h>
#include <vexa6/modules/CParserFPMChannels.h>

/// Interpreter of the four-channel fast power meters, module IDs 366 to 369.
/// The commands and the streaming are those of CParserFPM. Channels are 1
/// to 4; "c" and "i" take 0 to 4. A non-continuous acquisition delivers 66
/// blocks of 62 readings per channel and a last block of 4:
/// 66 x 62 + 4 = 4096.
class VEXA6_API CParserFPM4 : public CParserFPMChannels<4> {
 public:
  /// Readings per channel in a full block of a non-continuous acquisition.
  static constexpr std::uint32_t NBR_OF_POWER_FOR_FULL_NCFIFO = 62;
  /// Readings per channel in its last block.
  static constexpr std::uint32_t NBR_OF_POWER_FOR_LAST_NCFIFO = 4;

  /// Every channel at its initial settings.
  CParserFPM4(unsigned slot, CSimulMod* owner);
  /// Copies the core and every channel's settings.
  CParserFPM4(const CParserFPM4& other);
  /// Copies the core and every channel's settings.
  CParserFPM4& operator=(const CParserFPM4& other);
  ~CParserFPM4() override;

  /// NBR_OF_POWER_FOR_FULL_NCFIFO, or NBR_OF_POWER_FOR_LAST_NCFIFO when last
  /// is nonzero.
  std::int16_t GetNbOfPntsPerChannelPerBlock(int last) override;
};
