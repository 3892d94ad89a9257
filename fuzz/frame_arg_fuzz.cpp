// The console's frame argument (vexa query), text or "hex:" bytes, of any
// content: what it accepts is a frame, and the hex spelling of that frame
// gives back the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string arg(reinterpret_cast<const char*>(data), size);
  std::string frame, error;
  if (!vexa::ParseFrame(arg, &frame, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (frame.size() < 3 || frame.front() != '>' || frame.back() != '<') __builtin_trap();
  std::string hex = "hex:";
  for (unsigned char c : frame) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  std::string again;
  if (!vexa::ParseFrame(hex, &again, &error) || again != frame) __builtin_trap();
  return 0;
}
