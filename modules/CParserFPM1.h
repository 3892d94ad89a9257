// The one-channel fast power meter's command interpreter.
#pragma once

#include <cstdint>

#include <vexa6/export.h>
#include <vexa6/modules/CParserFPMChannels.h>

/// Interpreter of the one-channel fast power meters, module IDs 358 to 361.
/// The commands and the streaming are those of CParserFPM. The one channel
/// answers to 0 and to 1 in every command but "M", which takes 1 only; "c"
/// and "i" take 0 and 1. A non-continuous acquisition delivers 16 blocks of
/// 254 readings and a last block of 32: 16 x 254 + 32 = 4096.
class VEXA6_API CParserFPM1 : public CParserFPMChannels<1> {
 public:
  /// Readings per channel in a full block of a non-continuous acquisition.
  static constexpr std::uint32_t NBR_OF_POWER_FOR_FULL_NCFIFO = 254;
  /// Readings per channel in its last block.
  static constexpr std::uint32_t NBR_OF_POWER_FOR_LAST_NCFIFO = 32;

  /// Every channel at its initial settings.
  CParserFPM1(unsigned slot, CSimulMod* owner);
  /// Copies the core and every channel's settings.
  CParserFPM1(const CParserFPM1& other);
  /// Copies the core and every channel's settings.
  CParserFPM1& operator=(const CParserFPM1& other);
  ~CParserFPM1() override;

  /// NBR_OF_POWER_FOR_FULL_NCFIFO, or NBR_OF_POWER_FOR_LAST_NCFIFO when last
  /// is nonzero.
  std::int16_t GetNbOfPntsPerChannelPerBlock(int last) override;
};
