// The four-channel fast power meter's command interpreter.

#include <vexa6/modules/CParserFPM4.h>

// Gives the four-channel meter its block sizes on top of the shared channel template, and stops
// the build when they no longer add up to an acquisition.
static_assert(CParserFPM4::NBR_OF_POWER_FOR_FULL_NCFIFO * 66 +
                      CParserFPM4::NBR_OF_POWER_FOR_LAST_NCFIFO ==
                  CParserFPM::READINGS_PER_ACQUISITION,
              "the blocks add up to one acquisition");

CParserFPM4::CParserFPM4(unsigned slot, CSimulMod* owner) : CParserFPMChannels<4>(slot, owner) {}

CParserFPM4::CParserFPM4(const CParserFPM4& other) = default;

CParserFPM4& CParserFPM4::operator=(const CParserFPM4& other) = default;

CParserFPM4::~CParserFPM4() = default;

// A full block takes 3 + 4 x 62 = 251 bytes per channel, 1004 for all four.
std::int16_t CParserFPM4::GetNbOfPntsPerChannelPerBlock(int last) {
  return static_cast<std::int16_t>(last ? NBR_OF_POWER_FOR_LAST_NCFIFO
                                        : NBR_OF_POWER_FOR_FULL_NCFIFO);
}
