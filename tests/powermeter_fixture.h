// The fixture of the power-meter family's tests: one simulated frame with a
// slot for each of its interpreters, and the pieces of their packets.
#pragma once

#include <cstddef>
#include <string>

#include "module_fixture.h"

namespace vexa6::test {

class PowerMeterTest : public SimulatedModuleTest {
 public:
  // Slots and their module IDs.
  static constexpr unsigned PM1 = 3, PM4 = 4, CPM = 5, ORL = 6, PDL = 7, CPM21 = 8;

 protected:
  // The registered slot, the last, is the PM1's.
  PowerMeterTest()
      : SimulatedModuleTest({{PM1, 1}, {PM4, 5}, {CPM, 20}, {ORL, 66}, {PDL, 286}, {CPM21, 21}},
                            {CPM21, PM4, CPM, ORL, PDL, PM1}) {}
};

// Whether text matches pattern, where "#" stands for any decimal digit.
inline bool Matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

// Byte i of bytes as an unsigned number.
inline unsigned Byte(const std::string& bytes, std::size_t i) {
  return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100;
}

// The first four bytes of a packet and its reading field.
inline std::string Head(const std::string& packet) { return packet.substr(0, 4); }
inline std::string Field(const std::string& packet) { return packet.substr(4, 11); }

}  // namespace vexa6::test
