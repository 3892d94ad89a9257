// The two-channel fast power meter's command interpreter.

#include <vexa6/modules/CParserFPM2.h>

// Gives the two-channel meter its block sizes on top of the shared channel template, and stops the
// build when they no longer add up to an acquisition.
static_assert(CParserFPM2::NBR_OF_POWER_FOR_FULL_NCFIFO * 32 +
                      CParserFPM2::NBR_OF_POWER_FOR_LAST_NCFIFO ==
                  CParserFPM::READINGS_PER_ACQUISITION,
              "the blocks add up to one acquisition");

CParserFPM2::CParserFPM2(unsigned slot, CSimulMod* owner) : CParserFPMChannels<2>(slot, owner) {}

CParserFPM2::CParserFPM2(const CParserFPM2& other) = default;

CParserFPM2& CParserFPM2::operator=(const CParserFPM2& other) = default;

CParserFPM2::~CParserFPM2() = default;

// A full block takes 3 + 4 x 126 = 507 bytes per channel, 1014 for both.
std::int16_t CParserFPM2::GetNbOfPntsPerChannelPerBlock(int last) {
  return static_cast<std::int16_t>(last ? NBR_OF_POWER_FOR_LAST_NCFIFO
                                        : NBR_OF_POWER_FOR_FULL_NCFIFO);
}
