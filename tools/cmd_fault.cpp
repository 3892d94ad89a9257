// vexa sim fault: the faults of the simulated slots, set and cleared from
// outside the application that runs them.

#include <cstdio>
#include <string>

#include <vexa6/faults.h>
#include <vexa6/settings.h>

#include "console.h"

namespace vexa {

namespace {

constexpr unsigned SLOTS = 27;

int StoreFail() {
  const std::string why = CSettingsStore::OpenError();
  return Fail(why.empty() ? "cannot write the settings in " + CSettingsStore::Path()
                          : "cannot use the settings: " + why);
}

}  // namespace

int SimFaultCommand(int argc, char** argv) {
  if (argc == 0) {
    int n = 0;
    for (unsigned slot = 0; slot < SLOTS; ++slot) {
      const std::string text = GetSimulatedFault(slot);
      if (text.empty()) continue;
      std::string why;
      const bool valid = CheckFaultText(text, &why);
      std::fprintf(vexa::Out(), "slot %2u  %s%s\n", slot, text.c_str(),
                   valid ? "" : ("  (ignored: " + why + ")").c_str());
      ++n;
    }
    if (!CSettingsStore::OpenError().empty()) return StoreFail();
    if (!n) std::fprintf(vexa::Out(), "no faults\n");
    return 0;
  }
  unsigned slot = 0;
  if (!ParseSlot(argv[0], &slot)) return Fail(std::string("bad slot '") + argv[0] + "' (0 to 26)");
  if (argc == 1) {
    const std::string text = GetSimulatedFault(slot);
    std::fprintf(vexa::Out(), "slot %u: %s\n", slot, text.empty() ? "no fault" : text.c_str());
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "clear") {
    if (!ClearSimulatedFault(slot)) return StoreFail();
    std::fprintf(vexa::Out(), "slot %u: no fault\n", slot);
    return 0;
  }
  // The words make one text, so that neither "corrupt 0.01 7" nor
  // 'delay 50; drop 2' needs quoting in a particular way.
  std::string text;
  for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + std::string(argv[i]);
  std::string why;
  if (!CheckFaultText(text, &why)) return Fail("bad fault text: " + why);
  if (!SetSimulatedFault(slot, text, &why)) return StoreFail();
  std::fprintf(vexa::Out(), "slot %u: %s\n", slot, text.c_str());
  return 0;
}

}  // namespace vexa
