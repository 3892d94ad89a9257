// What the driver's requests carry, read from their table.

#include "platform/driver_requests.h"

#include <cstring>
#include <iterator>

namespace vexa6::driver {

namespace {

// Codes run from 1 to 53 with 32 unused: a table indexed by code.
struct CodeIndex {
  signed char row[64];
  constexpr CodeIndex() : row{} {
    // -1 marks a code without a row. The table is built at compile time, so a request code of 64
    // or more would fail to compile here.
    for (signed char& r : row) r = -1;
    for (std::size_t i = 0; i < std::size(REQUESTS); ++i)
      row[REQUESTS[i].code] = static_cast<signed char>(i);
  }
};
constexpr CodeIndex INDEX;

std::uint64_t Fixed(Carried carried, std::uint32_t word2) {
  switch (carried) {
    case Carried::WORD2:
    case Carried::WORD2_FILLED: return word2;
    case Carried::STANDARD_EEPROM: return STANDARD_EEPROM_SIZE;
    case Carried::EXTENDED_EEPROM: return EXTENDED_EEPROM_SIZE;
    // SEQUENCE_TABLE needs the data itself, so DataBytes handles it before coming here.
    default: return 0;
  }
}

}  // namespace

const RequestInfo* FindRequest(std::uint32_t code) {
  if (code >= std::size(INDEX.row) || INDEX.row[code] < 0) return nullptr;
  return &REQUESTS[static_cast<std::size_t>(INDEX.row[code])];
}

bool IsSlotRequest(const RequestInfo& info) {
  // The character after "slot" is checked so that a longer first name, such as "slots", does not
  // count.
  return std::strncmp(info.sent, "slot", 4) == 0 && (info.sent[4] == 0 || info.sent[4] == ' ');
}

const char* WordName(const char* names, unsigned word, char* scratch, std::size_t size) {
  if (!scratch || size == 0) return "";
  scratch[0] = 0;
  const char* p = names;
  // Skips one name per step: in "slot - length", word 2 gives "length", word 1 is "-" and gives
  // "", and word 3 runs out and gives "".
  for (unsigned i = 0; i < word && *p; ++i) {
    p = std::strchr(p, ' ');
    if (!p) return scratch;
    ++p;
  }
  const char* end = std::strchr(p, ' ');
  std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
  if (n == 0 || (n == 1 && *p == '-')) return scratch;
  // A name that does not fit is cut, leaving room for the terminator.
  if (n >= size) n = size - 1;
  std::memcpy(scratch, p, n);
  scratch[n] = 0;
  return scratch;
}

std::uint64_t BufferBytes(std::uint32_t code, const std::uint32_t* sent,
                          const std::uint32_t* answer) {
  const RequestInfo* info = FindRequest(code);
  if (!info || !sent) return 0;
  std::uint64_t n = Fixed(info->buffer, sent[2]);
  // The answer can only lower the size: 256 sent and 12 answered give 12, while 300 answered stays
  // at 256.
  if (info->buffer == Carried::WORD2_FILLED && answer && answer[2] < n) n = answer[2];
  return n;
}

std::uint64_t DataBytes(std::uint32_t code, const std::uint32_t* sent, const void* data) {
  const RequestInfo* info = FindRequest(code);
  if (!info || !sent) return 0;
  if (info->data == Carried::SEQUENCE_TABLE) {
    if (!data) return 0;
    std::uint32_t header;
    // Needs four readable bytes at data, of any alignment. A header of 0x00030001 counts 3 words,
    // so 12 bytes.
    std::memcpy(&header, data, sizeof header);
    return std::uint64_t{header >> 16} * sizeof(std::uint32_t);
  }
  return Fixed(info->data, sent[2]);
}

}  // namespace vexa6::driver
