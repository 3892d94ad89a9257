// What the library's line files share: the I/O trace and the driver
// recording are each a file of text lines that a process appends to, one
// write(2) per line, opened without blocking and readable only by the user;
// each begins with "MAGIC VERSION pid PID time TIME", and their fields are
// decimal numbers and bytes in upper-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexa6::platform {

// ---- Writing ----

// Opens path for appending, created with mode 0600 when missing; -1 when it
// cannot be. Never blocks (a pipe that nobody reads must not stop the
// application) and leaves errno as it was.
int OpenLineFile(const char* path);

// Hands one whole line (newline included) to the kernel in one write, so
// that lines of threads and processes sharing the file never mix. errno is
// left as it was: writing a line must not change what an application sees.
void WriteLine(int fd, const char* line, std::size_t length);

// Writes the opening line "MAGIC VERSION pid PID time TIME" (TIME as
// MonotonicUs gives it).
void WriteOpeningLine(int fd, const char* magic, unsigned version);

// The monotonic clock in microseconds.
std::uint64_t MonotonicUs();

// Digits of v in decimal at out, which has room for 20; returns how many.
std::size_t PutUnsigned(char* out, std::uint64_t v);
// As PutUnsigned, with a minus sign for a negative v (room for 20).
std::size_t PutSigned(char* out, std::int64_t v);
// 2 * count upper-case hexadecimal digits of the bytes at out.
void PutHex(char* out, const void* bytes, std::size_t count);

// ---- Reading ----

// The parts of s between the separators (an empty part for two in a row).
std::vector<std::string_view> SplitFields(std::string_view s, char sep);

// A decimal number without sign; false for anything else or an overflow.
bool ParseUnsigned(std::string_view s, std::uint64_t* out);
// A decimal number with an optional minus sign.
bool ParseSigned(std::string_view s, std::int64_t* out);

// A bytes field "#HEX" or "#HEX~FULL" (only the first bytes written, FULL
// the length they were cut from, above their count). false with the reason
// in *error for anything else.
bool ParseBytesField(std::string_view token, std::string* bytes, std::uint64_t* full,
                     std::string* error);

// The opening line of a line file.
struct OpeningLine {
  std::uint64_t version = 0;
  std::uint64_t pid = 0;
  std::uint64_t time = 0;
};
// True when line has the form of an opening line with that magic (its
// version is not checked).
bool ParseOpeningLine(std::string_view line, std::string_view magic, OpeningLine* out);

}  // namespace vexa6::platform
