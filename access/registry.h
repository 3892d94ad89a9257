// The readers behind CBaseMod's registry members, for the library's own
// callers: the same reads, without the copies that the members' by-value
// string arguments make on every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexa6::access {

// GetRegistryString: the text up to its first zero byte, at most 255 bytes;
// a missing key or value is created with def (up to its first zero byte)
// and def returned whole.
std::string RegistryString(std::string_view key, std::string_view name, std::string_view def);

// GetRegistryLong: the first 4 bytes of the data, low byte first; a missing
// key or value is created with def and def returned.
std::int32_t RegistryLong(std::string_view key, std::string_view name, std::int32_t def);

}  // namespace vexa6::access
