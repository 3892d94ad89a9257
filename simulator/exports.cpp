// The plain exported functions: each makes a temporary object, asks it one
// question and destroys it.

#include <memory>
#include <new>

#include <vexa6/driver.h>
#include <vexa6/exports.h>
#include <vexa6/simulmod.h>

#include "access/driver_state.h"

namespace {

// R comes from the failure value, so callers write uint32_t{0} or HWND{0} to fix the return type.
// The object dies on return, so an answer must not point into it.
template <class T, class F, class R>
R Ask(F question, R failure) {
  // The nothrow form turns a failed allocation into the failure value, where an exception would
  // have to cross the C interface.
  std::unique_ptr<T> object(new (std::nothrow) T);
  if (!object) return failure;
  return question(*object);
}

}  // namespace

extern "C" {

int vexa_IsWin95DriverPresent(void) { return IsDriverPresent(); }

int vexa_IsWinNTDriverPresent(void) { return vexa6::access::NtDriverFlag(); }

uint32_t vexa_GetModulesBitmap(void) {
  return Ask<CSimulMod>([](CSimulMod& m) { return static_cast<uint32_t>(m.ReadModulesBitmap()); },
                        uint32_t{0});
}

int vexa_GetDriverType(uint32_t slot) {
  // A real module wins: the simulated bitmap is consulted only when there is no driver or the
  // driver finds nothing in the slot.
  if (IsDriverPresent() &&
      Ask<CBaseMod>([slot](CBaseMod& m) { return m.IsModuleDetected(slot); }, 0))
    return 1;
  // The remainder keeps the shift below 32, as a larger one is undefined for a 32-bit value: slot
  // 35 tests bit 3.
  if ((vexa_GetModulesBitmap() >> (slot % 32)) & 1u) return 3;
  return 0;
}

int vexa_DetectHardware(void) {
  return Ask<CSimulMod>([](CSimulMod& m) { return m.DetectHardware(); }, 0);
}

uint16_t vexa_GetModuleID(uint32_t slot) {
  return Ask<CSimulMod>([slot](CSimulMod& m) { return m.GetModuleID(slot); }, uint16_t{0});
}

uint16_t vexa_GetModuleVersion(uint32_t slot) {
  return Ask<CSimulMod>([slot](CSimulMod& m) { return m.GetModuleVersion(slot); }, uint16_t{0});
}

int vexa_GetModuleSerialNum(uint32_t slot, char* buffer, uint32_t length) {
  return Ask<CSimulMod>([=](CSimulMod& m) { return m.GetModuleSerialNum(slot, buffer, length); },
                        0);
}

int vexa_GetModuleAddInfos(uint32_t slot, char* buffer, uint32_t length) {
  return Ask<CSimulMod>([=](CSimulMod& m) { return m.GetModuleAddInfos(slot, buffer, length); }, 0);
}

HWND vexa_GetHandleWithModule(uint32_t slot) {
  return Ask<CSimulMod>([slot](CSimulMod& m) { return m.GetHandleWithModule(slot); }, HWND{0});
}

}  // extern "C"
