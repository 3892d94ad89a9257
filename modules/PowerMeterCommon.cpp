// The pieces that the power-meter family's interpreters share.

#include "modules/PowerMeterCommon.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

namespace vexa6::powermeter {

using vexa6::simulator::CFrameArgs;
using vexa6::simulator::EOutcome;
using vexa6::simulator::Outcome;

namespace {

// The three random digits of a reading: r mod 1000 with leading zeros.
void RandomDigits(char* digits, int r) {
  // The remainder keeps the sign of r in C++, so adding 1000 and reducing again brings negative
  // draws into 0 to 999: -7 gives 993, not a character below '0'.
  const int d = (r % 1000 + 1000) % 1000;
  digits[0] = static_cast<char>('0' + d / 100);
  digits[1] = static_cast<char>('0' + d / 10 % 10);
  digits[2] = static_cast<char>('0' + d % 10);
}

// The last `resolution` random digits, then blanks up to three places.
void DecimalPlaces(char* places, int resolution, int r) {
  char digits[3];
  RandomDigits(digits, r);
  // The clamp keeps the index into digits within its three characters, whatever resolution the
  // settings hold.
  const int shown = resolution < 0 ? 0 : resolution > 3 ? 3 : resolution;
  // The digits are taken from the right end: r = 1234 gives the digits 234, and a resolution of 2
  // writes "34" and one blank.
  for (int i = 0; i < 3; ++i) places[i] = i < shown ? digits[3 - shown + i] : ' ';
}

// Sign, three digits and point of the relative reading v, truncated toward
// zero; a magnitude of 1000 or more keeps its first three digits.
void RelativeHead(char* head, double v) {
  // The sign is taken after truncation, so a value between -1 and 0 shows as "+000." and not as
  // "-000.".
  const double whole = std::trunc(v);
  // Far beyond what the settings can reach, but keeps the conversion defined.
  const double magnitude = std::fmin(std::fabs(whole), 1e18);
  // The cap of 1e18 prints as 19 digits, which fit here with the terminator.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(magnitude));
  head[0] = whole < 0 ? '-' : '+';
  std::memcpy(head + 1, digits, 3);
  head[4] = '.';
}

}  // namespace

bool ReadingField(char* field, const SReadingSettings& settings, const SReadingModel& model,
                  int r) {
  // The watts and test cases fill all 11 characters and return at once; dBm and relative write
  // only the first five and share the tail after the switch.
  switch (settings.displayMode) {
    case DISPLAY_WATTS: {
      // Two random digits whatever the resolution.
      char digits[3];
      RandomDigits(digits, r);
      // For r = 1234 under POWER_READING the three copies join to "+020.34 -06", 5 + 2 + 4
      // characters.
      std::memcpy(field, model.wattsHead, 5);
      std::memcpy(field + 5, digits + 1, 2);
      std::memcpy(field + 7, " -06", 4);
      return true;
    }
    case DISPLAY_DBM: std::memcpy(field, model.dbmHead, 5); break;
    case DISPLAY_RELATIVE:
      RelativeHead(field, settings.offset - model.relativeBase - settings.reference);
      break;
    case DISPLAY_TEST: std::memcpy(field, TEST_FIELD, FIELD_SIZE); return true;
    default: return false;
  }
  // A dBm reading with resolution 2 and r = 1234 ends up as "-017.34 +00"; the blanks keep the
  // exponent at its fixed place.
  DecimalPlaces(field + 5, settings.resolution, r);
  std::memcpy(field + 8, "+00", 3);
  return true;
}

void BuildPacket(char* packet, unsigned char head, unsigned char second, std::uint32_t word,
                 const char* field, int flag) {
  packet[0] = static_cast<char>(flag ? head | FLAG_BIT : head);
  packet[1] = static_cast<char>(second);
  // A wavelength of 1550 (0x060E) goes out as 0x06, 0x0E.
  packet[2] = static_cast<char>((word >> 8) & 0xFF);
  packet[3] = static_cast<char>(word & 0xFF);
  std::memcpy(packet + FIELD_OFFSET, field, FIELD_SIZE);
  packet[PACKET_SIZE] = 0;
}

void MinReflectionPacket(char* packet, std::uint32_t wavelength, int flag) {
  BuildPacket(packet, MIN_REFLECTION_MARK, 0, wavelength, MIN_REFLECTION_FIELD, flag);
}

void SeedOnce(int* pending) {
  if (!*pending) return;
  *pending = 0;
  // The generator is shared by the whole process, so seeding here restarts the sequence for its
  // other users too.
  VexaSRand(static_cast<unsigned>(VexaGetTime()));
}

// ---- Commands ----

bool ResolutionOf(std::int32_t value, int* resolution) {
  if (value < 0 || value > 4) return false;
  *resolution = value == 4 ? 3 : value;
  return true;
}

int DisplayModeOf(char letter) {
  switch (letter) {
    case 'W': return DISPLAY_WATTS;
    case 'D': return DISPLAY_DBM;
    case 'R': return DISPLAY_RELATIVE;
    case 'K': return DISPLAY_TEST;
    default: return -1;
  }
}

bool ChannelRange(std::int32_t channel, unsigned count, std::int32_t all, unsigned* first,
                  unsigned* last) {
  // A real channel is matched first, so a value of all below count would name just that one
  // channel.
  if (channel >= 0 && static_cast<std::uint32_t>(channel) < count) {
    *first = static_cast<unsigned>(channel);
    *last = *first + 1;
    return true;
  }
  if (all >= 0 && channel == all) {
    *first = 0;
    *last = count;
    return true;
  }
  return false;
}

bool SettingCommand(const CFrameArgs& args, SReadingSettings* channels, unsigned count,
                    std::int32_t all) {
  const char letter = args.Letter();
  const int mode = DisplayModeOf(letter);
  unsigned first = 0, last = 0;
  // Both refusals come before the loop, so a refused command leaves no channel half changed.
  if (!ChannelRange(args.Int(2), count, all, &first, &last)) return false;
  int resolution = 0;
  if (letter == 'C' && !ResolutionOf(args.Int(5), &resolution)) return false;
  const double value = letter == 'O' || letter == 'r' ? args.SignedDecimal(5, 10) : 0.0;
  for (unsigned k = first; k < last; ++k) {
    SReadingSettings& c = channels[k];
    // The last branch takes whatever letter is left, so a letter outside the listed ones would set
    // the reference to 0.
    if (mode >= 0) c.displayMode = mode;
    else if (letter == 'C') c.resolution = resolution;
    else if (letter == 'O') c.offset = value;
    else c.reference = value;
  }
  return true;
}

EOutcome NothingOnChannelZero(CSimulMod*, const CFrameArgs& args) {
  return Outcome(args.Int(2) == 0);
}

void TakeReference(SReadingSettings* channels, unsigned channel, int* report) {
  channels[channel].reference = REFERENCE_DBM;
  *report = static_cast<int>(channel);
}

int ReportReference(SReadingSettings* channels, int* report) {
  const int channel = *report;
  if (channel < 0) return -1;
  // Setting the value again overrides a reference that command r stored between F and this
  // emission, so the setting agrees with the packet sent.
  channels[channel].reference = REFERENCE_DBM;
  *report = -1;
  return channel;
}

void SendIdentity(CSimulMod* owner, const char* text) {
  const std::size_t length = std::strlen(text);
  bool counted = length >= 4;
  std::size_t announced = 0;
  // The loop stops at the first character that is no digit; announced is then meaningless, and the
  // test below ignores it.
  for (std::size_t i = 0; counted && i < 4; ++i) {
    counted = text[i] >= '0' && text[i] <= '9';
    announced = announced * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (!counted || announced + 4 <= length) {
    owner->InsertFifoOut(text, static_cast<unsigned>(length));
    return;
  }
  // Sized for the largest announcement, 9999 characters after the four digits; the text copied in
  // is shorter than announced + 4 here. "0010ABC" has 7 characters and gets 7 blanks, 14 in all.
  char reply[4 + 9999];
  std::memcpy(reply, text, length);
  std::memset(reply + length, ' ', announced + 4 - length);
  owner->InsertFifoOut(reply, static_cast<unsigned>(announced + 4));
}

// ---- Rates ----

std::uint32_t RatePeriod(std::int32_t rate) {
  // A rate of zero or less gives 0 instead of dividing by it.
  return rate > 0 ? static_cast<std::uint32_t>(10000 / rate) : 0;
}

unsigned PacketsPerEmission(std::int32_t rate) {
  switch (rate) {
    case 100: return 2;
    case 200: return 4;
    case 400: return 8;
    default: return 1;
  }
}

bool SetBurstRate(std::int32_t value, std::int32_t* rate, std::uint32_t* period) {
  *rate = value;
  // Only listed rates reach the period: 400 gives 25 ms x 8 packets = 200 ms, 50 gives 200 ms x 1.
  if (!IsOneOf(value, STREAM_RATES)) return false;
  *period = RatePeriod(value) * PacketsPerEmission(value);
  return true;
}

}  // namespace vexa6::powermeter
