// The variable attenuator's command interpreter.
#pragma once

#include <cstdint>
#include <mutex>

#include <vexa6/export.h>
#include <vexa6/modules/CommandHandlers.h>
#include <vexa6/parser.h>

/// Interpreter of the variable optical attenuators, module IDs 56, 57, 64,
/// 65 and 67. It keeps an attenuation (negative dB: -0.38 the least, -65 the
/// most) and a wavelength, and answers in fixed-width texts: an attenuation
/// as "%+08.3f" (8 bytes), a wavelength as "%06.1f" sent as 8 bytes (the
/// text, a zero byte, a zero byte), the setting as
/// "%06.1f;%+08.3f;%+08.3f;%+08.3f" sent as 33 bytes. A text wider than its
/// field is cut to those bytes.
///
/// Commands (the letter at offset 1): "?" the attenuation; "A" moves to
/// I - F/1000 (I at offset 2, F at offset 7, both decimal), blocking for
/// the distance x 8000/65 ms, and replies the new value; "C" blocks 8 s and
/// replies the attenuation; "G", "S" nothing; "HA" nothing, "HD" the
/// attenuation; "L" sets the wavelength to I + F/1000 and replies the
/// setting; "OFF" nothing; "a" + b/h/i/u the low limit, high limit, span or
/// attenuation; "l" + b/h/i/u the same for the wavelength; "e" echo mode;
/// "i" identity; "t" self test; "v" version. Anything else is rejected
/// (WM_MOD_CMD_ERROR when notification is asked for, no reply). No setting
/// is checked against the limits. ParseCommand always returns 1. The
/// interpreter never streams.
class VEXA6_API CParserFVA : public CParser {
 public:
  /// Initial settings: attenuation -0.38 dB, wavelength 1310 nm.
  CParserFVA(unsigned slot, CSimulMod* owner);
  /// Field-wise copy.
  CParserFVA(const CParserFVA& other);
  /// Field-wise copy.
  CParserFVA& operator=(const CParserFVA& other);
  /// Nothing to release.
  ~CParserFVA() override;

  /// Handles one frame; always 1.
  int ParseCommand(const char* frame, int notify) override;

  /// Time that a move over the full 65 dB takes, and the blocking of "C".
  static constexpr std::uint32_t FULL_TRAVEL_MS = 8000;
  /// Bytes sent for every attenuation or wavelength reply.
  static constexpr unsigned VALUE_REPLY_SIZE = 8;
  /// Bytes sent for the setting text of "L".
  static constexpr unsigned SETTING_REPLY_SIZE = 33;

 private:
  // The command handlers; the table is in ParseCommand.
  vexa6::simulator::EOutcome Attenuation(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Move(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Calibrate(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome HCommand(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Wavelength(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Limit(const vexa6::simulator::CFrameArgs& args);
  vexa6::simulator::EOutcome Identity(const vexa6::simulator::CFrameArgs& args);

  double Current() const;              // the attenuation, read under m_lock
  void SendAttenuation(double value);  // as its 8-byte text

  // Several threads may command one interpreter; "A" reads the attenuation
  // before its wait and stores the new one after it, the lock not held
  // across the wait so that queries go on answering meanwhile.
  mutable std::mutex m_lock;
  // The settings: copied whole, under both locks.
  struct SState {
    double attenuation = -0.38;
    double attenuationLow = -0.38;
    double attenuationHigh = -65.0;
    double wavelength = 1310.0;
    double wavelengthLow = 700.0;
    double wavelengthHigh = 1350.0;
  };
  SState m_state;
};
