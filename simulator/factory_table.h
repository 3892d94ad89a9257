// One row per interpreter class: its name, how to make it, its module IDs.
// A module ID in no row gets no interpreter, and every frame for its slot is
// refused.
#pragma once

#include <vexa6/modules/CParserWave.h>

namespace vexa6::simulator {

inline constexpr FactoryRow FACTORY_TABLE[] = {
    {"CParserWave", &Make<CParserWave>, {321, 322}},
};

}  // namespace vexa6::simulator
