// The variable attenuators in the console.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

// Connects the variable attenuators to the console. FVA_FAMILY hands over the callbacks and the
// frames. Demo prints replies through ShowReply and times two moves itself around Query, while
// Describe turns one frame and its reply into a line of text, picking the decoder by the letter of
// the frame. Nothing is streamed, so PrintStream reports zero packets.
void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity    >i<", ">i<");
  ShowReply(sim, slot, "version     >v<", ">v<");
  ShowReply(sim, slot, "least       >ab<", ">ab<");
  ShowReply(sim, slot, "most        >ah<", ">ah<");
  ShowReply(sim, slot, "wavelength  >L1550.000<", ">L1550.000<");
  ShowReply(sim, slot, "attenuation >?<", ">?<");
  std::fprintf(vexa::Out(), "  moving (8 s over the full 65 dB):\n");
  // The time covers the whole Query, so it shows how long the reply was held back. At the printed
  // rate of 8 s for 65 dB, the 7.5 dB between the two targets comes to about 0.92 s.
  for (const char* frame : {">A-010.500<", ">A-003.000<"}) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = Query(sim, slot, frame);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::fprintf(vexa::Out(), "    %s: %s after %lld ms\n", frame, Printable(reply).c_str(),
                 static_cast<long long>(ms));
  }
  ShowReply(sim, slot, "attenuation >?<", ">?<");
}

// The attenuator streams nothing.
int PrintStream(CSimulMod&, unsigned, unsigned) { return 0; }

void Describe(std::uint32_t, const std::string& frame, const std::string& reply,
              std::vector<std::string>* out) {
  // Case matters: 'l' is answered by one wavelength, 'L' by the whole settings block. A letter
  // that matches no branch leaves out unchanged.
  const char letter = Letter(frame);
  if (letter == 'l') {
    out->push_back(DescribeNumber(DecodeFvaWavelength, reply, "wavelength, nm"));
  } else if (letter == 'L') {
    SFvaSettings v;
    const EDecodeStatus s = DecodeFvaSettings(reply, &v);
    out->push_back(s != EDecodeStatus::OK ? "settings: " + Bad(s)
                                          : Format("wavelength %.1f nm, ", v.wavelengthNm) +
                                                Format("attenuation %.3f dB, ", v.attenuationDb) +
                                                Format("limits %.3f", v.lowLimitDb) +
                                                Format(" to %.3f dB", v.highLimitDb));
  } else if (std::strchr("?ACHa", letter)) {
    out->push_back(DescribeNumber(DecodeFvaAttenuation, reply, "attenuation, dB"));
  }
}

}  // namespace

// Designated initializers must follow the order in which Family declares its members; members left
// out, such as records and plot, keep their defaults.
const Family FVA_FAMILY = {.family = vexa6::EModuleFamily::VARIABLE_ATTENUATOR,
                           .demoId = 56,
                           .demo = Demo,
                           .streamStart = ">G<",
                           .streamStop = ">G<",
                           .printStream = PrintStream,
                           .describe = Describe,
                           .commands = {{"identity", ">i<"},
                                        {"version", ">v<"},
                                        {"least", ">ab<"},
                                        {"most", ">ah<"},
                                        {"attenuation", ">?<"}}};

}  // namespace vexa
