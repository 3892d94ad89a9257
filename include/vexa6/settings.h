// Direct access to the settings store, the stand-in of the local-machine
// registry that the library reads its settings from: for tools, and for
// applications that lay out a simulated frame in their own tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa6/export.h"

/// The settings store. Keys are backslash paths below the local-machine root
/// ("SOFTWARE\\TARSEK\\SIMULATOR"), compared without regard to case, at most
/// 512 keys deep (as in the system registry). The file is VEXA_REGISTRY if
/// set, else $XDG_CONFIG_HOME/vexa6/registry.db
/// (~/.config/vexa6/registry.db). Every call looks at the store anew: a
/// change made through the library (this class, CBaseMod's settings members,
/// the vexa tool) in any process of the user is seen by the next call in
/// every other. Reads of unchanged values are answered from memory, without
/// a transaction or a system call; a change that another program makes to
/// the file directly (the sqlite3 shell, another user's process), or a file
/// replaced under its name, is seen at the latest 100 ms later. Results are
/// true on success; a store that cannot be used gives false, and OpenError()
/// tells why.
///
/// The file's own name may be a symbolic link only where the caller (or
/// root) owns both the link and the folder it sits in: a link that another
/// user could have planted is not followed, and the store does not open. A
/// new file is created with mode 0600, never through a link.
class VEXA6_API CSettingsStore {
 public:
  /// Value types as the registry numbers them; others are kept as they are.
  static constexpr std::uint32_t TYPE_STRING = 1;
  static constexpr std::uint32_t TYPE_BINARY = 3;
  static constexpr std::uint32_t TYPE_DWORD = 4;

  /// One value: its name ("" for the key's unnamed value), type and data
  /// (a string's data is the text and its terminating zero byte; a
  /// number's, 4 bytes low byte first).
  struct Value {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
  };

  /// The path of the store file in use now.
  static std::string Path();

  /// Why the last attempt of the calling thread to open the store file
  /// failed, for showing to a user (for example "/srv/lab/registry.db is a
  /// link owned by another user: not followed"); empty when that attempt
  /// opened it. Every call of this class, and every settings read or write
  /// of the library, makes such an attempt.
  static std::string OpenError();

  /// The values of a key in creation order; false when the key is missing.
  static bool ListValues(const std::string& key, std::vector<Value>* values);
  /// The names of a key's direct subkeys; false when the key is missing.
  static bool ListSubkeys(const std::string& key, std::vector<std::string>* names);
  /// One value; false when it or its key is missing.
  static bool GetValue(const std::string& key, const std::string& name, Value* value);
  /// Stores a value, creating the key and the keys above it.
  static bool SetValue(const std::string& key, const Value& value);
  /// Stores a text as a string value.
  static bool SetString(const std::string& key, const std::string& name, const std::string& text);
  /// Stores a 32-bit number.
  static bool SetDword(const std::string& key, const std::string& name, std::uint32_t number);
  /// Removes a value; false when it was not there.
  static bool DeleteValue(const std::string& key, const std::string& name);
  /// Removes a key with its values and subkeys; false when it was not there.
  static bool DeleteKey(const std::string& key);

  /// The key and everything below it in the text format of registry export
  /// files ("REGEDIT4", [HKEY_LOCAL_MACHINE\...] sections, "name"="text",
  /// "name"=dword:xxxxxxxx and "name"=hex(N):.. lines, CR LF line ends),
  /// which reproduces every value byte for byte when imported.
  static bool ExportText(const std::string& key, std::string* text);

  /// Applies a registry export file: "REGEDIT4" or "Windows Registry Editor
  /// Version 5.00" (also UTF-16 with its byte-order mark), sections of
  /// HKEY_LOCAL_MACHINE only, value lines of every form regedit writes,
  /// deletions ([-...] and "name"=-). The file is applied as one
  /// transaction: a malformed file, or a store that fails midway, changes
  /// nothing and gives false with "line N: what" (or why the store failed)
  /// in *error.
  static bool ImportText(const std::string& text, std::string* error);
};
