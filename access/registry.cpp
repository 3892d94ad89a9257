// The registry members of CBaseMod: the only path from the access layer to
// the settings store.
//
// Key paths, value names and texts are used as the C strings they are in
// the original interface: up to their first zero byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "access/registry.h"
#include "platform/settings_store.h"
#include "vexa6/basemod.h"

using vexa6::platform::CSettingsKey;
using vexa6::platform::ExactRead;
using vexa6::platform::REG_DWORD;
using vexa6::platform::REG_SZ;
using vexa6::platform::StoreResult;

namespace {

std::string_view CStr(const std::string& s) { return std::string_view(s.c_str()); }

// What the enumeration's 200-byte buffer holds: a longer name is never found.
constexpr std::size_t LONGEST_NAME = 199;
// The original reads into a 256-byte buffer with room for 255 bytes of data.
constexpr std::size_t TEXT_BYTES = 255;

// The text up to its first zero, with that zero, as a REG_SZ value is kept.
void StoreText(CSettingsKey& key, std::string_view name, std::string_view text) {
  const std::size_t length = std::min(text.size(), text.find('\0'));
  std::string data(text.substr(0, length));
  key.SetValue(name, REG_SZ, data.c_str(), length + 1);
}

// Low byte first whatever the host's order.
void StoreNumber(CSettingsKey& key, std::string_view name, std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  key.SetValue(name, REG_DWORD, bytes, sizeof bytes);
}

// Opens or creates the key and reads the value of exactly that name: true
// with its first bytes in data; false with the open key in *hkey, for the
// default, or with none when the key can be neither opened nor created.
bool ReadExact(std::string_view key, std::string_view name, std::uint8_t* data,
               std::size_t capacity, std::size_t* size, std::unique_ptr<CSettingsKey>* hkey) {
  // On a name that differs from the stored one only in case, the value is
  // missing here and the default stored replaces its data; the store keeps
  // the first spelling (as the system registry does), so the value goes on
  // enumerating as before and the next read rewrites the default again.
  if (name.size() > LONGEST_NAME) {
    *hkey = CSettingsKey::Create(key, nullptr);
    return false;
  }
  return CSettingsKey::ReadExact(key, name, data, capacity, size, hkey) == ExactRead::FOUND;
}

}  // namespace

std::string vexa6::access::RegistryString(std::string_view key, std::string_view name,
                                          std::string_view def) {
  std::uint8_t data[TEXT_BYTES];
  std::size_t size = 0;
  std::unique_ptr<CSettingsKey> hkey;
  if (ReadExact(key, name, data, sizeof data, &size, &hkey)) {
    // The text up to the first zero, whatever the type.
    const auto* text = reinterpret_cast<const char*>(data);
    const void* zero = size ? std::memchr(text, 0, size) : nullptr;
    if (zero) size = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    return std::string(text, size);
  }
  if (hkey) StoreText(*hkey, name, def);
  return std::string(def);
}

std::int32_t vexa6::access::RegistryLong(std::string_view key, std::string_view name,
                                         std::int32_t def) {
  std::uint8_t data[4];
  std::size_t size = 0;
  std::unique_ptr<CSettingsKey> hkey;
  if (ReadExact(key, name, data, sizeof data, &size, &hkey)) {
    // Bytes a short value lacks are zero.
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) bits |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
  }
  if (hkey) StoreNumber(*hkey, name, def);
  return def;
}

std::string CBaseMod::GetRegistryString(std::string key, std::string name, std::string def) {
  return vexa6::access::RegistryString(CStr(key), CStr(name), def);
}

std::int32_t CBaseMod::GetRegistryLong(std::string key, std::string name, std::int32_t def) {
  return vexa6::access::RegistryLong(CStr(key), CStr(name), def);
}

int CBaseMod::SetRegistryString(std::string key, std::string name, std::string text) {
  auto hkey = CSettingsKey::Create(CStr(key), nullptr);
  if (!hkey) return 0;
  StoreText(*hkey, CStr(name), text);
  return 1;
}

int CBaseMod::SetRegistryLong(std::string key, std::string name, std::int32_t value) {
  auto hkey = CSettingsKey::Create(CStr(key), nullptr);
  if (!hkey) return 0;
  StoreNumber(*hkey, CStr(name), value);
  return 1;
}

int CBaseMod::CheckForNameInKey(HKEY key, std::string name) {
  if (!key) return 0;
  const std::string_view wanted = CStr(name);
  // A name too long for the enumeration's 200-byte buffer could never be
  // found there, so it is not looked for. The exact comparison is made by
  // the store in one look-up rather than by walking every name.
  if (wanted.size() > LONGEST_NAME) return 0;
  return key->HasExactName(wanted) == StoreResult::Ok ? 1 : 0;
}
