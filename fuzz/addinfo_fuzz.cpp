// The decoding of additional-information texts, and the two operations that
// copy it into a caller's buffer of the smallest size they accept.

#include <cstring>

#include "fuzz/fuzz_support.h"
#include "simulator/simulator_keys.h"

namespace {

class Sim : public CSimulMod {
 public:
  using CSimulMod::SetRegistryLong;
  using CSimulMod::SetRegistryString;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpProcess();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<unsigned char> bytes;
  if (vexa6::simulator::DecodeAddInfo(text, &bytes) && bytes.size() > text.size()) __builtin_trap();

  // Through the settings key: a text cut at its first zero byte, as stored.
  Sim sim;
  sim.SetRegistryLong("SOFTWARE\\TARSEK\\SIMULATOR", "ID001", 321);
  sim.SetRegistryString("SOFTWARE\\TARSEK\\SIMULATOR", "AI0141", text);
  auto info = std::make_unique<char[]>(114);
  sim.GetModuleAddInfos(1, info.get(), 114);
  auto image = std::make_unique<char[]>(128);
  sim.GetStandardEEInfos(1, image.get(), 128);
  return 0;
}
