// The registry members of CBaseMod over the settings store: defaults written
// back, how stored data is read whatever its type, the case-sensitive name
// check, and a store that cannot be used.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings_store.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vexa6::platform;
using vexa6::test::ScopedRegistry;
using Bytes = std::vector<std::uint8_t>;

// Bytes of a text without a terminator; inner zeros are kept because the length comes from the
// view.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A text as stored: with its terminating zero.
Bytes Sz(const std::string& s) { return Bytes(s.c_str(), s.c_str() + s.size() + 1); }

// Brings the registry members of CBaseMod into public scope so that the tests can call them
// directly.
class RegistryMod : public CBaseMod {
 public:
  using CBaseMod::CheckForNameInKey;
  using CBaseMod::GetRegistryLong;
  using CBaseMod::GetRegistryString;
  using CBaseMod::SetRegistryLong;
  using CBaseMod::SetRegistryString;
};

// Raw content of a value. Comparing type and bytes together catches a rewrite that changes only
// one of them.
struct Stored {
  std::uint32_t type;
  Bytes data;
  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Stored& s) {
  os << "type " << s.type << ", " << s.data.size() << " bytes:";
  // The cast prints numbers; a std::uint8_t would be written as a character.
  for (auto b : s.data) os << ' ' << int(b);
  return os;
}

constexpr const char* KEY = "SOFTWARE\\TARSEK\\MODULE\\0012";

class RegistryTest : public ::testing::Test {
 protected:
  // Declared before mod, so the test's own store is in place before mod is built and remains until
  // after mod is destroyed.
  ScopedRegistry registry;
  RegistryMod mod;

  // Writes to the store directly, past the members under test. A failed ASSERT leaves only this
  // helper, not the calling test.
  static void Put(const std::string& name, std::uint32_t type, const Bytes& data,
                  const char* path = KEY) {
    auto key = CSettingsKey::Create(path, nullptr);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->SetValue(name, type, data.data(), data.size()), StoreResult::Ok);
  }

  // An absent key or value gives nullopt, which stays distinct from a value that exists with no
  // bytes.
  static std::optional<Stored> Get(const std::string& name, const char* path = KEY) {
    auto key = CSettingsKey::Open(path);
    Stored s{};
    if (!key || key->QueryValue(name, &s.type, &s.data) != StoreResult::Ok) return std::nullopt;
    return s;
  }

  // Asks for index 0, 1, 2 and so on until the store reports something other than Ok. A key that
  // cannot be opened gives an empty list.
  static std::vector<std::string> Names(const char* path = KEY) {
    std::vector<std::string> names;
    auto key = CSettingsKey::Open(path);
    char buffer[512];
    std::uint32_t length = 0;
    for (std::uint32_t i = 0;
         key && key->EnumValue(i, buffer, sizeof buffer, &length) == StoreResult::Ok; ++i)
      names.emplace_back(buffer, length);
    return names;
  }
};

TEST_F(RegistryTest, MissingKeyOrValueGetsTheDefaultStored) {
  EXPECT_EQ(mod.GetRegistryString(KEY, "POWERMNG", "STANDARD"), "STANDARD");
  EXPECT_EQ(Get("POWERMNG"), (Stored{REG_SZ, Sz("STANDARD")}));
  // The default of the first call is now a stored value, so this other default is ignored.
  EXPECT_EQ(mod.GetRegistryString(KEY, "POWERMNG", "OTHER"), "STANDARD");

  // The key exists now; a value it lacks is created the same way.
  EXPECT_EQ(mod.GetRegistryLong(KEY, "Count", -2), -2);
  // -2 is 0xFFFFFFFE, stored low byte first.
  EXPECT_EQ(Get("Count"), (Stored{REG_DWORD, {0xFE, 0xFF, 0xFF, 0xFF}}));
  EXPECT_EQ(mod.GetRegistryLong(KEY, "Count", 7), -2);

  // A new key for a number: every key on the way is made.
  EXPECT_EQ(mod.GetRegistryLong("SOFTWARE\\TARSEK\\NEW\\SUB", "n", 0x01020304), 0x01020304);
  EXPECT_EQ(Get("n", "SOFTWARE\\TARSEK\\NEW\\SUB"), (Stored{REG_DWORD, {4, 3, 2, 1}}));
  // Reading the number as text returns its four bytes in stored order; none is zero, so none is
  // cut off.
  EXPECT_EQ(mod.GetRegistryString("SOFTWARE\\TARSEK\\NEW\\SUB", "n", "x"),
            std::string("\x04\x03\x02\x01"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"POWERMNG", "Count"}));
}

// Reading stops at the first zero or after 255 bytes, whichever comes first. A zero at index 260
// therefore has no effect, and 300 characters come back as 255. The number 0x41 reads as "A"
// because its second byte is zero.
TEST_F(RegistryTest, StringIsFirst255BytesUpToZeroWhateverTheType) {
  struct Case {
    const char* name;
    std::uint32_t type;
    Bytes data;
    std::string expected;
  };
  const Case cases[] = {
      {"254 characters", REG_SZ, Sz(std::string(254, 'a')), std::string(254, 'a')},
      {"255 characters", REG_SZ, Sz(std::string(255, 'b')), std::string(255, 'b')},
      {"300 characters", REG_SZ, Sz(std::string(300, 'c')), std::string(255, 'c')},
      {"300 without zero", REG_BINARY, Bytes(300, 'd'), std::string(255, 'd')},
      {"zero past 255", REG_BINARY,
       [] {
         Bytes b(300, 'e');
         b[260] = 0;
         return b;
       }(),
       std::string(255, 'e')},
      {"no terminator", REG_SZ, B("abc"), "abc"},
      {"inner zero", REG_SZ, B(std::string_view("ab\0cd", 6)), "ab"},
      {"number", REG_DWORD, {0x41, 0, 0, 0}, "A"},
      {"empty", REG_NONE, {}, ""},
  };
  for (const Case& c : cases) Put(c.name, c.type, c.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mod.GetRegistryString(KEY, c.name, "default"), c.expected);
    // Reading a cut or oddly typed value must not write the shortened form or the default back.
    EXPECT_EQ(Get(c.name), (Stored{c.type, c.data})) << "an existing value must stay as it was";
  }
}

// Short data is filled up with zeros, not sign-extended: a single 0xFF gives 255, and no bytes
// give 0 rather than the default 99. Bytes after the fourth are ignored, and "ABCD" (0x41 to 0x44)
// reads as 0x44434241.
TEST_F(RegistryTest, LongIsFirstFourBytesLowFirstWhateverTheType) {
  struct Case {
    const char* name;
    std::uint32_t type;
    Bytes data;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {"negative", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {"two bytes", REG_BINARY, {0x34, 0x12}, 0x1234},
      {"one byte", REG_BINARY, {0xFF}, 0xFF},
      {"no bytes", REG_BINARY, {}, 0},
      {"six bytes", REG_BINARY, {1, 2, 3, 4, 5, 6}, 0x04030201},
      {"text", REG_SZ, Sz("ABCD"), 0x44434241},
  };
  for (const Case& c : cases) Put(c.name, c.type, c.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mod.GetRegistryLong(KEY, c.name, 99), c.expected);
    EXPECT_EQ(Get(c.name), (Stored{c.type, c.data})) << "an existing value must stay as it was";
  }
}

TEST_F(RegistryTest, NameDifferingInCaseCountsAsMissing) {
  Put("powermng", REG_SZ, Sz("OTDR"));
  EXPECT_EQ(mod.GetRegistryString(KEY, "POWERMNG", "STANDARD"), "STANDARD");
  // The store's names ignore case: the default went into the existing
  // value, which keeps its spelling.
  EXPECT_EQ(Names(), std::vector<std::string>{"powermng"});
  EXPECT_EQ(Get("powermng"), (Stored{REG_SZ, Sz("STANDARD")}));
  EXPECT_EQ(mod.GetRegistryString(KEY, "powermng", "X"), "STANDARD");

  // So every later read under the other spelling writes the default again.
  Put("powermng", REG_SZ, Sz("OTDR"));
  EXPECT_EQ(mod.GetRegistryString(KEY, "POWERMNG", "STANDARD"), "STANDARD");
  EXPECT_EQ(Get("powermng"), (Stored{REG_SZ, Sz("STANDARD")}));

  // Numbers follow the same rule: asking for LEVEL does not find level, returns 9 and overwrites
  // the stored 5.
  Put("level", REG_DWORD, {5, 0, 0, 0});
  EXPECT_EQ(mod.GetRegistryLong(KEY, "LEVEL", 9), 9);
  EXPECT_EQ(Get("level"), (Stored{REG_DWORD, {9, 0, 0, 0}}));
}

// An empty name is an ordinary value name here, found again on the next read. Storing 0x42 in it
// replaces the text, and the bytes 42 00 00 00 then read as "B".
TEST_F(RegistryTest, UnnamedValue) {
  EXPECT_EQ(mod.GetRegistryString(KEY, "", "first"), "first");
  EXPECT_EQ(Names(), std::vector<std::string>{""});
  EXPECT_EQ(mod.GetRegistryString(KEY, "", "second"), "first");
  EXPECT_EQ(mod.SetRegistryLong(KEY, "", 0x42), 1);
  EXPECT_EQ(mod.GetRegistryString(KEY, "", "third"), "B");
}

TEST_F(RegistryTest, SettersCreateEveryKeyAndReplaceTheValue) {
  const char* path = "A\\B\\C\\D";
  EXPECT_EQ(mod.SetRegistryLong(path, "Value", 0x01020304), 1);
  for (const char* key : {"A", "A\\B", "A\\B\\C", "A\\B\\C\\D"})
    EXPECT_TRUE(CSettingsKey::Open(key)) << key;
  EXPECT_EQ(Get("Value", path), (Stored{REG_DWORD, {4, 3, 2, 1}}));

  // Replaces both data and type, and since the store ignores case, VALUE lands in the existing
  // Value instead of creating a second one.
  EXPECT_EQ(mod.SetRegistryString(path, "VALUE", "text"), 1);
  EXPECT_EQ(Get("Value", path), (Stored{REG_SZ, Sz("text")}));
  EXPECT_EQ(mod.SetRegistryString(path, "Value", ""), 1);
  // An empty text is stored as its terminating zero alone, so it counts as present and the default
  // "d" is not used below.
  EXPECT_EQ(Get("Value", path), (Stored{REG_SZ, {0}}));
  EXPECT_EQ(Names(path), std::vector<std::string>{"Value"});
  EXPECT_EQ(mod.GetRegistryString(path, "Value", "d"), "");
  EXPECT_EQ(mod.SetRegistryLong(path, "Value", -5), 1);
  EXPECT_EQ(mod.GetRegistryLong(path, "Value", 0), -5);
}

// Names of up to 199 characters can be found; one of 200 is skipped and the search goes on. The
// long name is stored first so that the scan has to pass it before reaching Mixed. A null key
// gives 0.
TEST_F(RegistryTest, CheckForNameInKeyIsExactAndSkipsLongNames) {
  EXPECT_EQ(mod.CheckForNameInKey(nullptr, "x"), 0);
  const std::string longest(199, 'n');
  const std::string tooLong(200, 't');
  Put(tooLong, REG_SZ, Sz("stored"));
  Put("Mixed", REG_SZ, Sz("m"));
  Put(longest, REG_SZ, Sz("l"));
  auto key = CSettingsKey::Open(KEY);
  ASSERT_TRUE(key);
  EXPECT_EQ(mod.CheckForNameInKey(key.get(), "Mixed"), 1) << "a name after a skipped one";
  EXPECT_EQ(mod.CheckForNameInKey(key.get(), longest), 1);
  EXPECT_EQ(mod.CheckForNameInKey(key.get(), "mixed"), 0);
  EXPECT_EQ(mod.CheckForNameInKey(key.get(), "Mix"), 0);
  EXPECT_EQ(mod.CheckForNameInKey(key.get(), tooLong), 0);
  EXPECT_EQ(mod.CheckForNameInKey(key.get(), "absent"), 0);

  // A name too long to be found reads as missing: the default replaces it.
  EXPECT_EQ(mod.GetRegistryString(KEY, tooLong, "default"), "default");
  EXPECT_EQ(Get(tooLong), (Stored{REG_SZ, Sz("default")}));
  EXPECT_EQ(mod.GetRegistryString(KEY, longest, "default"), "l");
}

// The getters hand back the caller's default and the setters return 0, whether the store file or
// the key path is at fault.
TEST_F(RegistryTest, UnusableStoreGivesDefaultsAndZero) {
  const std::string dir = registry.Dir();
  // A regular file where a directory would be needed, so no store can be created beneath it.
  std::ofstream(dir + "/plain") << "x";
  std::ofstream(dir + "/corrupt.db") << std::string(5000, '\x5A') << "not a database";
  // Same bytes as the file just written, kept to prove at the end that the failed accesses neither
  // repaired nor replaced it.
  const std::string corrupt(std::string(5000, '\x5A') + "not a database");
  struct Case {
    const char* name;
    std::string file;
    std::string key;
  };
  const Case cases[] = {
      {"file under a regular file", dir + "/plain/registry.db", KEY},
      {"corrupt file", dir + "/corrupt.db", KEY},
      {"malformed key path", registry.Path(), "SOFTWARE\\\\TARSEK"},
      {"empty key path", registry.Path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same mod object is used throughout, so the variable has to take effect on the next
    // access, not just at construction.
    setenv("VEXA_REGISTRY", c.file.c_str(), 1);
    EXPECT_EQ(mod.GetRegistryString(c.key, "POWERMNG", "STANDARD"), "STANDARD");
    EXPECT_EQ(mod.GetRegistryLong(c.key, "Count", 17), 17);
    EXPECT_EQ(mod.SetRegistryString(c.key, "POWERMNG", "OTDR"), 0);
    EXPECT_EQ(mod.SetRegistryLong(c.key, "Count", 1), 0);
  }
  std::ifstream in(dir + "/corrupt.db", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), corrupt);
  EXPECT_FALSE(fs::exists(dir + "/plain/registry.db"));
  // Points back to the fixture's own store, so that what runs after this test body does not see
  // the last case's path.
  setenv("VEXA_REGISTRY", registry.Path().c_str(), 1);
}

}  // namespace
