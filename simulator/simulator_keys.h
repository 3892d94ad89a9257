// Names in the simulator's settings key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vexa6::simulator {

inline constexpr const char* SIMULATOR_KEY = "SOFTWARE\\TARSEK\\SIMULATOR";
inline constexpr unsigned SHELL_WINDOW_SLOT = 27;
inline constexpr unsigned SIMULATED_SLOTS = 27;

// A value name of the key: a prefix and the last digits of a number. Kept
// on the stack and formatted by hand, as the window look-up makes one
// before every command.
class CValueName {
 public:
  // prefix (at most 8 characters) + the last digits of number in base (at
  // most 16), upper case.
  CValueName(const char* prefix, std::uint32_t number, unsigned digits, unsigned base) {
    while (*prefix && m_size < 8) m_text[m_size++] = *prefix++;
    for (unsigned i = digits; i > 0; --i) {
      m_text[m_size + i - 1] = "0123456789ABCDEF"[number % base];
      number /= base;
    }
    m_size += digits;
  }
  operator std::string_view() const { return std::string_view(m_text, m_size); }
  operator std::string() const { return std::string(m_text, m_size); }

 private:
  char m_text[24] = {};
  std::size_t m_size = 0;
};

// "ID" / "HAPPL" + the slot in three digits: "00" + decimal, last three
// kept.
inline CValueName SlotName(const char* prefix, unsigned slot) { return {prefix, slot, 3, 10}; }

// "AI" + the module ID in four upper-case hex digits, last four kept.
inline CValueName AddInfoName(std::uint32_t id) { return {"AI", id, 4, 16}; }

}  // namespace vexa6::simulator

#include <vector>

namespace vexa6::simulator {

// Decodes an additional-information text: "#" and two characters read as a
// base-16 number (a non-digit ends it) stand for a byte, any other character
// for itself. False when a "#" has fewer than two characters after it.
bool DecodeAddInfo(const std::string& text, std::vector<unsigned char>* out);

}  // namespace vexa6::simulator
