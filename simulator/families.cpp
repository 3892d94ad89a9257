// The module families: their names, and the family of a module ID as the
// factory table gives it.

#include <vexa6/families.h>

#include "simulator/factory.h"

namespace vexa6 {

// Finds the family of a module ID through the factory table, so that family and interpreter class
// come from the same row, and gives the text that names a family. An ID in no row yields NONE,
// which is named "no interpreter".
EModuleFamily ModuleFamily(std::uint32_t moduleId) {
  const simulator::FactoryRow* row = simulator::FindFactoryRow(moduleId);
  return row ? row->family : EModuleFamily::NONE;
}

const char* FamilyName(EModuleFamily family) {
  switch (family) {
    case EModuleFamily::NONE: break;
    case EModuleFamily::WAVELENGTH_METER: return "wavelength meter";
    case EModuleFamily::TUNABLE_SWEEP: return "tunable sweep";
    case EModuleFamily::MULTI_WAVELENGTH_METER: return "multi-wavelength meter";
    case EModuleFamily::VARIABLE_ATTENUATOR: return "variable attenuator";
    case EModuleFamily::SPECTRUM_ANALYSER: return "spectrum analyser";
    case EModuleFamily::POLARIZATION_MODULE: return "polarization module";
    case EModuleFamily::FAST_POWER_METER: return "fast power meter";
    case EModuleFamily::PMD_ANALYSER: return "PMD analyser";
    case EModuleFamily::PMD_SUPPORT_MODULE: return "PMD support module";
    case EModuleFamily::POWER_METER: return "power meter";
    case EModuleFamily::FOUR_CHANNEL_POWER_METER: return "4-channel power meter";
    case EModuleFamily::CPM_POWER_METER: return "CPM power meter";
    case EModuleFamily::RETURN_LOSS_METER: return "return-loss meter";
    case EModuleFamily::PDL_METER: return "PDL meter";
  }
  // Reached by NONE, which breaks out of the switch, and by a value outside the enumerators.
  // Without a default label, a compiler that checks enum switches can report an enumerator left
  // without a name.
  return "no interpreter";
}

}  // namespace vexa6
