// Fault texts: the parser on its own, then a text stored as another program
// could store it and followed by a simulator through a command, a scan and a
// read of the reply.

#include <cstring>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "simulator/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpProcess();
  // An allocation of exactly the input's size, so that a read past the text
  // is seen.
  auto copy = std::make_unique<char[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  vexa6::simulator::FaultSet faults;
  std::string why;
  if (vexa6::simulator::ParseFaultText(text, &faults, &why)) {
    if (faults.delayMs > 3'600'000 || (faults.drop && faults.dropCount == 0) ||
        faults.probability < 0 || faults.probability > 1)
      __builtin_trap();
  } else if (why.empty()) {
    __builtin_trap();  // every refusal says why
  }

  // As stored: up to the first zero byte, at most a settings text's length.
  std::string stored(text.substr(0, std::min<std::size_t>(text.find('\0'), SIM_FAULT_TEXT_MAX)));
  CSettingsStore::SetDword("SOFTWARE\\TARSEK\\SIMULATOR", "MODULES", 1u << 3);
  CSettingsStore::SetDword("SOFTWARE\\TARSEK\\SIMULATOR", "ID003", 322);
  CSettingsStore::SetString(SIM_FAULTS_KEY, "FAULT003", stored);
  CSimulMod sim;
  unsigned slots[27];
  sim.ScanHardware(slots);
  sim.IsModuleDetected(3);
  sim.SendModuleCommand(3, ">v<", 3, 0, 0x80, 0x80);
  char reply[128];
  unsigned n = sizeof reply - 1;
  sim.ReadBytesFromModule(3, reply, &n, 0);
  if (n > sizeof reply - 1) __builtin_trap();
  return 0;
}
