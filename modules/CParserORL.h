// The return-loss meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/modules/PowerMeterReading.h>
#include <vexa6/parser.h>

/// Interpreter of the return-loss meter, module ID 66. It reads like the
/// single-channel power meter with values of its own: relative readings of
/// about -46 dB by default, about 39 uW in watts, about -14 dBm. While
/// interrupt mode is on it streams 15-byte reading packets into the BC
/// buffer at the rate set by "S" (as CParserPM1 does); after each "O" the
/// first packet of the next emission is the minimum-reflection packet.
///
/// Commands (letter at offset 1, channel at 2, value at 5, thousandths of a
/// signed decimal at 10; the one channel is 0): "!" "*" interrupt mode; "?"
/// a reading packet; "B" "E" "F" "x" "z" nothing; "C" resolution; "D" "K"
/// "R" "W" display mode; "L" wavelength; "M" nothing; "O" offset, and a
/// minimum-reflection packet follows; "P" an entry of the wavelength pair
/// (entry number at 5, value at 7); "Q" two bytes 0x00 0x01; "S" rate; "c"
/// wait 10 s; "e" echo mode; "i" identity (selector 1 or 2); "t" self test;
/// "v" version. Anything else is rejected, "T" and "r" included.
/// ParseCommand always returns 1.
class VEXA6_API CParserORL : public CParser {
 public:
  /// Room that the packet builders need: a packet and its 0 byte.
  static constexpr unsigned PACKET_BUFFER = vexa6::powermeter::PACKET_SIZE + 1;

  /// The initial settings: relative readings, resolution 3, 1310 nm,
  /// reference -14.65 dBm, offset 0, 5 readings per 10 s, wavelength pair
  /// 1310 and 1550 nm.
  CParserORL(unsigned slot, CSimulMod* owner);
  /// Copies every setting; the copy has a lock of its own.
  CParserORL(const CParserORL& other);
  /// Copies every setting.
  CParserORL& operator=(const CParserORL& other);
  /// Nothing beyond the base.
  ~CParserORL() override;

  /// Handles one command frame (see the class comment) and posts the
  /// completion message when notify is set. Always returns 1.
  int ParseCommand(const char* frame, int notify) override;
  /// The packets due at the rate's period, the first of them the
  /// minimum-reflection packet when an "O" waits to be reported; returns the
  /// bytes appended.
  unsigned IsInterRequested() override;

 protected:
  /// A reading packet for the current settings and its 0 byte into packet
  /// (PACKET_BUFFER bytes); a nonzero flag sets bit 7 of byte 0. Returns 1,
  /// or 0 for a display mode outside 0 to 3.
  int GetRandomPacket(char* packet, int flag);
  /// The minimum-reflection packet at this meter's wavelength and its 0 byte
  /// into packet. Returns 1.
  int GetMinReflectionPacket(char* packet, int flag);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Reading(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Offset(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome WavelengthPair(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Rate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Setting(const vexa6::simulator::CFrameArgs& args);

  int BuildReading(char* packet, int flag);  // with m_lock held

  // Guards every field below and the last emission tick: commands change
  // them on the sending thread while the polling thread emits, and an "O"
  // is reported by exactly one emission.
  mutable std::mutex m_lock;
  // The settings and what waits to be reported: copied whole, under both
  // locks.
  struct SState {
    std::uint32_t period = 2000;
    vexa6::powermeter::SReadingSettings reading{vexa6::powermeter::DISPLAY_RELATIVE, 3, -14.65,
                                                0.0};
    std::int32_t wavelength = 1310;
    int minReflectionReport = -1;  // 0 while a minimum-reflection packet waits
    int seedPending = 1;
    std::int32_t rate = 5;
    std::int32_t wavelengthPair[2] = {1310, 1550};  // kept, never reported
  };
  SState m_state;
};
