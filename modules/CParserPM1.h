// The single-channel power meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/modules/PowerMeterReading.h>
#include <vexa6/parser.h>

/// Interpreter of the single-channel power meters, module IDs 1, 3 and 4.
/// The simulated power is about -17 dBm (20 uW), its last digits random.
/// While interrupt mode is on it streams 15-byte reading packets into the BC
/// buffer at the rate set by "S" (1 to 400 readings per 10 s, in bursts of up
/// to 8 packets every 200 ms above 50), and once after each "F" the
/// reference packet.
///
/// Commands (letter at offset 1, channel at 2, value at 5, thousandths of a
/// signed decimal at 10; the meter's one channel is 0): "!" "*" interrupt
/// mode; "?" a reading packet; "B" "E" "x" nothing; "C" resolution; "D" "K"
/// "R" "W" display mode; "F" take a reference; "L" wavelength; "M" nothing;
/// "O" offset; "Q" two bytes 0x00 0x01; "S" rate; "T" clear the status byte
/// but bit 7; "c" wait 15 s; "e" echo mode; "i" identity (selector 1 or 2);
/// "r" reference; "t" self test; "v" version. Anything else is rejected
/// (WM_MOD_CMD_ERROR when notification is asked for). ParseCommand always
/// returns 1.
class VEXA6_API CParserPM1 : public CParser {
 public:
  /// The initial settings: watts, resolution 3, 850 nm, reference -14.7 dBm,
  /// offset 0, 10 readings per 10 s.
  CParserPM1(unsigned slot, CSimulMod* owner);
  /// Copies every setting; the copy has a lock of its own.
  CParserPM1(const CParserPM1& other);
  /// Copies every setting.
  CParserPM1& operator=(const CParserPM1& other);
  /// Nothing beyond the base.
  ~CParserPM1() override;

  /// Handles one command frame (see the class comment) and posts the
  /// completion message when notify is set. Always returns 1.
  int ParseCommand(const char* frame, int notify) override;
  /// The reading packets due at the rate's period, then the reference packet
  /// if an "F" is waiting to be reported; returns the bytes appended.
  unsigned IsInterRequested() override;

  /// Room that the packet builders need: a packet and its 0 byte.
  static constexpr unsigned PACKET_BUFFER = vexa6::powermeter::PACKET_SIZE + 1;

 protected:
  /// A reading packet for the current settings and its 0 byte into packet
  /// (PACKET_BUFFER bytes); a nonzero flag sets bit 7 of byte 0. Returns 1,
  /// or 0 for a display mode outside 0 to 3.
  int GetRandomPacket(char* packet, int flag);
  /// The reference packet and its 0 byte into packet (PACKET_BUFFER bytes).
  /// Returns 1.
  int GetReferencePacket(char* packet, int flag);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Reading(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Reference(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Rate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Setting(const vexa6::simulator::CFrameArgs& args);

  // With m_lock held.
  int BuildReading(char* packet, int flag);
  void BuildReference(char* packet, int flag);

  // Guards every field below and the last emission tick: commands change
  // them on the sending thread while the polling thread emits. It is also
  // the reference lock: an "F" and the emission that reports it never
  // interleave, so each "F" is reported once.
  mutable std::mutex m_lock;
  // The settings and what waits to be reported: copied whole, under both
  // locks.
  struct SState {
    std::uint32_t period = 1000;
    vexa6::powermeter::SReadingSettings reading{vexa6::powermeter::DISPLAY_WATTS, 3, -14.7, 0.0};
    std::int32_t wavelength = 850;
    int referenceReport = -1;  // 0 while a reference packet waits
    int seedPending = 1;
    std::int32_t rate = 10;
  };
  SState m_state;
};
