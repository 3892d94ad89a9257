// The recording of driver exchanges (VEXA_RECORD): its lines written and
// read back. The writer is a device that stands in front of the opened one;
// the reader serves the replay device and `vexa trace`.
//
// A recording is a line file (platform/line_file.h):
//
//     #vexa6-record 1 pid PID time TIME
//     MICROS TICKS[+MS] THREAD CODE NAME SENT RESULT ANSWER [buffer=#HEX] [data=#HEX]
//
// MICROS are the microseconds since the device's first exchange, TICKS the
// milliseconds of the library's clock since then (the simulated time when a
// test clock runs), THREAD "P" for the driver polling thread and "T1", "T2"...
// for the other threads in the order of their first exchange, CODE the
// request code and NAME its name, SENT and ANSWER the six words of the block
// before and after, in decimal separated by commas, "@" for word 4 or 5 where
// it held the address of a caller's buffer, RESULT "ok" or "fail". buffer=
// holds what the driver left in the caller's buffer, data= what the caller
// handed to it, as far as the request fixes their sizes. +MS is there when
// the answer came MS milliseconds of the library's clock after TICKS: a
// replay under a stepped clock holds the answer as long.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <vexa6/driver.h>

namespace vexa6::record {

inline constexpr const char* RECORD_MAGIC = "#vexa6-record";
inline constexpr unsigned RECORD_VERSION = 1;
// The thread number of the driver polling thread.
inline constexpr unsigned POLLING_THREAD = 0;

// One exchange as a line holds it.
struct RecordedExchange {
  std::uint64_t micros = 0;
  std::uint64_t ticks = 0;
  std::uint64_t took = 0;  // milliseconds of the library's clock until the answer
  unsigned thread = POLLING_THREAD;
  std::uint32_t code = 0;
  std::uint32_t sent[6] = {};
  std::uint32_t answer[6] = {};
  bool ok = false;
  bool hasBuffer = false;  // word 4 named a caller's buffer
  bool hasData = false;    // word 5 named caller's data
  std::string buffer;
  std::string data;
};

// "P", "T1", ...
std::string ThreadName(unsigned thread);

// The line of one exchange, newline included.
std::string FormatExchange(const RecordedExchange& e);

// Reads one line (without its newline); false with the reason in *error.
bool ParseExchange(std::string_view line, RecordedExchange* out, std::string* error);

// Checks an opening line: false with the reason (not a recording, a version
// this library does not read) in *error.
bool ParseRecordOpening(std::string_view line, std::string* error);

// Marks the calling thread as the driver polling thread, whose exchanges are
// recorded and replayed as a stream of their own.
void MarkDriverPollingThread();

// Numbers the threads that use one device in the order of their first call,
// the polling thread as POLLING_THREAD.
class CThreadNumbers {
 public:
  CThreadNumbers();
  unsigned Current();

 private:
  const std::uint64_t m_serial;
  std::atomic<unsigned> m_next{1};
};

// The device itself when VEXA_RECORD is unset or names a file that cannot be
// opened; otherwise a device that passes every exchange to it and appends a
// line for each to that file.
std::shared_ptr<CDriverDevice> RecordedDevice(std::shared_ptr<CDriverDevice> device);

}  // namespace vexa6::record
