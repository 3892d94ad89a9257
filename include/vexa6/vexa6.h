// The whole public interface of the library: include this header and link
// vexa6::vexa6 (CMake) or `pkg-config --libs vexa6`.
#pragma once

#include "vexa6/version.h"
#include "vexa6/export.h"
#include "vexa6/types.h"
#include "vexa6/driver_abi.h"
#include "vexa6/driver.h"
#include "vexa6/clock.h"
#include "vexa6/messages.h"
#include "vexa6/basemod.h"
#include "vexa6/parser.h"
#include "vexa6/simulmod.h"
#include "vexa6/exports.h"
#include "vexa6/settings.h"
#include "vexa6/modules/CParserWave.h"
#include "vexa6/modules/CParserPM1.h"
#include "vexa6/modules/CParserPM4.h"
#include "vexa6/modules/CParserCPM.h"
#include "vexa6/modules/CParserORL.h"
#include "vexa6/modules/CParserPDL.h"
