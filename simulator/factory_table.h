// One row per interpreter class: its name, how to make it, its module IDs.
// A module ID in no row gets no interpreter, and every frame for its slot is
// refused.
#pragma once

#include <vexa6/modules/CParserWave.h>
#include <vexa6/modules/CParserFVA.h>
#include <vexa6/modules/CParserOSA.h>
#include <vexa6/modules/CParserPolar.h>
#include <vexa6/modules/CParserTMS.h>
#include <vexa6/modules/CParserMWM.h>
#include <vexa6/modules/CParserPM1.h>
#include <vexa6/modules/CParserPM4.h>
#include <vexa6/modules/CParserCPM.h>
#include <vexa6/modules/CParserORL.h>
#include <vexa6/modules/CParserPDL.h>
#include <vexa6/modules/CParserFPM1.h>
#include <vexa6/modules/CParserFPM2.h>
#include <vexa6/modules/CParserFPM4.h>
#include <vexa6/modules/CParserPmd.h>
#include <vexa6/modules/CParserPmdSupp.h>

namespace vexa6::simulator {

inline constexpr FactoryRow FACTORY_TABLE[] = {
    {"CParserWave", &Make<CParserWave>, {321, 322}},
    {"CParserFVA", &Make<CParserFVA>, {56, 57, 64, 65, 67}},
    {"CParserOSA", &Make<CParserOSA>, {323, 324}},
    {"CParserPolar", &Make<CParserPolar>, {287, 288, 289}},
    {"CParserTMS", &Make<CParserTMS>, {355, 356}},
    {"CParserMWM", &Make<CParserMWM>, {351, 4706}},
    {"CParserPM1", &Make<CParserPM1>, {1, 3, 4}},
    {"CParserPM4", &Make<CParserPM4>, {5, 6, 7, 8}},
    {"CParserCPM", &Make<CParserCPM>, {20, 21}},
    {"CParserORL", &Make<CParserORL>, {66}},
    {"CParserPDL", &Make<CParserPDL>, {286}},
    {"CParserFPM1", &Make<CParserFPM1>, {358, 359, 360, 361}},
    {"CParserFPM2", &Make<CParserFPM2>, {362, 363, 364, 365}},
    {"CParserFPM4", &Make<CParserFPM4>, {366, 367, 368, 369}},
    {"CParserPmd", &Make<CParserPmd>, {285}},
    {"CParserPmdSupp", &Make<CParserPmdSupp>, {352}},
};

}  // namespace vexa6::simulator
