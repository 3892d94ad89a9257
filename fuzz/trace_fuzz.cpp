// The reader of I/O trace files (vexa trace) on any file, line by line: each
// line decoded or refused with a reason, a refused line adding nothing to
// the output, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include <vexa6/trace.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CTraceDecoder decoder;
  std::string out, error;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::size_t before = out.size();
    error.clear();
    if (!decoder.DecodeLine(text.substr(start, end - start), &out, &error) &&
        (out.size() != before || error.empty()))
      __builtin_trap();
    start = end + 1;
  }
  return 0;
}
