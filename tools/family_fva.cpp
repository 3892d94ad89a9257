// The variable attenuators in the console.

#include <chrono>
#include <cstdio>

#include "console.h"

namespace vexa {
namespace {

void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity    >i<", ">i<");
  ShowReply(sim, slot, "version     >v<", ">v<");
  ShowReply(sim, slot, "least       >ab<", ">ab<");
  ShowReply(sim, slot, "most        >ah<", ">ah<");
  ShowReply(sim, slot, "wavelength  >L1550.000<", ">L1550.000<");
  ShowReply(sim, slot, "attenuation >?<", ">?<");
  std::printf("  moving (8 s over the full 65 dB):\n");
  for (const char* frame : {">A-010.500<", ">A-003.000<"}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Query(sim, slot, frame);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::printf("    %s: %s after %lld ms\n", frame, Printable(reply).c_str(),
                static_cast<long long>(ms));
  }
  ShowReply(sim, slot, "attenuation >?<", ">?<");
}

// The attenuator streams nothing.
int PrintStream(CSimulMod&, unsigned, unsigned) { return 0; }

}  // namespace

const Family kFvaFamily = {
    "variable attenuator", {56, 57, 64, 65, 67}, 56, Demo, ">G<", ">G<", PrintStream};

}  // namespace vexa
