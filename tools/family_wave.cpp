// The wavelength meters in the console.

#include <cstdio>
#include <cstring>

#include "console.h"

namespace vexa {
namespace {

void PrintReading(const char* text) {
  double wl = 0, power = 0;
  unsigned status = 0;
  if (std::sscanf(text, "%lf %lf 0x%x", &wl, &power, &status) == 3)
    std::printf("    wavelength %.3f nm  power %.2f  status 0x%08x\n", wl, power, status);
  else
    std::printf("    (not a reading: %s)\n", Printable(text).c_str());
}

void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity  >i<", ">i<");
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  const std::string reading = Query(sim, slot, ">?<");
  std::printf("  reading   >?<: %s\n", Printable(reading).c_str());
  PrintReading(reading.c_str());
  std::printf("  streaming (one reading every 500 ms):\n");
  StreamFor(sim, slot, kWaveFamily, 2600, 5);
}

int PrintStream(CSimulMod& sim, unsigned slot, unsigned announced) {
  char data[256];
  const unsigned want = announced < sizeof data - 1 ? announced : sizeof data - 1;
  const unsigned short got = sim.ReadBC(slot, static_cast<unsigned short>(want), data);
  data[got] = 0;
  if (!got) return 0;
  PrintReading(data);
  return 1;
}

}  // namespace

const Family kWaveFamily = {"wavelength meter", {321, 322}, 322, Demo, ">*<", ">!<", PrintStream};

}  // namespace vexa
