/*
 * The plain functions of the library, for callers that do not use the
 * classes. Each answers through a short-lived CSimulMod (or, for the real
 * module test of vexa_GetDriverType, a CBaseMod), so a slot in which the
 * driver detected a module is answered by the hardware and any other by the
 * simulator. Safe to call from any thread.
 */
#ifndef VEXA6_EXPORTS_H
#define VEXA6_EXPORTS_H

#include <stdint.h>

#include "vexa6/export.h"

#ifdef __cplusplus
#include "vexa6/types.h"
#else
/* The window handle of vexa6/types.h, which only C++ can read. */
typedef uint32_t HWND;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The driver present flag. */
VEXA6_API int vexa_IsWin95DriverPresent(void);
/** The NT driver flag: always 0. */
VEXA6_API int vexa_IsWinNTDriverPresent(void);
/** The simulated-slot bitmap (the "MODULES" value of the SIMULATOR key). */
VEXA6_API uint32_t vexa_GetModulesBitmap(void);
/** 1 for a real module in the slot, 3 for a simulated one, 0 for none. */
VEXA6_API int vexa_GetDriverType(uint32_t slot);
/** The frame's hardware type (0 without the driver). */
VEXA6_API int vexa_DetectHardware(void);
/** The module ID of the slot; 0 on failure. */
VEXA6_API uint16_t vexa_GetModuleID(uint32_t slot);
/** The module version of the slot; 0 on failure. */
VEXA6_API uint16_t vexa_GetModuleVersion(uint32_t slot);
/** The serial number text into buffer (length + 1 bytes); 1 on success. */
VEXA6_API int vexa_GetModuleSerialNum(uint32_t slot, char* buffer, uint32_t length);
/** The additional information into buffer; 1 on success. */
VEXA6_API int vexa_GetModuleAddInfos(uint32_t slot, char* buffer, uint32_t length);
/** The window registered for the slot (27: the shell); 0 if none. */
VEXA6_API HWND vexa_GetHandleWithModule(uint32_t slot);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* VEXA6_EXPORTS_H */
