// The module families: which kind of module a module ID stands for. The
// simulator picks its command interpreter by the family, and the decoders
// and the vexa console read a module's records by it.
#pragma once

#include <cstdint>

#include "vexa6/export.h"

namespace vexa6 {

/// A family of modules: those that one command interpreter of the simulator
/// answers (the fast power meters' three variants share one family).
enum class EModuleFamily {
  NONE,                      ///< a module ID that no interpreter serves
  WAVELENGTH_METER,          ///< CParserWave
  TUNABLE_SWEEP,             ///< CParserTMS
  MULTI_WAVELENGTH_METER,    ///< CParserMWM
  VARIABLE_ATTENUATOR,       ///< CParserFVA
  SPECTRUM_ANALYSER,         ///< CParserOSA
  POLARIZATION_MODULE,       ///< CParserPolar
  FAST_POWER_METER,          ///< CParserFPM1, CParserFPM2, CParserFPM4
  PMD_ANALYSER,              ///< CParserPmd
  PMD_SUPPORT_MODULE,        ///< CParserPmdSupp
  POWER_METER,               ///< CParserPM1
  FOUR_CHANNEL_POWER_METER,  ///< CParserPM4
  CPM_POWER_METER,           ///< CParserCPM
  RETURN_LOSS_METER,         ///< CParserORL
  PDL_METER,                 ///< CParserPDL
};

/// The family of moduleId, compared as the whole 32-bit value as the
/// simulator compares it (65,857 is not 321), or NONE.
VEXA6_API EModuleFamily ModuleFamily(std::uint32_t moduleId);

/// The family's name as the vexa console shows it ("wavelength meter"), or
/// "no interpreter" for NONE and for a value outside the enumeration.
VEXA6_API const char* FamilyName(EModuleFamily family);

}  // namespace vexa6
