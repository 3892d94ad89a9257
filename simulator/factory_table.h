// One row per interpreter class: its family, how to make it, its module
// IDs. A module ID in no row gets no interpreter, and every frame for its
// slot is refused. A new module ID goes into the list of its row; the checks
// below the table refuse to compile a table that names an ID twice.
#pragma once

#include <vexa6/modules/CParserCPM.h>
#include <vexa6/modules/CParserFPM1.h>
#include <vexa6/modules/CParserFPM2.h>
#include <vexa6/modules/CParserFPM4.h>
#include <vexa6/modules/CParserFVA.h>
#include <vexa6/modules/CParserMWM.h>
#include <vexa6/modules/CParserORL.h>
#include <vexa6/modules/CParserOSA.h>
#include <vexa6/modules/CParserPDL.h>
#include <vexa6/modules/CParserPM1.h>
#include <vexa6/modules/CParserPM4.h>
#include <vexa6/modules/CParserPmd.h>
#include <vexa6/modules/CParserPmdSupp.h>
#include <vexa6/modules/CParserPolar.h>
#include <vexa6/modules/CParserTMS.h>
#include <vexa6/modules/CParserWave.h>

namespace vexa6::simulator {

using F = EModuleFamily;

inline constexpr FactoryRow FACTORY_TABLE[] = {
    {F::WAVELENGTH_METER, &Make<CParserWave>, MODULE_IDS<321, 322>},
    {F::VARIABLE_ATTENUATOR, &Make<CParserFVA>, MODULE_IDS<56, 57, 64, 65, 67>},
    {F::SPECTRUM_ANALYSER, &Make<CParserOSA>, MODULE_IDS<323, 324>},
    {F::POLARIZATION_MODULE, &Make<CParserPolar>, MODULE_IDS<287, 288, 289>},
    {F::TUNABLE_SWEEP, &Make<CParserTMS>, MODULE_IDS<355, 356>},
    {F::MULTI_WAVELENGTH_METER, &Make<CParserMWM>, MODULE_IDS<351, 4706>},
    {F::POWER_METER, &Make<CParserPM1>, MODULE_IDS<1, 3, 4>},
    {F::FOUR_CHANNEL_POWER_METER, &Make<CParserPM4>, MODULE_IDS<5, 6, 7, 8>},
    {F::CPM_POWER_METER, &Make<CParserCPM>, MODULE_IDS<20, 21>},
    {F::RETURN_LOSS_METER, &Make<CParserORL>, MODULE_IDS<66>},
    {F::PDL_METER, &Make<CParserPDL>, MODULE_IDS<286>},
    {F::FAST_POWER_METER, &Make<CParserFPM1>, MODULE_IDS<358, 359, 360, 361>},
    {F::FAST_POWER_METER, &Make<CParserFPM2>, MODULE_IDS<362, 363, 364, 365>},
    {F::FAST_POWER_METER, &Make<CParserFPM4>, MODULE_IDS<366, 367, 368, 369>},
    {F::PMD_ANALYSER, &Make<CParserPmd>, MODULE_IDS<285>},
    {F::PMD_SUPPORT_MODULE, &Make<CParserPmdSupp>, MODULE_IDS<352>},
};

namespace table_checks {

consteval bool EveryRowHasAFamilyAndIds() {
  for (const FactoryRow& row : FACTORY_TABLE)
    if (row.family == F::NONE || row.ids.empty()) return false;
  return true;
}

// 0 is what a slot without an ID reads as: it must get no interpreter.
consteval bool EveryIdOnceAndNoneZero() {
  for (const FactoryRow& row : FACTORY_TABLE)
    for (std::uint32_t id : row.ids) {
      if (id == 0) return false;
      int seen = 0;
      for (const FactoryRow& other : FACTORY_TABLE)
        for (std::uint32_t o : other.ids) seen += o == id;
      if (seen != 1) return false;
    }
  return true;
}

static_assert(EveryRowHasAFamilyAndIds(), "a factory row without a family or without IDs");
static_assert(EveryIdOnceAndNoneZero(), "a module ID twice in the factory table, or ID 0");

}  // namespace table_checks

}  // namespace vexa6::simulator
