/* A C program using the plain functions: exports.h is all it includes. */
#include <stdio.h>

#include <vexa6/exports.h>

int main(void) {
  char serial[32];
  const uint32_t bitmap = vexa_GetModulesBitmap();
  const int found = vexa_GetModuleSerialNum(3, serial, sizeof serial - 1);
  printf("C: bitmap 0x%08x, slot 3 id %u, serial %s\n", (unsigned)bitmap,
         (unsigned)vexa_GetModuleID(3), found ? serial : "-");
  return bitmap == 0x8 && vexa_GetModuleID(3) == 322 && found ? 0 : 1;
}
