// The capture files of vexa stream --save and --replay, of any content: a
// file that parses describes a real slot and module ID, and only reads that
// belong to a take.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vexa::Capture capture;
  std::string error;
  if (!vexa::ParseCapture(text, &capture, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (capture.slot > 26 || capture.id > 0xFFFF) __builtin_trap();
  std::size_t bytes = 0;
  for (const vexa::CaptureTake& take : capture.takes) {
    if (take.hasFrame && take.frame.empty()) __builtin_trap();
    for (const vexa::CaptureRead& r : take.reads) bytes += r.bytes.size();
  }
  // Two hex digits a byte: never more bytes than the text has digits.
  if (bytes * 2 > size) __builtin_trap();
  return 0;
}
