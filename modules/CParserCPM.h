// The CPM power meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/modules/PowerMeterReading.h>
#include <vexa6/parser.h>

/// Interpreter of the CPM power meters, module IDs 20 and 21: the
/// single-channel meter of CParserPM1 with a decimal wavelength sent in
/// tenths of a nanometre, byte 1 of every packet turning to 4 twelve minutes
/// after the interpreter was made, one reading per emission at the period
/// that "S" sets (1, 5, 10, 20 or 50 readings per 10 s), an "H" command, and
/// identity texts of its own (the first depends on the registered module
/// ID: 20, or any other).
///
/// Commands are those of CParserPM1, with "H" ("A" or "D" at offset 2),
/// "L" (integer part at 5, thousandths at 10), "S" and "i" (selector 1 to 3)
/// as stated above. ParseCommand always returns 1.
class VEXA6_API CParserCPM : public CParser {
 public:
  /// Time after construction at which byte 1 of the packets turns to 4.
  static constexpr std::uint32_t TWELVE_MINUTES_MS = 720000;
  /// Room that the packet builders need: a packet and its 0 byte.
  static constexpr unsigned PACKET_BUFFER = vexa6::powermeter::PACKET_SIZE + 1;

  /// The initial settings of CParserPM1 (850.0 nm, one reading a second);
  /// the twelve minutes start now, on the clock seam.
  CParserCPM(unsigned slot, CSimulMod* owner);
  /// Copies the settings and the twelve-minute flag as it stands; the copy
  /// has a lock of its own and no twelve minutes of its own.
  CParserCPM(const CParserCPM& other);
  /// Copies the settings and the twelve-minute flag as it stands.
  CParserCPM& operator=(const CParserCPM& other);
  /// Nothing beyond the base.
  ~CParserCPM() override;

  /// Handles one command frame (see the class comment) and posts the
  /// completion message when notify is set. Always returns 1.
  int ParseCommand(const char* frame, int notify) override;
  /// One reading packet at the period, then the reference packet if an "F"
  /// is waiting to be reported; returns the bytes appended (15 or 30).
  unsigned IsInterRequested() override;

 protected:
  /// A reading packet for the current settings and its 0 byte into packet
  /// (PACKET_BUFFER bytes); a nonzero flag sets bit 7 of byte 0. Returns 1,
  /// or 0 for a display mode outside 0 to 3.
  int GetRandomPacket(char* packet, int flag);
  /// The reference packet and its 0 byte into packet. Returns 1.
  int GetReferencePacket(char* packet, int flag);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Reading(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Reference(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome HSetting(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Rate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Setting(const vexa6::simulator::CFrameArgs& args);

  // With m_lock held.
  int BuildReading(char* packet, int flag);
  void BuildReference(char* packet, int flag);
  int TwelveMinuteFlag() const;

  // Guards every field below and the last emission tick; it is also the
  // reference lock (see CParserPM1).
  mutable std::mutex m_lock;
  // The settings, what waits to be reported and the twelve-minute flag:
  // copied whole, under both locks.
  struct SState {
    std::uint32_t period = 1000;
    vexa6::powermeter::SReadingSettings reading{vexa6::powermeter::DISPLAY_WATTS, 3, -14.7, 0.0};
    double wavelength = 850.0;
    int referenceReport = -1;  // 0 while a reference packet waits
    int hSetting = 1;
    int seedPending = 1;
    int twelveMinutes = 0;  // latches once set
  };
  SState m_state;
  // The twelve minutes are measured on the clock seam whenever a packet is
  // built, not by a timer: nothing runs on the interpreter's behalf, so
  // nothing can outlive it. Each interpreter has its own: a copy takes the
  // flag as it stands, not the timer.
  bool m_timerArmed = false;
  std::uint32_t m_createdTick = 0;
};
