// The I/O trace: what the library did with each slot, for finding out why a
// module did not answer. `vexa trace FILE` prints a trace file decoded.
#pragma once

#include <cstdint>
#include <string>

#include "vexa6/export.h"

/// The I/O trace is off unless the environment variable VEXA_TRACE names a
/// file when the library first traces (it is read once per process; an
/// empty value is off). The file is created with mode 0600 if missing and
/// appended to, so several processes may trace into one file. A file that
/// cannot be opened leaves the trace off; nothing else changes.
///
/// When on, the library appends one line for each operation of CBaseMod and
/// CSimulMod that concerns a slot (with its arguments, results and the bytes
/// of frames and replies) and for each posted message. Tracing changes
/// nothing that the library does; each line is one write to the file, so
/// lines of threads and processes never mix.
///
/// The lines (fields separated by one space, numbers in decimal):
///
///     #vexa6-trace 1 pid PID time TIME
///         written when a process opens the file (TIME as below)
///     TIME THREAD DEPTH O CLASS NAME MICROS RESULT FIELD...
///         an operation: TIME the monotonic clock in microseconds when it
///         started, THREAD the kernel's thread ID, DEPTH how many traced
///         operations of the thread it runs inside (its line comes before
///         theirs, as it returned first), CLASS B (CBaseMod) or S
///         (CSimulMod), NAME the operation, MICROS how long it took, RESULT
///         its return value ("-" for none), then its arguments and results in
///         the order of its declaration
///     TIME THREAD DEPTH M WINDOW MESSAGE WPARAM LPARAM
///         a posted message
///
/// A FIELD is a number (a minus sign for a negative one), "-" for an absent
/// value (a null pointer, a buffer a failed operation did not fill), "#"
/// followed by bytes in upper-case hexadecimal ("~" and the full length
/// after them when the line shows only the first 256), or "@" followed by a
/// list of numbers separated by commas.

/// Turns the lines of a trace file into readable text: operations by class
/// and name with named arguments, messages by name, bytes as text and hex.
/// It reads a recording of driver exchanges (VEXA_RECORD, see CReplayDriver
/// in vexa6/driver.h) as well: each exchange with its named words.
/// Give it the lines in file order; times are shown from the first line's.
class VEXA6_API CTraceDecoder {
 public:
  /// Decodes one line (without its newline), appending one or more lines of
  /// text to *out. Returns false for a line that the trace does not write,
  /// leaving *out unchanged and the reason in *error; the first line must be
  /// a process's opening line.
  bool DecodeLine(const std::string& line, std::string* out, std::string* error);

 private:
  bool DecodeExchange(const std::string& line, std::string* out, std::string* why);

  bool m_started = false;
  bool m_record = false;  // the file is a recording of driver exchanges
  std::uint64_t m_origin = 0;
};
