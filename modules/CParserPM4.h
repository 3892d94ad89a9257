// The four-channel power meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/modules/PowerMeterReading.h>
#include <vexa6/parser.h>

/// Interpreter of the four-channel power meters, module IDs 5 to 8. Each
/// channel (0 to 3) has its own display mode, resolution, wavelength,
/// reference and offset, and reads as the single-channel meter does. While
/// interrupt mode is on, every 400 ms it streams one 15-byte reading packet
/// per channel into the BC buffer (byte 1 holds the channel times 8), and
/// once after each "F" the reference packet of its channel.
///
/// Commands (letter at offset 1, channel at 2, value at 5, thousandths of a
/// signed decimal at 10; channel 4 means all four where a setting allows
/// it): "!" "*" interrupt mode; "?" the reading packet of a channel, or of
/// all four; "B" "E" "x" nothing; "C" resolution; "D" "K" "R" "W" display
/// mode; "F" take a reference on channel 0 to 3; "L" wavelength, 700 to 2000
/// nm; "O" offset; "Q" two bytes 0x00 0x01; "T" clear the status byte but
/// bit 7; "c" wait 15 s (60 s for all channels); "e" echo mode; "i" identity
/// (selector 1 to 8); "r" reference; "t" self test; "v" version. Anything
/// else is rejected, "S" and "M" included. ParseCommand always returns 1.
class VEXA6_API CParserPM4 : public CParser {
 public:
  /// Channels of the meter.
  static constexpr unsigned CHANNELS = 4;
  /// The channel argument that names all channels at once.
  static constexpr std::int32_t ALL_CHANNELS = 4;
  /// Room that the packet builders need: a packet and its 0 byte.
  static constexpr unsigned PACKET_BUFFER = vexa6::powermeter::PACKET_SIZE + 1;
  /// Time between two emissions; no command changes it.
  static constexpr std::uint32_t PERIOD_MS = 400;

  /// Every channel in watts, resolution 3, 850 nm, reference -14.7 dBm,
  /// offset 0.
  CParserPM4(unsigned slot, CSimulMod* owner);
  /// Copies every setting; the copy has a lock of its own.
  CParserPM4(const CParserPM4& other);
  /// Copies every setting.
  CParserPM4& operator=(const CParserPM4& other);
  /// Nothing beyond the base.
  ~CParserPM4() override;

  /// Handles one command frame (see the class comment) and posts the
  /// completion message when notify is set. Always returns 1.
  int ParseCommand(const char* frame, int notify) override;
  /// Every 400 ms the reading packets of channels 0 to 3, then the reference
  /// packet if an "F" is waiting to be reported; returns the bytes appended
  /// (60 or 75).
  unsigned IsInterRequested() override;

 protected:
  /// Channel's reading packet and its 0 byte into packet (PACKET_BUFFER
  /// bytes); a nonzero flag sets bit 7 of byte 0. Returns 1, or 0 for a
  /// channel above 3 or a display mode outside 0 to 3.
  int GetRandomPacket(char* packet, unsigned channel, int flag);
  /// Channel's reference packet and its 0 byte into packet. Returns 1, or 0
  /// for a channel above 3.
  int GetReferencePacket(char* packet, unsigned channel, int flag);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Reading(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Reference(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Setting(const vexa6::simulator::CFrameArgs& args);

  // With m_lock held.
  int BuildReading(char* packet, unsigned channel, int flag);
  void BuildReference(char* packet, unsigned channel, int flag);

  // Guards every field below and the last emission tick; it is also the
  // reference lock (see CParserPM1).
  mutable std::mutex m_lock;
  // The settings and what waits to be reported: copied whole, under both
  // locks.
  struct SState {
    vexa6::powermeter::SReadingSettings reading[CHANNELS];
    std::int32_t wavelength[CHANNELS] = {850, 850, 850, 850};
    int referenceReport = -1;  // the channel whose reference packet waits
    int seedPending = 1;
  };
  SState m_state;
};
