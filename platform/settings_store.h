// The settings store: a registry of keys and values kept in one SQLite
// database file, standing in for the system registry's local-machine root.
//
// Key paths are relative to the root, with backslashes between the keys
// ("SOFTWARE\\TARSEK\\SIMULATOR" in C++ source); an empty part (a leading,
// trailing or doubled backslash) or a zero byte makes a path malformed. Key
// paths and value names compare without regard to ASCII case and keep the
// case they were created with. A value has a type (REG_SZ, REG_DWORD or any
// other number) and data, kept byte for byte whatever the type: by
// convention REG_SZ data is the text with its terminating zero, REG_DWORD
// data 4 bytes, low byte first. The empty name is the key's unnamed value,
// there only once set.
//
// The file is the one named by VEXA_REGISTRY, looked up at every Open and
// Create (an open key stays with the file it was opened in). When
// VEXA_REGISTRY is unset or empty: $XDG_CONFIG_HOME/vexa6/registry.db if
// XDG_CONFIG_HOME is an absolute path, else ~/.config/vexa6/registry.db; the
// folders on the way are created with mode 0700 when missing. A relative
// VEXA_REGISTRY is taken from the working folder.
//
// The file's own name may be a symbolic link (to any depth) only where the
// caller or root owns both the link and the folder it sits in; any other
// link may have been planted by another user, and the store refuses to open
// rather than follow it. A missing file is created with mode 0600, by name
// and never through a link. Links among the folders on the way are followed.
//
// Several threads and processes may use one file at once; each change is one
// transaction, and a writer killed midway loses only its unfinished change.
//
// Reads are kept in memory while the file is known to be unchanged, so that
// reading an unchanged key or value costs no transaction and no system call.
// A change made through this store, in any process of the user that uses the
// same runtime folder, is seen by the next read of every other thread and
// process. A change that other programs make to the file (the sqlite3 shell,
// another user's process), and a file removed or replaced under its name, are
// seen at the latest FOREIGN_WRITE_BOUND_MS later.
// A file that cannot be created, read or written, that is not a database, or
// that is another program's database or a later version's, makes Open and
// Create fail and is left untouched; nothing crashes.
//
// Keys are not tied to a thread. In a child of fork, keys opened before the
// fork fail; the child opens its own.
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

// How long a change that did not come through this store may go unseen.
inline constexpr int FOREIGN_WRITE_BOUND_MS = 100;

enum class StoreResult {
  Ok,
  NotFound,     // no such key or value
  NoMoreItems,  // enumeration index past the last value
  MoreData,     // the name did not fit the caller's buffer
  Failed,       // the file could not be read or written
};

// How deep a key can be created (the system registry's own limit): each key
// holds its whole path, so a deeper path costs the square of its depth.
inline constexpr std::size_t MAX_KEY_DEPTH = 512;

// The path of the database file that Open would use now.
std::string SettingsStorePath();

// Why the last attempt of this thread to open the store file failed, in
// words fit for a user ("/tmp/x/registry.db is a link owned by another user:
// not followed"); empty when that attempt succeeded.
std::string SettingsStoreOpenError();

// A stamp of the store file in use as this thread's reads see it: while it
// stays the same, every read gives the answer it gave before (no change was
// counted by any process, no foreign write seen, the same file). 0 when
// reads are not kept (each then asks the file). For a caller that follows a
// few values at every call and wants to skip even the kept read: a counted
// change of any process, a write of this one and another file named by
// setenv, unsetenv or putenv move it at once; a foreign write, a replaced
// file or a variable's string changed in place, once a read of the process
// (of this thread, for the string) has seen it. Costs a few loads.
std::uint64_t SettingsReadStamp();

struct SettingsConnection;

// What CSettingsKey::ReadExact found.
enum class ExactRead {
  FOUND,         // the value, its data copied
  NAME_MISSING,  // the key, without a value of exactly that name (or unreadable)
  KEY_CREATED,   // the key, made by this call
  FAILED,        // no key: the store cannot be used or the path is malformed
};

// An open key. Cheap to open and close: the database connection behind it is
// kept per thread and per file, with what it read while the file is
// unchanged.
class CSettingsKey {
 public:
  ~CSettingsKey();
  CSettingsKey(const CSettingsKey&) = delete;
  CSettingsKey& operator=(const CSettingsKey&) = delete;

  // Opens the key, creating it and every missing key above it. *created (may
  // be null) tells whether the key itself was new. Null when the store
  // cannot be used, the path is empty or malformed, or a missing key would
  // lie more than MAX_KEY_DEPTH keys deep.
  static std::unique_ptr<CSettingsKey> Create(std::string_view path, bool* created);

  // Opens an existing key; null when it does not exist or the store cannot be
  // used.
  static std::unique_ptr<CSettingsKey> Open(std::string_view path);

  // Create, HasExactName and QueryValue in one call, for a reader that stores
  // a default when it finds nothing: FOUND copies up to capacity bytes of the
  // data to buffer (*size: how many) and opens no key; NAME_MISSING and
  // KEY_CREATED give the open key in *key for the default. A value that
  // cannot be read counts as missing.
  static ExactRead ReadExact(std::string_view path, std::string_view name, void* buffer,
                             std::size_t capacity, std::size_t* size,
                             std::unique_ptr<CSettingsKey>* key);

  // The key's path as it was first created.
  const std::string& Path() const { return m_path; }

  // Reads a value whole. type and data may be null.
  StoreResult QueryValue(std::string_view name, std::uint32_t* type,
                         std::vector<std::uint8_t>* data) const;

  // Stores a value, replacing any of the same name (whose spelling of the
  // name is kept). NotFound when the key has been deleted meanwhile.
  StoreResult SetValue(std::string_view name, std::uint32_t type, const void* data,
                       std::size_t size);

  // Removes a value.
  StoreResult DeleteValue(std::string_view name);

  // The name of value number index, in the order the values were created
  // (replacing a value keeps its place). capacity is the size of name
  // including room for a terminating zero; *length (may be null) receives
  // the name's length, also with MoreData. A name that does not fit gives
  // MoreData and writes nothing to name. Index 0 takes a fresh look at the
  // key; the indexes after it walk the names as they were then (a key object
  // serves one thread at a time).
  StoreResult EnumValue(std::uint32_t index, char* name, std::uint32_t capacity,
                        std::uint32_t* length) const;

  // Ok when the key has a value whose name is exactly name, byte for byte
  // (the store's own lookups ignore case); NotFound when not. What walking
  // the names with EnumValue and comparing each would find, in one look-up.
  StoreResult HasExactName(std::string_view name) const;

  // The names of the direct subkeys, in creation order.
  StoreResult EnumSubkeys(std::vector<std::string>* names) const;

  // Removes the key with its values and subkeys. The object stays valid and
  // acts as a deleted key: nothing found, nothing stored.
  StoreResult DeleteTree();

 private:
  CSettingsKey(std::shared_ptr<SettingsConnection> conn, std::int64_t id, std::string path);

  std::shared_ptr<SettingsConnection> m_conn;
  std::int64_t m_id;
  std::string m_path;
  // The names of the enumeration in progress (see EnumValue).
  mutable std::vector<std::string> m_names;
  mutable bool m_namesValid = false;
};

// Called by every writer of the store after its change is committed and
// before the other readers are told of it; null for none. For tests that
// stand in for a writer dying in between.
void SetAfterCommitHook(void (*hook)());
// Makes the changes of this thread to the store file in use one
// transaction while it lives: Commit keeps them all, destruction without a
// successful Commit drops them all. Meanwhile the file is locked for other
// writers, and the keys to change must be opened or created on this thread
// after the batch (they then share its connection). Ok() is false when the
// store cannot be used, or a batch of this thread on the same file is open.
class CSettingsBatch {
 public:
  CSettingsBatch();
  ~CSettingsBatch();
  CSettingsBatch(const CSettingsBatch&) = delete;
  CSettingsBatch& operator=(const CSettingsBatch&) = delete;

  bool Ok() const { return m_open; }
  // False when the changes could not be written; nothing is kept then.
  bool Commit();

 private:
  std::shared_ptr<SettingsConnection> m_conn;
  bool m_open = false;
};

}  // namespace vexa6::platform
