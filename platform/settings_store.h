// The settings store: a registry of keys and values kept in one SQLite
// database file, standing in for the system registry's local-machine root.
//
// Key paths are relative to the root, with backslashes ("SOFTWARE\TARSEK\
// SIMULATOR"). Key paths and value names compare without regard to ASCII case
// and keep the case they were created with. A value has a type (REG_SZ,
// REG_DWORD or any other number, whose bytes are kept as they are) and data.
//
// The file is the one named by VEXA_REGISTRY, looked up at every Open, or by
// default $XDG_CONFIG_HOME/vexa6/registry.db (~/.config/vexa6/registry.db).
// Several threads and processes may use one file at once; each change is one
// transaction. A file that cannot be created, read or written, or that is not
// a database, makes Open fail; nothing crashes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vexa6::platform {

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

enum class StoreResult {
  Ok,
  NotFound,     // no such key or value
  NoMoreItems,  // enumeration index past the last value
  MoreData,     // the name did not fit the caller's buffer
  Failed,       // the file could not be read or written
};

// The path of the database file that Open would use now.
std::string SettingsStorePath();

struct SettingsConnection;

// An open key. Cheap to open and close: the database connection behind it is
// kept per thread and per file, but nothing read through a key is cached.
class CSettingsKey {
 public:
  ~CSettingsKey();
  CSettingsKey(const CSettingsKey&) = delete;
  CSettingsKey& operator=(const CSettingsKey&) = delete;

  // Opens the key, creating it and every missing key above it. *created (may
  // be null) tells whether the key itself was new. Null when the store
  // cannot be used or the path is empty or malformed.
  static std::unique_ptr<CSettingsKey> Create(std::string_view path, bool* created);

  // Opens an existing key; null when it does not exist or the store cannot be
  // used.
  static std::unique_ptr<CSettingsKey> Open(std::string_view path);

  // The key's path as it was first created.
  const std::string& Path() const { return m_path; }

  // Reads a value whole. type and data may be null.
  StoreResult QueryValue(std::string_view name, std::uint32_t* type,
                         std::vector<std::uint8_t>* data) const;

  // Stores a value, replacing any of the same name (whose spelling of the
  // name is kept).
  StoreResult SetValue(std::string_view name, std::uint32_t type, const void* data,
                       std::size_t size);

  // Removes a value.
  StoreResult DeleteValue(std::string_view name);

  // The name of value number index, in the order the values were created.
  // capacity is the size of name including room for a terminating zero;
  // *length receives the name's length. A name that does not fit gives
  // MoreData and writes nothing.
  StoreResult EnumValue(std::uint32_t index, char* name, std::uint32_t capacity,
                        std::uint32_t* length) const;

  // The names of the direct subkeys, in creation order.
  StoreResult EnumSubkeys(std::vector<std::string>* names) const;

  // Removes the key with its values and subkeys.
  StoreResult DeleteTree();

 private:
  CSettingsKey(std::shared_ptr<SettingsConnection> conn, std::int64_t id, std::string path);

  std::shared_ptr<SettingsConnection> m_conn;
  std::int64_t m_id;
  std::string m_path;
};

}  // namespace vexa6::platform
