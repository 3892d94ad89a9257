// vexa trace FILE: an I/O trace (written where VEXA_TRACE pointed) or a
// recording of driver exchanges (VEXA_RECORD) printed decoded.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <vexa6/trace.h>

#include "console.h"

namespace vexa {

namespace {

const char TRACE_USAGE[] =
    "usage: vexa trace FILE\n"
    "\n"
    "Prints an I/O trace decoded: each operation with its class, arguments,\n"
    "result and time taken, each posted message by name, frames and replies as\n"
    "text and hex. A program traces when VEXA_TRACE names a file:\n"
    "  VEXA_TRACE=/tmp/io.trace myapp && vexa trace /tmp/io.trace\n"
    "\n"
    "A recording of driver exchanges (VEXA_RECORD=FILE) is printed as well:\n"
    "each exchange with its thread, request, words sent and answered, and the\n"
    "bytes of the caller's buffer and data.\n";

// A line longer than this is not the library's, and reading it whole could
// take all memory. A recording holds the caller's bytes in full: an
// exchange line of a large read can run to megabytes.
constexpr std::size_t MAX_LINE = 64 * 1024 * 1024;
// A damaged file should not bury the output in complaints.
constexpr int MAX_ERRORS = 20;

int TraceFail(const std::string& message) {
  std::fprintf(vexa::Err(), "vexa: %s\n", message.c_str());
  return 1;
}

}  // namespace

int TraceCommand(int argc, char** argv) {
  static const char* const NO_VALUED[] = {nullptr};
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    std::fputs(TRACE_USAGE, vexa::Out());
    return 0;
  }
  if (argc != 1 || argv[0][0] == '-')
    return UsageFail(argc == 1 ? BadArgument(argv[0], NO_VALUED) : "trace takes one FILE",
                     TRACE_USAGE);
  const std::string path = argv[0];
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return TraceFail("cannot read '" + path + "': " + std::strerror(errno));

  CTraceDecoder decoder;
  std::string line, text, error;
  unsigned long number = 0;
  int errors = 0;
  bool tooLong = false;
  bool empty = true;
  auto decode = [&]() -> bool {
    ++number;
    empty = false;
    text.clear();
    if (decoder.DecodeLine(line, &text, &error)) {
      std::fwrite(text.data(), 1, text.size(), vexa::Out());
      return true;
    }
    std::fprintf(vexa::Err(), "vexa: %s: line %lu: %s\n", path.c_str(), number, error.c_str());
    ++errors;
    // Only the opening line tells a trace from any other file: without it
    // nothing further is worth reading.
    return number > 1 && errors < MAX_ERRORS;
  };

  char block[65536];
  std::size_t n;
  bool go = true;
  while (go && (n = std::fread(block, 1, sizeof block, f)) > 0) {
    for (std::size_t i = 0; i < n && go; ++i) {
      if (block[i] != '\n') {
        if (line.size() >= MAX_LINE) {
          tooLong = true;
          go = false;
          break;
        }
        line += block[i];
        continue;
      }
      go = decode();
      line.clear();
    }
  }
  const int readError = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (tooLong)
    return TraceFail(path + ": line " + std::to_string(number + 1) +
                     " is too long: not a trace file");
  if (readError) return TraceFail("cannot read '" + path + "': " + std::strerror(readError));
  // A last line without its newline: every line is written whole, so only a
  // file cut short ends like this; it is decoded if it can be.
  if (go && !line.empty()) decode();
  if (empty) return TraceFail(path + ": empty, nothing was traced");
  if (errors >= MAX_ERRORS) return TraceFail(path + ": too many bad lines, stopped");
  return errors ? 1 : 0;
}

}  // namespace vexa
