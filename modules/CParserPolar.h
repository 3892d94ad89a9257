// The polarization module's command interpreter.
#pragma once

#include <vexa6/export.h>
#include <vexa6/parser.h>

/// Interpreter of the polarization modules, module IDs 287, 288 and 289. It
/// keeps no settings: every command is answered the same way whatever came
/// before.
///
/// Commands (the letter at offset 1): "!", "*", "A", "C", "D", "F", "G",
/// "L", "M", "N", "P", "T", "Z", "x" nothing (interrupt mode is left as it
/// is); "90" nothing; "B" replies "0"; "HA", "HD" nothing; "Q" replies
/// "01,0"; "e" echo mode; "i1" to "i3" identity; "t" self test; "v"
/// version. Anything else is rejected: no reply, WM_MOD_CMD_ERROR when
/// notification is asked for, and ParseCommand returns 0, so the simulator
/// reports the frame as not executed as well (a second WM_MOD_CMD_ERROR, or
/// a result of 0).
class VEXA6_API CParserPolar : public CParser {
 public:
  /// The base's initialisation only.
  CParserPolar(unsigned slot, CSimulMod* owner);
  /// Copies the base's fields.
  CParserPolar(const CParserPolar&) = default;
  /// Copies the base's fields.
  CParserPolar& operator=(const CParserPolar&) = default;
  /// Nothing to release.
  ~CParserPolar() override;

  /// Handles one frame; 1 when handled, 0 when rejected (also for an
  /// interpreter without owner).
  int ParseCommand(const char* frame, int notify) override;
};
