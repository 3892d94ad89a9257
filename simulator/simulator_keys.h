// Names in the simulator's settings key.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vexa6::simulator {

inline constexpr const char* SIMULATOR_KEY = "SOFTWARE\\TARSEK\\SIMULATOR";
inline constexpr unsigned SHELL_WINDOW_SLOT = 27;
inline constexpr unsigned SIMULATED_SLOTS = 27;

// "ID" / "HAPPL" + the slot in three digits: "00" + decimal, last three kept.
inline std::string SlotName(const char* prefix, unsigned slot) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "00%u", slot);
  const std::string all(digits);
  return prefix + all.substr(all.size() - 3);
}

// "AI" + the module ID in four upper-case hex digits, last four kept.
inline std::string AddInfoName(std::uint32_t id) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "0000%X", static_cast<unsigned>(id));
  const std::string all(digits);
  return "AI" + all.substr(all.size() - 4);
}

}  // namespace vexa6::simulator

#include <vector>

namespace vexa6::simulator {

// Decodes an additional-information text: "#" and two characters read as a
// base-16 number (a non-digit ends it) stand for a byte, any other character
// for itself. False when a "#" has fewer than two characters after it.
bool DecodeAddInfo(const std::string& text, std::vector<unsigned char>* out);

}  // namespace vexa6::simulator
