// The process-wide state that the library entry sets and every object copies.
#pragma once

#include <memory>

#include <vexa6/driver.h>

namespace vexa6::access {

// The device opened by the process attach; null while none is open. A new
// CBaseMod copies it.
std::shared_ptr<CDriverDevice> CurrentDriver();

// The NT driver flag: kept for the exported query, never set by this library.
int NtDriverFlag();

}  // namespace vexa6::access
