// The polarization modules in the console.

#include "console.h"

namespace vexa {
namespace {

// Demo prints the module's answers to seven fixed queries through ShowReply, and POLAR_FAMILY
// hands it to the console together with a PrintStream that reports zero packets without touching
// the module.
void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity  >i1<", ">i1<");
  ShowReply(sim, slot, "identity  >i2<", ">i2<");
  ShowReply(sim, slot, "identity  >i3<", ">i3<");
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  ShowReply(sim, slot, "          >B<", ">B<");
  ShowReply(sim, slot, "          >Q<", ">Q<");
}

// The module streams nothing.
int PrintStream(CSimulMod&, unsigned, unsigned) { return 0; }

}  // namespace

// The >B< and >Q< queries appear only in the demo, not among the commands. No describe or records
// callback is set, so those members keep the defaults of Family.
const Family POLAR_FAMILY = {.family = vexa6::EModuleFamily::POLARIZATION_MODULE,
                             .demoId = 287,
                             .demo = Demo,
                             .streamStart = ">*<",
                             .streamStop = ">!<",
                             .printStream = PrintStream,
                             .commands = {{"identity 1", ">i1<"},
                                          {"identity 2", ">i2<"},
                                          {"identity 3", ">i3<"},
                                          {"self test", ">t<"},
                                          {"version", ">v<"}}};

}  // namespace vexa
