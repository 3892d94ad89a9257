// Uses the library as an application does: the umbrella header only.
#include <cstdio>

#include <vexa6/vexa6.h>

int main() {
  CBaseMod mod;
  unsigned list[27];
  const unsigned found = mod.ScanHardware(list);
  std::printf("vexa6 %s: driver %s, %u modules, %u slots\n", VEXA6_VERSION_STRING,
              IsDriverPresent() ? "present" : "absent", found, mod.GetNbModules());
  return mod.GetNbModules() == 27 ? 0 : 1;
}
