// The conventions shared by the I/O trace and the driver recording.

#include "platform/line_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vexa6::platform {

// Provides the text conventions of line files: opening for append, writing a line, and turning
// numbers and bytes into text and back. Writers build a line with the Put functions, which fill
// storage the caller has sized, and hand it to WriteLine; readers split it with SplitFields and
// pass the fields to the Parse functions, which report bad input by returning false. Opening and
// writing both restore errno, so a caller's own error handling is not disturbed by them.
int OpenLineFile(const char* path) {
  if (!path || !*path) return -1;
  const int saved = errno;
  const int fd =
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  errno = saved;
  return fd;
}

void WriteLine(int fd, const char* line, std::size_t length) {
  if (fd < 0) return;
  const int saved = errno;
  // Only an interrupted write is repeated. Any other error drops the line silently; as the file is
  // opened non-blocking, a full pipe loses lines instead of stalling the caller.
  while (write(fd, line, length) < 0 && errno == EINTR) {
  }
  errno = saved;
}

void WriteOpeningLine(int fd, const char* magic, unsigned version) {
  std::string line = magic;
  char number[24];
  line += ' ';
  line.append(number, PutUnsigned(number, version));
  line += " pid ";
  line.append(number, PutSigned(number, getpid()));
  line += " time ";
  line.append(number, PutUnsigned(number, MonotonicUs()));
  line += '\n';
  WriteLine(fd, line.data(), line.size());
}

std::uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Writes no terminator and returns the length; out needs room for up to 20 characters.
std::size_t PutUnsigned(char* out, std::uint64_t v) {
  char digits[20];
  std::size_t n = 0;
  // The loop runs at least once so that 0 gives "0". Digits come out lowest first, 305 as 5, 0, 3,
  // and are reversed below.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

std::size_t PutSigned(char* out, std::int64_t v) {
  if (v >= 0) return PutUnsigned(out, static_cast<std::uint64_t>(v));
  out[0] = '-';
  // Negating as unsigned gives the right magnitude even for INT64_MIN, where -v would overflow.
  return 1 + PutUnsigned(out + 1, 0 - static_cast<std::uint64_t>(v));
}

void PutHex(char* out, const void* bytes, std::size_t count) {
  // Upper case only, and HexValue accepts nothing else, so bytes have one spelling.
  static const char HEX[] = "0123456789ABCDEF";
  const auto* b = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = HEX[b[i] >> 4];
    out[2 * i + 1] = HEX[b[i] & 0xF];
  }
}

std::vector<std::string_view> SplitFields(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    // Without a separator, at is npos and the rest is the last field. An empty string gives one
    // empty field, and "a,,b" gives three. The views point into the caller's text, which must
    // outlive them.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool ParseUnsigned(std::string_view s, std::uint64_t* out) {
  // The largest 64-bit value has 20 digits. Leading zeros pass, so "007" is 7.
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap unnoticed: after 1844674407370955161 a
    // digit 5 still fits, a 6 does not.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseSigned(std::string_view s, std::int64_t* out) {
  const bool minus = !s.empty() && s[0] == '-';
  std::uint64_t v = 0;
  if (!ParseUnsigned(minus ? s.substr(1) : s, &v)) return false;
  // The negative side reaches one further, to -9223372036854775808.
  if (v >
      (minus ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX)))
    return false;
  *out = minus ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseBytesField(std::string_view token, std::string* bytes, std::uint64_t* full,
                     std::string* error) {
  const std::string shown(token);
  if (token.empty() || token[0] != '#') {
    *error = "bad bytes '" + shown + "'";
    return false;
  }
  const std::size_t tilde = token.find('~');
  // In "#0A1B~9" the tilde is at 5, so four digits are taken from position 1; without one, npos
  // takes all the rest.
  const std::string_view hex = token.substr(1, tilde == std::string_view::npos ? tilde : tilde - 1);
  if (hex.size() % 2 != 0) {
    *error = "odd number of hex digits in '" + shown + "'";
    return false;
  }
  bytes->clear();
  bytes->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      *error = "bad hex digit in '" + shown + "'";
      return false;
    }
    *bytes += static_cast<char>(hi * 16 + lo);
  }
  *full = bytes->size();
  // A length after "~" must exceed the bytes present, since it stands for bytes left out:
  // "#0A1B~2" is refused.
  if (tilde != std::string_view::npos &&
      (!ParseUnsigned(token.substr(tilde + 1), full) || *full <= bytes->size())) {
    *error = "bad full length in '" + shown + "'";
    return false;
  }
  return true;
}

bool ParseOpeningLine(std::string_view line, std::string_view magic, OpeningLine* out) {
  const std::vector<std::string_view> t = SplitFields(line, ' ');
  // The size test comes first because it guards the indexing. Fields are stored as they parse, so
  // *out may be partly filled when this returns false.
  return t.size() == 6 && t[0] == magic && ParseUnsigned(t[1], &out->version) && t[2] == "pid" &&
         ParseUnsigned(t[3], &out->pid) && t[4] == "time" && ParseUnsigned(t[5], &out->time);
}

}  // namespace vexa6::platform
