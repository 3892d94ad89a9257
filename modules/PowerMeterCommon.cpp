// The pieces that the power-meter family's interpreters share.

#include "modules/PowerMeterCommon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <vexa6/clock.h>
#include <vexa6/simulmod.h>

namespace vexa6::powermeter {

namespace {

constexpr char SELF_TEST_REPLY[] = "OK--------";
constexpr char VERSION_REPLY[] = "SIMUL2.0";

// The three random digits of a reading: r mod 1000 with leading zeros.
void RandomDigits(char* digits, int r) {
  const int d = (r % 1000 + 1000) % 1000;
  digits[0] = static_cast<char>('0' + d / 100);
  digits[1] = static_cast<char>('0' + d / 10 % 10);
  digits[2] = static_cast<char>('0' + d % 10);
}

// The last `resolution` random digits, then blanks up to three places.
void DecimalPlaces(char* places, int resolution, int r) {
  char digits[3];
  RandomDigits(digits, r);
  const int shown = resolution < 0 ? 0 : resolution > 3 ? 3 : resolution;
  for (int i = 0; i < 3; ++i) places[i] = i < shown ? digits[3 - shown + i] : ' ';
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Sign, three digits and point of the relative reading v, truncated toward
// zero; a magnitude of 1000 or more keeps its first three digits.
void RelativeHead(char* head, double v) {
  const double whole = std::trunc(v);
  // Far beyond what the settings can reach, but keeps the conversion defined.
  const double magnitude = std::fmin(std::fabs(whole), 1e18);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03llu", static_cast<unsigned long long>(magnitude));
  head[0] = whole < 0 ? '-' : '+';
  std::memcpy(head + 1, digits, 3);
  head[4] = '.';
}

}  // namespace

bool ReadingField(char* field, const SReadingSettings& settings, const SReadingModel& model,
                  int r) {
  switch (settings.displayMode) {
    case DISPLAY_WATTS: {
      // Two random digits whatever the resolution.
      char digits[3];
      RandomDigits(digits, r);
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
  DecimalPlaces(field + 5, settings.resolution, r);
  std::memcpy(field + 8, "+00", 3);
  return true;
}

void BuildPacket(char* packet, unsigned char head, unsigned char second, std::uint32_t word,
                 const char* field, int flag) {
  packet[0] = static_cast<char>(flag ? head | FLAG_BIT : head);
  packet[1] = static_cast<char>(second);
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
  VexaSRand(static_cast<unsigned>(VexaGetTime()));
}

// ---- Command arguments ----

CFrameArgs::CFrameArgs(const char* frame, std::size_t readable)
    : m_frame(frame), m_readable(frame ? readable : 0) {}

char CFrameArgs::At(std::size_t offset) const { return offset < m_readable ? m_frame[offset] : 0; }

std::int32_t CFrameArgs::Int(std::size_t offset) const {
  std::size_t i = offset;
  while (i < m_readable && IsBlank(m_frame[i])) ++i;
  bool negative = false;
  if (i < m_readable && (m_frame[i] == '-' || m_frame[i] == '+')) negative = m_frame[i++] == '-';
  // Held at the 32-bit bounds while it is read, so that a run of digits of
  // any length neither overflows nor wraps.
  constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();
  const std::int64_t limit = negative ? MAX + 1 : MAX;
  std::int64_t magnitude = 0;
  for (; i < m_readable && m_frame[i] >= '0' && m_frame[i] <= '9'; ++i)
    magnitude = std::min(limit, magnitude * 10 + (m_frame[i] - '0'));
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

double CFrameArgs::SignedDecimal() const {
  const std::int32_t whole = Int(5);
  const double thousandths = Int(10) / 1000.0;
  if (whole > 0) return whole + thousandths;
  if (whole < 0) return whole - thousandths;
  return At(5) == '-' ? -thousandths : thousandths;
}

// ---- Setting commands ----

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

ERow SettingCommand(const CFrameArgs& args, SReadingSettings* channels, unsigned count,
                    std::int32_t all) {
  const char letter = args.Letter();
  const int mode = DisplayModeOf(letter);
  if (mode < 0 && letter != 'C' && letter != 'O' && letter != 'r') return ERow::OTHER;
  unsigned first = 0, last = 0;
  if (!ChannelRange(args.Channel(), count, all, &first, &last)) return ERow::REJECTED;
  int resolution = 0;
  if (letter == 'C' && !ResolutionOf(args.Value(), &resolution)) return ERow::REJECTED;
  const double value = letter == 'O' || letter == 'r' ? args.SignedDecimal() : 0.0;
  for (unsigned k = first; k < last; ++k) {
    SReadingSettings& c = channels[k];
    if (mode >= 0)
      c.displayMode = mode;
    else if (letter == 'C')
      c.resolution = resolution;
    else if (letter == 'O')
      c.offset = value;
    else
      c.reference = value;
  }
  return ERow::HANDLED;
}

ERow SingleChannelCommand(const CFrameArgs& args, CSimulMod* owner, std::uint32_t waitMs) {
  const bool channelZero = args.Channel() == 0;
  switch (args.Letter()) {
    case 'B':
    case 'E':
    case 'x': return ERow::HANDLED;
    case 'M': return channelZero ? ERow::HANDLED : ERow::REJECTED;
    case 'Q':
      owner->InsertFifoOut(STATUS_QUERY_REPLY, sizeof STATUS_QUERY_REPLY);
      return ERow::HANDLED;
    case 'c':
      if (!channelZero) return ERow::REJECTED;
      VexaSleep(waitMs);
      return ERow::HANDLED;
    default: return ERow::OTHER;
  }
}

void TakeReference(SReadingSettings* channels, unsigned channel, int* report) {
  channels[channel].reference = REFERENCE_DBM;
  *report = static_cast<int>(channel);
}

int ReportReference(SReadingSettings* channels, int* report) {
  const int channel = *report;
  if (channel < 0) return -1;
  channels[channel].reference = REFERENCE_DBM;
  *report = -1;
  return channel;
}

bool CustomaryCommand(CSimulMod* owner, char letter) {
  switch (letter) {
    case '!': owner->SetInterMode(0); return true;
    case '*': owner->SetInterMode(1); return true;
    case 'e': owner->SetEchoMode(1); return true;
    case 't': owner->InsertFifoOut(SELF_TEST_REPLY, sizeof SELF_TEST_REPLY - 1); return true;
    case 'v': owner->InsertFifoOut(VERSION_REPLY, sizeof VERSION_REPLY - 1); return true;
    default: return false;
  }
}

void SendIdentity(CSimulMod* owner, const char* text) {
  const std::size_t length = std::strlen(text);
  bool counted = length >= 4;
  std::size_t announced = 0;
  for (std::size_t i = 0; counted && i < 4; ++i) {
    counted = text[i] >= '0' && text[i] <= '9';
    announced = announced * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (!counted || announced + 4 <= length) {
    owner->InsertFifoOut(text, static_cast<unsigned>(length));
    return;
  }
  char reply[4 + 9999];
  std::memcpy(reply, text, length);
  std::memset(reply + length, ' ', announced + 4 - length);
  owner->InsertFifoOut(reply, static_cast<unsigned>(announced + 4));
}

// ---- Rates ----

std::uint32_t RatePeriod(std::int32_t rate) {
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
  if (!IsOneOf(value, STREAM_RATES)) return false;
  *period = RatePeriod(value) * PacketsPerEmission(value);
  return true;
}

}  // namespace vexa6::powermeter
