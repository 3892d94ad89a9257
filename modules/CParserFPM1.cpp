// The one-channel fast power meter's command interpreter.

#include <vexa6/modules/CParserFPM1.h>

// Supplies the one operation that the channel template leaves to the one-channel meter, its block
// sizes, and stops the build when they no longer add up to an acquisition.
static_assert(CParserFPM1::NBR_OF_POWER_FOR_FULL_NCFIFO * 16 +
                      CParserFPM1::NBR_OF_POWER_FOR_LAST_NCFIFO ==
                  CParserFPM::READINGS_PER_ACQUISITION,
              "the blocks add up to one acquisition");

CParserFPM1::CParserFPM1(unsigned slot, CSimulMod* owner) : CParserFPMChannels<1>(slot, owner) {}

CParserFPM1::CParserFPM1(const CParserFPM1& other) = default;

CParserFPM1& CParserFPM1::operator=(const CParserFPM1& other) = default;

CParserFPM1::~CParserFPM1() = default;

std::int16_t CParserFPM1::GetNbOfPntsPerChannelPerBlock(int last) {
  // A full block takes 3 + 4 x 254 = 1019 bytes, exactly BLOCK_BUFFER_SIZE.
  return static_cast<std::int16_t>(last ? NBR_OF_POWER_FOR_LAST_NCFIFO
                                        : NBR_OF_POWER_FOR_FULL_NCFIFO);
}
