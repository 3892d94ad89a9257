// Settings import of any text: a refusal with a line number or an applied
// file, never a crash; what it applied exports again.

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpProcess();
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (CSettingsStore::ImportText(text, &error)) {
    std::string out;
    CSettingsStore::ExportText("FUZZ", &out);
    CSettingsStore::DeleteKey("FUZZ");
  } else if (error.rfind("line ", 0) != 0 && error.find("cannot be written") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
