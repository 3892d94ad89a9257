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

#include "platform/settings_store.h"
#include "vexa6/basemod.h"

using vexa6::platform::CSettingsKey;
using vexa6::platform::REG_DWORD;
using vexa6::platform::REG_SZ;
using vexa6::platform::StoreResult;

namespace {

std::string_view CStr(const std::string& s) { return std::string_view(s.c_str()); }

// The text with its terminating zero, as a REG_SZ value is kept.
void StoreText(CSettingsKey& key, const std::string& name, const std::string& text) {
  key.SetValue(CStr(name), REG_SZ, text.c_str(), std::strlen(text.c_str()) + 1);
}

// Low byte first whatever the host's order.
void StoreNumber(CSettingsKey& key, const std::string& name, std::int32_t value) {
  auto bits = static_cast<std::uint32_t>(value);
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
      static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
  key.SetValue(CStr(name), REG_DWORD, bytes, sizeof bytes);
}

}  // namespace

std::string CBaseMod::GetRegistryString(std::string key, std::string name, std::string def) {
  bool created = false;
  auto hkey = CSettingsKey::Create(CStr(key), &created);
  if (!hkey) return def;
  // On a name that differs from the stored one only in case, the check
  // fails and the store below replaces that value's data; the store keeps
  // the first spelling (as the system registry does), so the value goes on
  // enumerating as before and the next read here rewrites the default again.
  if (!created && CheckForNameInKey(hkey.get(), name)) {
    std::vector<std::uint8_t> data;
    // A value that vanished or could not be read since the check: the
    // default, without writing to a store that may be failing.
    if (hkey->QueryValue(CStr(name), nullptr, &data) != StoreResult::Ok) return def;
    // The original reads into a 256-byte buffer with room for 255 bytes of
    // data and takes the text up to the first zero, whatever the type.
    std::size_t size = std::min<std::size_t>(data.size(), 255);
    const auto* text = reinterpret_cast<const char*>(data.data());
    const void* zero = size ? std::memchr(text, 0, size) : nullptr;
    if (zero) size = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    return std::string(text, size);
  }
  StoreText(*hkey, name, def);
  return def;
}

std::int32_t CBaseMod::GetRegistryLong(std::string key, std::string name, std::int32_t def) {
  bool created = false;
  auto hkey = CSettingsKey::Create(CStr(key), &created);
  if (!hkey) return def;
  if (!created && CheckForNameInKey(hkey.get(), name)) {
    std::vector<std::uint8_t> data;
    if (hkey->QueryValue(CStr(name), nullptr, &data) != StoreResult::Ok) return def;
    // At most 4 bytes of the data, whatever the type; bytes a short value
    // lacks are zero.
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < data.size() && i < 4; ++i)
      bits |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    return static_cast<std::int32_t>(bits);
  }
  StoreNumber(*hkey, name, def);
  return def;
}

int CBaseMod::SetRegistryString(std::string key, std::string name, std::string text) {
  auto hkey = CSettingsKey::Create(CStr(key), nullptr);
  if (!hkey) return 0;
  StoreText(*hkey, name, text);
  return 1;
}

int CBaseMod::SetRegistryLong(std::string key, std::string name, std::int32_t value) {
  auto hkey = CSettingsKey::Create(CStr(key), nullptr);
  if (!hkey) return 0;
  StoreNumber(*hkey, name, value);
  return 1;
}

int CBaseMod::CheckForNameInKey(HKEY key, std::string name) {
  if (!key) return 0;
  const std::string_view wanted = CStr(name);
  // Names of up to 199 characters fit the enumeration's 200-byte buffer; a
  // longer one could never be found there, so it is not looked for. The
  // exact comparison is made by the store in one look-up rather than by
  // walking every name: the polling thread asks this on every pass.
  if (wanted.size() > 199) return 0;
  return key->HasExactName(wanted) == StoreResult::Ok ? 1 : 0;
}
