// What the power-meter family's interpreters (CParserPM1, CParserPM4,
// CParserCPM, CParserORL, CParserPDL) have in common: the reading field and
// the 15-byte packets built around it, the reading of command arguments at
// their fixed offsets, the setting commands that act on a channel's reading
// settings, the rate table of the streams and the identity replies.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vexa6/clock.h>
#include <vexa6/modules/PowerMeterReading.h>

#include "simulator/commands.h"

class CSimulMod;

namespace vexa6::powermeter {

// ---- Packets and reading fields ----

/// Characters of a reading field: sign, three digits, point, three decimal
/// places, the exponent's sign and two digits.
inline constexpr unsigned FIELD_SIZE = 11;
/// Where the reading field starts in a packet.
inline constexpr unsigned FIELD_OFFSET = 4;

/// Byte 0 of the reference packet ("!").
inline constexpr unsigned char REFERENCE_MARK = 0x21;
/// Byte 0 of the minimum-reflection packet.
inline constexpr unsigned char MIN_REFLECTION_MARK = 0x11;
/// Set in byte 0 by a builder given a nonzero flag.
inline constexpr unsigned char FLAG_BIT = 0x80;

/// The reference that command F takes, in dBm.
inline constexpr double REFERENCE_DBM = -17.456;
/// The reading field of the reference packet.
inline constexpr char REFERENCE_FIELD[] = "-017.456+00";
/// The reading field of the minimum-reflection packet.
inline constexpr char MIN_REFLECTION_FIELD[] = "-053.500+00";
/// The reading field of display mode 3.
inline constexpr char TEST_FIELD[] = "+123.456+78";

/// How a meter shows its simulated power: the first five characters of its
/// watts and dBm readings, and the base of its relative reading, whose
/// integer part is offset - relativeBase - reference.
struct SReadingModel {
  const char* wattsHead;  ///< "+020." for about 20 uW
  const char* dbmHead;    ///< "-017." for about -17 dBm
  double relativeBase;    ///< 17.0 for the power meters
};

/// The power meters' power (PM1, PM4, CPM): about -17 dBm.
inline constexpr SReadingModel POWER_READING{"+020.", "-017.", 17.0};
/// The return-loss readings (ORL, and the PDL meter's reflection mode).
inline constexpr SReadingModel REFLECTION_READING{"+039.", "-014.", 61.0};

/// Writes the 11-character reading field (no terminator) of settings under
/// model; r is the one random draw of the reading (0 to 32767), whose value
/// mod 1000 gives the random digits. Returns false, leaving the field as it
/// was, for a display mode outside 0 to 3.
bool ReadingField(char* field, const SReadingSettings& settings, const SReadingModel& model, int r);

/// Writes a packet: head in byte 0 (with FLAG_BIT when flag is nonzero),
/// second in byte 1, the low 16 bits of word in bytes 2 and 3, most
/// significant first, the 11 characters of field in bytes 4 to 14, and a 0
/// byte at index 15.
void BuildPacket(char* packet, unsigned char head, unsigned char second, std::uint32_t word,
                 const char* field, int flag);

/// The minimum-reflection packet (PACKET_SIZE + 1 bytes) for a meter at
/// wavelength (nm, low 16 bits sent).
void MinReflectionPacket(char* packet, std::uint32_t wavelength, int flag);

/// Seeds the process-wide generator with the time of day in seconds once:
/// when *pending is nonzero, which it then clears.
void SeedOnce(int* pending);

/// True when value is one of list.
template <std::size_t N>
constexpr bool IsOneOf(std::int32_t value, const int (&list)[N]) {
  for (int item : list)
    if (item == value) return true;
  return false;
}

// ---- Commands ----

/// The resolution rule of command C: 0 to 3 are taken as they are, 4 is
/// taken as 3; any other value is refused (false) and nothing is stored.
bool ResolutionOf(std::int32_t value, int* resolution);

/// The display mode that a letter selects (D, K, R, W); -1 for any other.
int DisplayModeOf(char letter);

/// Whether a channel argument names channels of a meter with count
/// channels: a channel below count names itself; all, when it is not
/// negative, names every channel. Gives the first and one-past-last index.
bool ChannelRange(std::int32_t channel, unsigned count, std::int32_t all, unsigned* first,
                  unsigned* last);

/// The setting commands that act on the reading settings of the channels
/// that the channel argument (offset 2) names (see ChannelRange): C
/// resolution (value at 5), D K R W display mode, O offset and r reference
/// (signed decimals at 5 and 10). Call it for those letters only, with the
/// interpreter's lock held. False when refused; nothing is stored then.
bool SettingCommand(const vexa6::simulator::CFrameArgs& args, SReadingSettings* channels,
                    unsigned count, std::int32_t all);

/// "M" of the single-channel meters (PM1, CPM, ORL): nothing on channel 0,
/// refused on any other.
vexa6::simulator::EOutcome NothingOnChannelZero(CSimulMod* owner,
                                                const vexa6::simulator::CFrameArgs& args);

/// "c" of the single-channel meters: blocks the calling thread for
/// CALIBRATION_MS on channel 0, and is refused at once on any other. Never
/// run with the interpreter's lock held.
template <std::uint32_t CALIBRATION_MS>
vexa6::simulator::EOutcome CalibrateChannelZero(CSimulMod*,
                                                const vexa6::simulator::CFrameArgs& args) {
  if (args.Int(2) != 0) return vexa6::simulator::EOutcome::REJECTED;
  VexaSleep(CALIBRATION_MS);
  return vexa6::simulator::EOutcome::HANDLED;
}

/// Command F of the power meters: takes the reference on channel (its
/// reference becomes REFERENCE_DBM) and makes its report wait for the next
/// emission; one report waits at a time, the last taken. Call it, and
/// ReportReference, with the interpreter's lock held: that lock is the
/// reference lock, so that each report goes out exactly once.
void TakeReference(SReadingSettings* channels, unsigned channel, int* report);

/// The emission's side of F: when a report waits, sets the reference of its
/// channel to REFERENCE_DBM again, clears the report and returns the
/// channel, whose reference packet the emission then sends; -1 when none
/// waits.
int ReportReference(SReadingSettings* channels, int* report);

/// Puts an identity text into the output FIFO with the length that its four
/// leading digits announce (the digits and the characters they count), in
/// one piece: a text shorter than that is completed with blanks, so a host
/// that trusts the digits never reads into the next reply. A text without
/// four leading digits, or longer than announced, goes as it is.
void SendIdentity(CSimulMod* owner, const char* text);

// ---- Rates of the streams ----

/// Rates, in readings per 10 s, that the PM1, ORL and PDL meters accept.
inline constexpr int STREAM_RATES[] = {1, 5, 10, 50, 100, 200, 400};
/// The longest burst that a rate gives: 8 packets for 400.
inline constexpr unsigned MAX_PACKETS_PER_EMISSION = 8;

/// 10000 / rate ms, truncated: the time between two readings at rate (> 0).
std::uint32_t RatePeriod(std::int32_t rate);

/// Reading packets per emission of the PM1 and ORL meters: 2 for 100, 4 for
/// 200, 8 for 400, 1 for any other rate. With the 200 ms period of those
/// rates, the bursts make up the rate.
unsigned PacketsPerEmission(std::int32_t rate);

/// The rate command of the PM1 and ORL meters (channel already checked):
/// the value is stored as the rate before it is checked, so a refused value
/// still replaces the rate (and with it the packets per emission) while the
/// period stays. An accepted value sets the period to the time of one burst:
/// 10000 / rate ms for rates up to 50, 200 ms above. Returns whether the
/// value was accepted.
bool SetBurstRate(std::int32_t value, std::int32_t* rate, std::uint32_t* period);

}  // namespace vexa6::powermeter
