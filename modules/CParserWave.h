// The wavelength meter's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// Interpreter of the wavelength meters, module IDs 321 and 322. A reading is
/// the text "%.3f %.2f 0x%.8x" (wavelength in nm, power, status word) and its
/// zero byte: on request with "?", or every 500 ms into the BC buffer while
/// interrupt mode is on. Wavelength and power follow bounded random walks;
/// ID 321 shows the wavelength 0.8 nm lower.
///
/// Commands (the letter at offset 1; arguments are not read): "!" and "*"
/// interrupt mode off and on; "?" a reading; "B", "Q" nothing; "C" and "N"
/// wait 6 s and 4 s and make the next reading show status bit 10 or 8 with
/// probability 1/5; "e" echo mode; "i" identity; "t" self test; "v" version.
/// Any other letter is rejected (WM_MOD_CMD_ERROR when notification is
/// asked for). ParseCommand always returns 1.
class VEXA6_API CParserWave : public CParser {
 public:
  /// Initial state; seeds the process-wide generator with the time of day.
  CParserWave(unsigned slot, CSimulMod* owner);
  /// Field-wise copy.
  CParserWave(const CParserWave& other);
  /// Field-wise copy.
  CParserWave& operator=(const CParserWave& other);
  ~CParserWave() override;

  int ParseCommand(const char* frame, int notify) override;
  /// One reading into the BC buffer at most every 500 ms; returns its size
  /// with the zero byte.
  unsigned IsInterRequested() override;

  /// Minimum time between two emissions.
  static constexpr std::uint32_t PERIOD_MS = 500;
  /// Room that GetRandomPacket needs.
  static constexpr unsigned PACKET_SIZE = 36;

 protected:
  /// Advances the walks and writes one reading with its terminator into
  /// buffer (PACKET_SIZE bytes). Returns 1.
  int GetRandomPacket(char* buffer);

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Reading(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Calibrate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome NCommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);

  int BuildReading(char* buffer);  // with m_lock held

  // Guards the fields below: "?" builds readings on the sending thread while
  // the polling thread emits.
  mutable std::mutex m_lock;
  // The settings and the random walks: copied whole, under both locks.
  struct SState {
    std::uint32_t period = PERIOD_MS;
    int bit10Request = 0;
    int bit8Request = 0;
    std::int32_t wavelength = 1556354;  // thousandths of a nanometre
    std::int32_t power = 275161;        // thousandths
    std::uint32_t status = 0x60000000;
  };
  SState m_state;
};
