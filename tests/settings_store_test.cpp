// The settings store: naming rules, value data, the file it uses, files it
// must refuse, several threads and processes on one file, and reads kept in
// memory that still see every change.

#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vexa6/settings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings_changes.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace vexa6::platform;
using vexa6::test::ScopedRegistry;
using Bytes = std::vector<std::uint8_t>;

// Tests CSettingsKey, CSettingsStore and CSettingsBatch on the database file that VEXA_REGISTRY
// names, mostly a new one from ScopedRegistry. Small helpers turn reads and writes into values
// that can be compared, and RawSql() reaches the same file through SQLite alone, to check or alter
// it without the store. Later tests bring in a second thread, a forked process or a plain SQLite
// writer and check when its change reaches reads kept in memory: at the next read if the change
// was counted, otherwise within FOREIGN_WRITE_BOUND_MS.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives nullopt for every result but Ok, so a missing value differs from an empty one, which gives
// empty Bytes. A failed read looks the same as a missing value here; tests that need the
// difference call QueryValue() themselves.
std::optional<Bytes> Data(const CSettingsKey& key, std::string_view name,
                          std::uint32_t* type = nullptr) {
  Bytes data;
  if (key.QueryValue(name, type, &data) != StoreResult::Ok) return std::nullopt;
  return data;
}

StoreResult Set(CSettingsKey& key, std::string_view name, const Bytes& data,
                std::uint32_t type = REG_BINARY) {
  return key.SetValue(name, type, data.data(), data.size());
}

// Counts up from 0 and stops at the first result that is not Ok. That is normally the end of the
// list, but a name of more than 255 characters would not fit the buffer with its zero and would
// end the list early.
std::vector<std::string> ValueNames(const CSettingsKey& key) {
  std::vector<std::string> names;
  char buffer[256];
  std::uint32_t length = 0;
  for (std::uint32_t i = 0; key.EnumValue(i, buffer, sizeof buffer, &length) == StoreResult::Ok;
       ++i)
    names.emplace_back(buffer, length);
  return names;
}

// Sets or unsets a variable for the scope, then puts back what was there.
class ScopedEnv {
 public:
  // A null value unsets the variable. The earlier value is copied before the change, because the
  // pointer from getenv may not survive it. The name itself is not copied and must outlive the
  // object.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* prev = std::getenv(name)) m_prev = prev;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_prev) setenv(m_name, m_prev->c_str(), 1);
    else unsetenv(m_name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  // Empty when the variable was not set, which differs from a variable set to an empty string.
  std::optional<std::string> m_prev;
};

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives empty Bytes, the same as an empty file.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs SQL on the file directly, outside the store.
std::string RawSql(const std::string& path, const char* sql) {
  // Collects the first column of each row with nothing between the rows. An SQL error is not
  // reported; the result then holds what came before it, and the comparison at the caller fails.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_exec(
        db, sql,
        [](void* result, int, char** values, char**) {
          *static_cast<std::string*>(result) += values[0] ? values[0] : "NULL";
          // Any other value would make sqlite3_exec stop after this row.
          return 0;
        },
        &out, nullptr);
  }
  // Also needed when opening failed, as SQLite gives out a handle in that case too. Closing a null
  // handle does nothing.
  sqlite3_close(db);
  return out;
}

// Makes a store file from another thread, so that this thread has no
// connection to it yet.
void MakeStoreElsewhere(const std::string& path) {
  std::thread([&] {
    // The environment belongs to the whole process. The caller waits in join(), so it does not run
    // while the variable names the other file.
    ScopedEnv env("VEXA_REGISTRY", path.c_str());
    CSettingsKey::Create("K", nullptr);
  }).join();
}

// ---- Names ----

TEST(SettingsStoreKeys, CaseInsensitiveFirstSpellingKeptParentsCreated) {
  ScopedRegistry reg;
  bool created = false;
  auto key = CSettingsKey::Create("Software\\Tarsek\\Simulator", &created);
  ASSERT_TRUE(key);
  EXPECT_TRUE(created);
  EXPECT_EQ(key->Path(), "Software\\Tarsek\\Simulator");

  // Create made both parents on the way, and they are found under other capitals.
  for (const char* parent : {"SOFTWARE", "software\\TARSEK"})
    EXPECT_TRUE(CSettingsKey::Open(parent)) << parent;

  // Finds the key made above: the flag goes back to false, and Path() gives the first spelling,
  // not this one.
  auto again = CSettingsKey::Create("SOFTWARE\\TARSEK\\SIMULATOR", &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);
  EXPECT_EQ(again->Path(), "Software\\Tarsek\\Simulator");
  ASSERT_EQ(Set(*again, "v", B("x")), StoreResult::Ok);
  EXPECT_EQ(Data(*key, "V"), B("x")) << "both spellings must be one key";

  // A new key below an existing one: only the last part is new, and the
  // existing parts keep their first spelling.
  auto deeper = CSettingsKey::Create("SOFTWARE\\tarsek\\Module", &created);
  ASSERT_TRUE(deeper);
  EXPECT_TRUE(created);
  EXPECT_EQ(deeper->Path(), "Software\\Tarsek\\Module");
  std::vector<std::string> subkeys;
  auto parent = CSettingsKey::Open("software\\tarsek");
  ASSERT_TRUE(parent) << "both spellings must be one key";
  ASSERT_EQ(parent->EnumSubkeys(&subkeys), StoreResult::Ok);
  // The direct children alone, each by its last part, in the order they were created; sorted by
  // name, Module would come first.
  EXPECT_EQ(subkeys, (std::vector<std::string>{"Simulator", "Module"}));

  EXPECT_FALSE(CSettingsKey::Open("Software\\Other"));
  EXPECT_FALSE(CSettingsKey::Open("Software\\Other")) << "Open must not create";
}

TEST(SettingsStoreKeys, MalformedPathsGiveNull) {
  ScopedRegistry reg;
  // The last path is given with its length of 3, because a plain C string would end at the zero
  // byte and be the valid path "A".
  for (std::string_view path :
       {std::string_view(""), std::string_view("\\A"), std::string_view("A\\"),
        std::string_view("A\\\\B"), std::string_view("A\0B", 3)}) {
    SCOPED_TRACE(std::string(path));
    // Starts as true, so that a failing Create has to clear it.
    bool created = true;
    EXPECT_FALSE(CSettingsKey::Create(path, &created));
    EXPECT_FALSE(created);
    EXPECT_FALSE(CSettingsKey::Open(path));
  }
  // Nothing was made on the way, not even the "A" of "A\".
  EXPECT_FALSE(CSettingsKey::Open("A"));
}

TEST(SettingsStoreValues, NamesCaseInsensitiveFirstSpellingKept) {
  ScopedRegistry reg;
  auto key = CSettingsKey::Create("K", nullptr);
  ASSERT_TRUE(key);
  ASSERT_EQ(Set(*key, "PowerMng", B("OTDR")), StoreResult::Ok);
  EXPECT_EQ(Data(*key, "POWERMNG"), B("OTDR"));
  // Replaces the data and the type of the value made above; the name stays as it was first
  // written.
  ASSERT_EQ(Set(*key, "powermng", B("STANDARD"), REG_SZ), StoreResult::Ok);
  std::uint32_t type = 0;
  EXPECT_EQ(Data(*key, "PowerMng", &type), B("STANDARD"));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(ValueNames(*key), std::vector<std::string>{"PowerMng"});
  // Only ASCII folds: other bytes must match exactly.
  ASSERT_EQ(Set(*key, "\xC3\xA9", B("e")), StoreResult::Ok);
  // The two names are the UTF-8 bytes of a small and a capital e with an acute accent. Were they
  // folded, this would find the value set above.
  EXPECT_FALSE(Data(*key, "\xC3\x89"));
}

TEST(SettingsStoreValues, DataKeptByteForByteWhateverTheType) {
  ScopedRegistry reg;
  auto key = CSettingsKey::Create("Types", nullptr);
  ASSERT_TRUE(key);
  struct Case {
    std::string name;
    std::uint32_t type;
    Bytes data;
  };
  // Zero bytes inside and at the end, a type outside the REG_ names, an empty value, the unnamed
  // value, SQL text as a name and a large value. Each has to come back as it went in.
  const std::vector<Case> cases = {
      {"text", REG_SZ, B(std::string_view("hello\0", 6))},
      {"number", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"binary", REG_BINARY, {0x00, 0xFF, 0x00, 0x7F, 0x80, 0x00}},
      {"any type", 0xDEADBEEF, {1, 2, 3}},
      {"empty", REG_NONE, {}},
      {"", REG_SZ, B(std::string_view("unnamed\0", 8))},
      {"x'); DROP TABLE keys; --", REG_SZ, B("'\"; --")},
      {std::string(1000, 'n'), REG_BINARY, Bytes(100000, 0xA5)},
  };
  for (const Case& c : cases)
    ASSERT_EQ(Set(*key, c.name, c.data, c.type), StoreResult::Ok) << c.name;
  // Read only after all of them are set, so that a value which overwrote another one would show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 30));
    std::uint32_t type = 0;
    EXPECT_EQ(Data(*key, c.name, &type), c.data);
    EXPECT_EQ(type, c.type);
  }
  // Replacing also replaces the type.
  ASSERT_EQ(Set(*key, "number", B("now text"), REG_SZ), StoreResult::Ok);
  std::uint32_t type = 0;
  EXPECT_EQ(Data(*key, "number", &type), B("now text"));
  EXPECT_EQ(type, REG_SZ);

  // A null pointer is refused with a length of 3 but accepted with a length of 0, which stores an
  // empty value.
  EXPECT_EQ(key->SetValue("bad", REG_BINARY, nullptr, 3), StoreResult::Failed);
  EXPECT_EQ(key->SetValue("nul", REG_BINARY, nullptr, 0), StoreResult::Ok);
  EXPECT_EQ(Data(*key, "nul"), Bytes{});
  // A zero byte inside a name is refused, and the explicit length 3 is what carries it into the
  // call.
  EXPECT_EQ(key->SetValue(std::string_view("a\0b", 3), REG_SZ, "x", 1), StoreResult::Failed);
  EXPECT_EQ(Data(*key, "missing"), std::nullopt);
}

TEST(SettingsStoreValues, UnnamedValueOnlyOnceSet) {
  ScopedRegistry reg;
  auto key = CSettingsKey::Create("Unnamed", nullptr);
  ASSERT_TRUE(key);
  // Both outputs may be null; the result then just tells whether the value exists.
  EXPECT_EQ(key->QueryValue("", nullptr, nullptr), StoreResult::NotFound);
  EXPECT_TRUE(ValueNames(*key).empty());
  ASSERT_EQ(Set(*key, "", B("d")), StoreResult::Ok);
  EXPECT_EQ(Data(*key, ""), B("d"));
  EXPECT_EQ(ValueNames(*key), std::vector<std::string>{""});
}

TEST(SettingsStoreValues, EnumerationInCreationOrderWithMoreData) {
  ScopedRegistry reg;
  auto key = CSettingsKey::Create("Enum", nullptr);
  ASSERT_TRUE(key);
  for (const char* name : {"b", "a", "C", "fivec"})
    ASSERT_EQ(Set(*key, name, B("1")), StoreResult::Ok);
  // Replacing under another spelling keeps both the place and the spelling.
  ASSERT_EQ(Set(*key, "A", B("2")), StoreResult::Ok);
  EXPECT_EQ(ValueNames(*key), (std::vector<std::string>{"b", "a", "C", "fivec"}));

  char buffer[8];
  std::uint32_t length = 0;
  // A known filling, so that even one byte written by the refused call below would show.
  std::memset(buffer, 'x', sizeof buffer);
  // "fivec" has 5 characters and needs 6 bytes with its zero. The length comes back as 5 even so,
  // without the zero, so a caller that got MoreData can retry with length + 1 bytes.
  EXPECT_EQ(key->EnumValue(3, buffer, 5, &length), StoreResult::MoreData) << "no room for the zero";
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(8, 'x'))
      << "MoreData must write nothing";
  EXPECT_EQ(key->EnumValue(3, buffer, 6, &length), StoreResult::Ok);
  EXPECT_STREQ(buffer, "fivec");
  // Four values have the indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(key->EnumValue(4, buffer, sizeof buffer, &length), StoreResult::NoMoreItems);

  ASSERT_EQ(key->DeleteValue("B"), StoreResult::Ok);
  // The later values move down by one: "a" had index 1 and now has 0. A loop that deletes while it
  // counts up would skip values.
  EXPECT_EQ(ValueNames(*key), (std::vector<std::string>{"a", "C", "fivec"}));
  EXPECT_EQ(key->DeleteValue("b"), StoreResult::NotFound);
  EXPECT_FALSE(Data(*key, "b"));
}

TEST(SettingsStoreKeys, DeleteTreeTakesSubkeysAndValuesOnly) {
  ScopedRegistry reg;
  ASSERT_TRUE(CSettingsKey::Create("Tree\\A\\B\\C", nullptr));
  auto b = CSettingsKey::Open("Tree\\A\\B");
  ASSERT_TRUE(b);
  ASSERT_EQ(Set(*b, "v", B("1")), StoreResult::Ok);
  // Its path starts with the text of Tree\A without being below it. A delete that compared bare
  // prefixes, without the separator, would take this key too.
  auto sibling = CSettingsKey::Create("Tree\\AB", nullptr);
  ASSERT_TRUE(sibling);
  ASSERT_EQ(Set(*sibling, "v", B("2")), StoreResult::Ok);

  auto a = CSettingsKey::Open("tree\\a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->DeleteTree(), StoreResult::Ok);
  for (const char* gone : {"Tree\\A", "Tree\\A\\B", "Tree\\A\\B\\C"})
    EXPECT_FALSE(CSettingsKey::Open(gone)) << gone;
  EXPECT_EQ(Data(*sibling, "v"), B("2"));
  std::vector<std::string> subkeys;
  auto tree = CSettingsKey::Open("Tree");
  ASSERT_TRUE(tree) << "deleting a subkey took its parent";
  ASSERT_EQ(tree->EnumSubkeys(&subkeys), StoreResult::Ok);
  EXPECT_EQ(subkeys, std::vector<std::string>{"AB"});

  // The objects of deleted keys store nothing: a value set through them
  // would be left in the file with no key.
  EXPECT_NE(Set(*b, "late", B("x")), StoreResult::Ok);
  EXPECT_FALSE(Data(*b, "v"));
  // The first call has removed the key behind this object, and the object does not bring it back.
  EXPECT_EQ(a->DeleteTree(), StoreResult::NotFound);
  bool created = false;
  auto again = CSettingsKey::Create("Tree\\A\\B", &created);
  ASSERT_TRUE(again);
  EXPECT_TRUE(created);
  // The new key has the path of the old one but must not inherit its value "v".
  EXPECT_TRUE(ValueNames(*again).empty());
  // Counts values whose key is no longer there. It is 0 only if the delete took the values along
  // and the late write above stored nothing.
  EXPECT_EQ(RawSql(reg.Path(),
                   "SELECT count(*) FROM key_values WHERE key_id NOT IN (SELECT id FROM keys)"),
            "0");
}

// ---- The file ----

TEST(SettingsStoreFile, FollowsVexaRegistryBetweenCalls) {
  ScopedRegistry first;
  auto a = CSettingsKey::Create("Switch", nullptr);
  ASSERT_TRUE(a);
  ASSERT_EQ(Set(*a, "where", B("first")), StoreResult::Ok);
  {
    // Names its own file for as long as it lives; at the end of the block the first file is the
    // current one again.
    ScopedRegistry second;
    bool created = false;
    auto b = CSettingsKey::Create("Switch", &created);
    ASSERT_TRUE(b);
    EXPECT_TRUE(created);
    EXPECT_FALSE(Data(*b, "where"));
    ASSERT_EQ(Set(*b, "where", B("second")), StoreResult::Ok);
    EXPECT_TRUE(fs::exists(second.Path()));
    // A key stays with the file it was opened in.
    ASSERT_EQ(Set(*a, "later", B("1")), StoreResult::Ok);
    EXPECT_FALSE(Data(*b, "later"));
  }
  auto c = CSettingsKey::Open("Switch");
  ASSERT_TRUE(c);
  EXPECT_EQ(Data(*c, "where"), B("first"));
  EXPECT_EQ(Data(*c, "later"), B("1"));

  // The same name for a new file: removed (with its journal files) while
  // this thread still had it open. Noticed within the bound: until then
  // the thread may still be reading the old file.
  a.reset();
  c.reset();
  // SQLite keeps recent changes in the -wal file and its index in -shm. Left behind, they would
  // lie beside a new database they do not belong to.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(first.Path() + suffix);
  std::this_thread::sleep_for(std::chrono::milliseconds(FOREIGN_WRITE_BOUND_MS));
  bool created = false;
  auto d = CSettingsKey::Create("Switch", &created);
  ASSERT_TRUE(d);
  EXPECT_TRUE(created);
  ASSERT_EQ(Set(*d, "where", B("new")), StoreResult::Ok);
  // The new file holds "where" alone. The old one had "where" and "later", so a write that reached
  // it would not give 1 here.
  EXPECT_EQ(RawSql(first.Path(), "SELECT count(*) FROM key_values"), "1")
      << "written to the old, unlinked file";
}

TEST(SettingsStoreFile, DefaultLocationUnderConfigFolder) {
  ScopedRegistry reg;
  // ScopedRegistry has set the variable, so it is unset to reach the default path. The registry's
  // folder still serves as the place for everything made below.
  ScopedEnv noRegistry("VEXA_REGISTRY", nullptr);
  const std::string xdg = reg.Dir() + "/xdg";
  const std::string home = reg.Dir() + "/home";
  struct Case {
    const char* xdg;  // null: unset
    std::string expected;
  };
  // XDG_CONFIG_HOME counts when it is an absolute path; unset or relative, the place is .config
  // below HOME.
  const Case cases[] = {
      {xdg.c_str(), xdg + "/vexa6/registry.db"},
      {nullptr, home + "/.config/vexa6/registry.db"},
      {"relative/ignored", home + "/.config/vexa6/registry.db"},
  };
  ScopedEnv homeEnv("HOME", home.c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg ? c.xdg : "unset");
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(SettingsStorePath(), c.expected);
    ASSERT_TRUE(CSettingsKey::Create("K", nullptr));
    EXPECT_TRUE(fs::is_regular_file(c.expected));
    struct stat st;
    ASSERT_EQ(stat(fs::path(c.expected).parent_path().c_str(), &st), 0);
    // The folder that the store makes for its file is open to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // An empty VEXA_REGISTRY counts as unset.
  ScopedEnv empty("VEXA_REGISTRY", "");
  EXPECT_EQ(SettingsStorePath(), home + "/.config/vexa6/registry.db");
}

TEST(SettingsStoreFile, UnusableFileGivesNullAndIsLeftAlone) {
  ScopedRegistry reg;
  const std::string dir = reg.Dir();
  // The fixed seed makes the noise the same in each run, so a failure can be repeated.
  std::mt19937 random(12345);
  Bytes noise(8192);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());

  struct Case {
    const char* name;
    bool rootIgnores;                   // permission bits do not stop root
    std::function<std::string()> make;  // makes the file, gives its path
  };
  const Case cases[] = {
      {"under a regular file", false,
       [&] {
         WriteFile(dir + "/plain", B("x"));
         return dir + "/plain/registry.db";
       }},
      {"missing folder", false, [&] { return dir + "/missing/registry.db"; }},
      {"a folder", false,
       [&] {
         fs::create_directory(dir + "/folder.db");
         return dir + "/folder.db";
       }},
      {"random bytes", false,
       [&] {
         WriteFile(dir + "/noise.db", noise);
         return dir + "/noise.db";
       }},
      {"another program's database", false,
       [&] {
         RawSql(dir + "/other.db", "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
         return dir + "/other.db";
       }},
      {"a later version's file", false,
       [&] {
         MakeStoreElsewhere(dir + "/later.db");
         // user_version is a number that SQLite stores for the program using the file. Raised to
         // 2, it makes an otherwise good store one that this version has to refuse.
         RawSql(dir + "/later.db", "PRAGMA user_version = 2;");
         return dir + "/later.db";
       }},
      {"folder without write permission", true,
       [&] {
         fs::create_directory(dir + "/ro");
         // The owner may list and enter the folder but cannot create a file in it.
         chmod((dir + "/ro").c_str(), 0500);
         return dir + "/ro/registry.db";
       }},
      {"read-only file", true,
       [&] {
         MakeStoreElsewhere(dir + "/ro.db");
         chmod((dir + "/ro.db").c_str(), 0400);
         return dir + "/ro.db";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootIgnores && geteuid() == 0) continue;
    const std::string path = c.make();
    const bool existed = fs::exists(path);
    // Stays empty for a folder or a missing file, which have no content to compare.
    const Bytes before = existed && fs::is_regular_file(path) ? ReadFile(path) : Bytes{};
    ScopedEnv env("VEXA_REGISTRY", path.c_str());
    bool created = true;
    EXPECT_FALSE(CSettingsKey::Create("SOFTWARE\\K", &created));
    EXPECT_FALSE(created);
    EXPECT_FALSE(CSettingsKey::Open("K"));
    // A path with nothing there must stay that way: the refused call may not leave a new file
    // behind.
    EXPECT_EQ(fs::exists(path), existed);
    if (existed && fs::is_regular_file(path)) {
      EXPECT_EQ(ReadFile(path), before) << "file was changed";
    }
  }
  // Gives the write permission back, so that the folder can be removed with the rest. In a run as
  // root the folder was never made, and the call then fails without effect.
  chmod((dir + "/ro").c_str(), 0700);
}

// ---- Threads and processes ----

TEST(SettingsStoreConcurrency, ThreadsWritingOneKeyLoseNothing) {
  ScopedRegistry reg;
  constexpr int THREADS = 8;
  constexpr int VALUES = 50;
  std::atomic<int> created{0};
  std::atomic<int> failures{0};
  // Holds each thread until the last one has arrived, so that they reach the first Create
  // together.
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < VALUES; ++i) {
        // Opened anew each time, as the registry members do; all threads
        // race to create the key first.
        bool isNew = false;
        auto key = CSettingsKey::Create("Conc\\Shared", &isNew);
        if (!key) {
          ++failures;
          continue;
        }
        // Adds 1 when this call made the key. Of the 8 * 50 = 400 calls exactly one may say so,
        // which the check for 1 after the join confirms.
        created += isNew;
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (Set(*key, name, B(name)) != StoreResult::Ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(created, 1);
  auto key = CSettingsKey::Open("Conc\\Shared");
  ASSERT_TRUE(key);
  // The 400 names differ from one another, so a lost write makes the list shorter.
  EXPECT_EQ(ValueNames(*key).size(), static_cast<std::size_t>(THREADS * VALUES));
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < VALUES; ++i) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(Data(*key, name), B(name));
    }
}

TEST(SettingsStoreConcurrency, ReadingAnExistingKeyNeedsNoWriteLock) {
  ScopedRegistry reg;
  {
    auto key = CSettingsKey::Create("Held\\Key", nullptr);
    ASSERT_TRUE(key);
    ASSERT_EQ(Set(*key, "v", B("1")), StoreResult::Ok);
  }
  // Another writer holds the write lock for the whole time.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(reg.Path().c_str(), &writer), SQLITE_OK);
  // Takes the write lock at once; a plain BEGIN would leave it until the first write.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  bool created = true;
  // Create has to look for the key before it tries to write. Starting with a write, it would run
  // into the lock held above.
  auto key = CSettingsKey::Create("HELD\\KEY", &created);
  EXPECT_TRUE(key);
  EXPECT_FALSE(created);
  if (key) {
    EXPECT_EQ(Data(*key, "v"), B("1"));
    EXPECT_EQ(ValueNames(*key), std::vector<std::string>{"v"});
  }
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

TEST(SettingsStoreConcurrency, KeyOutlivesTheThreadThatOpenedIt) {
  ScopedRegistry reg;
  std::unique_ptr<CSettingsKey> key;
  std::thread([&] {
    key = CSettingsKey::Create("Outlive", nullptr);
    if (key) Set(*key, "v", B("1"));
  }).join();
  // The thread's connections went with it; the key's must not have.
  ASSERT_TRUE(key);
  EXPECT_EQ(Data(*key, "v"), B("1"));
  EXPECT_EQ(Set(*key, "w", B("2")), StoreResult::Ok);
  // Opened anew by this thread, which shows that the write through the older key has reached the
  // file.
  EXPECT_EQ(Data(*CSettingsKey::Open("Outlive"), "w"), B("2"));
}

// The child runs writer(), then leaves with 0 if it returned true.
pid_t Fork(const std::function<bool()>& writer) {
  pid_t pid = fork();
  // _exit ends the child here, with no destructors run and no copied output buffers written a
  // second time. Without it the child would return and go on through the tests as a second test
  // program.
  if (pid == 0) _exit(writer() ? 0 : 1);
  return pid;
}

// False as well when the child was killed by a signal, since it then has no exit status.
bool ExitedWith0(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Goes through Create for each value, so the two processes meet there as well as in the writes.
// The first failure ends it.
bool WriteMany(const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    auto key = CSettingsKey::Create("Proc\\Shared", nullptr);
    const std::string name = prefix + std::to_string(i);
    if (!key || Set(*key, name, B(name)) != StoreResult::Ok) return false;
  }
  return true;
}

TEST(SettingsStoreConcurrency, TwoProcessesWritingOneKeyLoseNothing) {
  ScopedRegistry reg;
  constexpr int COUNT = 200;
  // Opened before the fork: the child inherits this thread's connection and
  // must not use it; and this key's reads must see the child's commits.
  auto key = CSettingsKey::Create("Proc\\Shared", nullptr);
  ASSERT_TRUE(key);
  pid_t child = Fork([] { return WriteMany("child", COUNT); });
  ASSERT_GT(child, 0);
  // The result is kept and checked after the wait for the child, so that a failure here does not
  // leave a running process behind.
  const bool parentOk = WriteMany("parent", COUNT);
  ASSERT_TRUE(ExitedWith0(child));
  ASSERT_TRUE(parentOk);
  // Both processes wrote COUNT values under different prefixes, 400 in all, and this key was
  // opened before any of them.
  EXPECT_EQ(ValueNames(*key).size(), 2u * COUNT);
  for (const char* prefix : {"child", "parent"})
    for (int i = 0; i < COUNT; ++i) {
      const std::string name = prefix + std::to_string(i);
      EXPECT_EQ(Data(*key, name), B(name));
    }
  EXPECT_EQ(RawSql(reg.Path(), "PRAGMA integrity_check"), "ok");
}

TEST(SettingsStoreConcurrency, ForkedChildCannotUseParentsKeys) {
  ScopedRegistry reg;
  auto key = CSettingsKey::Create("Inherited", nullptr);
  ASSERT_TRUE(key);
  CSettingsKey* inherited = key.get();
  pid_t child = Fork([inherited] {
    // Both have to be Failed; NotFound would mean that the child had read the file. SQLite does
    // not allow a connection to be carried across a fork.
    return Set(*inherited, "v", B("1")) == StoreResult::Failed &&
           inherited->QueryValue("v", nullptr, nullptr) == StoreResult::Failed;
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ExitedWith0(child));
  // The child's attempts must not have harmed the key in the process that owns it.
  EXPECT_EQ(Set(*key, "v", B("parent")), StoreResult::Ok);
}

TEST(SettingsStoreConcurrency, WriterKilledMidwayLeavesConsistentFile) {
  ScopedRegistry reg;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = Fork([&] {
    close(ready[0]);
    // Large values and fresh keys, so that the kill lands inside writes.
    for (int i = 0;; ++i) {
      auto key = CSettingsKey::Create("Killed\\K" + std::to_string(i % 50), nullptr);
      if (!key) return false;
      // The value is 20,000 copies of the low byte of its number, so a value that was written in
      // part or mixed with another would show.
      Set(*key, "v" + std::to_string(i), Bytes(20000, static_cast<std::uint8_t>(i)));
      if (i == 20 && write(ready[1], "r", 1) != 1) return false;
    }
  });
  ASSERT_GT(child, 0);
  // The child now has the only write end. If it dies before it sends its byte, the read below
  // returns 0 and the test fails, where it would otherwise wait forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // Lets the child get some way into further writes, so the kill comes at no chosen point.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_EQ(RawSql(reg.Path(), "PRAGMA integrity_check"), "ok");
  int found = 0;
  for (int k = 0; k < 50; ++k) {
    auto key = CSettingsKey::Open("Killed\\K" + std::to_string(k));
    if (!key) continue;
    for (const std::string& name : ValueNames(*key)) {
      ++found;
      // The name carries the number: "v300" gives 300, and its low byte 44 is the expected fill.
      const int i = std::stoi(name.substr(1));
      EXPECT_EQ(Data(*key, name), Bytes(20000, static_cast<std::uint8_t>(i))) << name;
    }
  }
  // The child sent its byte after value 20, so v0 to v20, 21 values, were written before the kill.
  EXPECT_GT(found, 20);
  // A lock or an unfinished journal of the dead writer must not keep the next one out.
  auto key = CSettingsKey::Create("Killed\\After", nullptr);
  ASSERT_TRUE(key);
  EXPECT_EQ(Set(*key, "v", B("ok")), StoreResult::Ok);
}

// ---- Reads kept in memory ----

class RegistryReader : public CBaseMod {
 public:
  using CBaseMod::GetRegistryLong;
  using CBaseMod::SetRegistryLong;
};

constexpr const char* KEPT_KEY = "SOFTWARE\\TARSEK\\SIMULATOR";

// The counter that the library's writers of this file count up.
std::uint64_t* CounterOf(const std::string& path) {
  // The counter goes with the file's device and inode, not with its name. There is none to ask for
  // while the file does not exist.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;
  return ChangeCounterOf(st.st_dev, st.st_ino);
}

// Another process of the library, forked at once but holding back its writer
// until Run(), so that the parent can fill its reads right before the change.
class WriterProcess {
 public:
  explicit WriterProcess(const std::function<bool()>& writer) {
    int fds[2];
    // With no pipe or no child, m_pid is not positive and Run() gives -1.
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      // The child drops its own copy of the write end. If it kept it, its read would never see the
      // end of the pipe, even with the parent gone.
      close(fds[1]);
      char byte = 0;
      // The writer runs only if a byte came. A pipe that was closed without one, or a writer that
      // returned false, gives exit status 1.
      _exit(read(fds[0], &byte, 1) == 1 && writer() ? 0 : 1);
    }
    close(fds[0]);
    m_go = fds[1];
  }
  // A test that returns early still releases its child and waits for it.
  ~WriterProcess() { Run(); }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  // Lets the writer go and waits for it: its exit status, -1 when it did not
  // exit normally.
  int Run() {
    if (m_go >= 0) {
      // Should this fail, the child reads the end of the pipe and fails.
      [[maybe_unused]] const ssize_t told = write(m_go, "g", 1);
      close(m_go);
      m_go = -1;
    }
    if (m_pid <= 0) return -1;
    int status = 0;
    const pid_t pid = m_pid;
    // Cleared before the wait, as m_go is above, so that a second Run(), for instance the one in
    // the destructor, does not wait again and gives -1.
    m_pid = -1;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t m_pid = -1;
  int m_go = -1;
};

// A user of the library changing V to 2 and reading the missing value New,
// which stores its default 7.
bool LibraryChange() {
  RegistryReader r;
  return r.SetRegistryLong(KEPT_KEY, "V", 2) == 1 && r.GetRegistryLong(KEPT_KEY, "New", 7) == 7;
}

// A fresh file holding V = 1, and the counter its library writers count up
// (null would mean no counter although the runtime folder is usable).
struct KeptFile {
  // Declared first, so that VEXA_REGISTRY already names the new file when the constructor writes
  // to it.
  ScopedRegistry reg;
  RegistryReader reader;
  std::uint64_t* counter = nullptr;
  KeptFile() {
    // Asked for after the write, because the file has to exist before its inode can be read. If
    // the write fails the counter stays null, and the tests stop on that.
    if (reader.SetRegistryLong(KEPT_KEY, "V", 1) == 1) counter = CounterOf(reg.Path());
  }
  // The default 0 is not a value these tests store, so 0 would mean that V was not found.
  std::int32_t V() { return reader.GetRegistryLong(KEPT_KEY, "V", 0); }
};

// The same change as LibraryChange() by way of CSettingsStore. New is set outright here, not
// stored by a read of a missing value.
bool PublicStoreChange() {
  return CSettingsStore::SetDword(KEPT_KEY, "V", 2) && CSettingsStore::SetDword(KEPT_KEY, "New", 7);
}

TEST(SettingsStoreKeptReads, ChangeThroughTheLibrarySeenByTheNextRead) {
  enum class By { Process, Thread };
  struct Case {
    const char* name;
    By by;
    bool (*change)();
    bool counterAboutToWrap;
  };
  const Case cases[] = {
      {"another process", By::Process, LibraryChange, false},
      {"another process, the counter wrapping", By::Process, LibraryChange, true},
      {"another process through CSettingsStore", By::Process, PublicStoreChange, false},
      {"another thread", By::Thread, LibraryChange, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptFile f;
    ASSERT_TRUE(f.counter);
    // All bits set, so the next count goes to 0. A reader that looked for a larger count, and not
    // merely a different one, would miss the change.
    if (c.counterAboutToWrap) std::atomic_ref<std::uint64_t>(*f.counter).store(~std::uint64_t{0});
    // Empty for the thread case. The process is built in place, as it cannot be copied.
    std::optional<WriterProcess> process;
    if (c.by == By::Process) process.emplace(c.change);

    // Both reads are kept now, the second as a value that is missing.
    EXPECT_EQ(f.V(), 1);
    auto key = CSettingsKey::Open(KEPT_KEY);
    ASSERT_TRUE(key);
    // That the value is missing may be kept in memory as well. The change has to clear this answer
    // too, not just the one for V.
    EXPECT_EQ(key->QueryValue("New", nullptr, nullptr), StoreResult::NotFound);

    if (process) {
      ASSERT_EQ(process->Run(), 0);
    } else {
      bool ok = false;
      std::thread([&] { ok = c.change(); }).join();
      ASSERT_TRUE(ok);
    }
    EXPECT_EQ(f.V(), 2);
    // Found, so not stored again with this reader's default.
    EXPECT_EQ(f.reader.GetRegistryLong(KEPT_KEY, "New", 9), 7);
    // The number 7 as stored: four bytes, the lowest first.
    EXPECT_EQ(Data(*key, "New"), (Bytes{7, 0, 0, 0}));
    if (c.counterAboutToWrap) {
      // Counting went on from the largest value, so a small number means that it passed through 0.
      EXPECT_LT(LoadChanges(f.counter), 100u) << "the counter did not wrap";
    }
  }
}

TEST(SettingsStoreKeptReads, UncountedChangeSeenWithinTheBound) {
  struct Case {
    const char* name;
    bool writerDies;
  };
  const Case cases[] = {
      {"another program writing the file", false},
      {"a writer dying between its commit and its count", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptFile f;
    ASSERT_TRUE(f.counter);
    // Compared further down, to show that the reader got no hint from the counter and found the
    // change by itself.
    const std::uint64_t before = LoadChanges(f.counter);
    EXPECT_EQ(f.V(), 1);

    if (c.writerDies) {
      WriterProcess dying([] {
        // The hook runs after the commit and before the count. Leaving there puts the change in
        // the file with nobody told, and the status 3 tells this exit from the writer's own 0 or
        // 1.
        SetAfterCommitHook([] { _exit(3); });
        return LibraryChange();
      });
      EXPECT_EQ(dying.Run(), 3);
    } else {
      // The number 2 with its lowest byte first. SQLite by itself knows nothing of the counter.
      RawSql(f.reg.Path(), "UPDATE key_values SET data = x'02000000' WHERE name = 'V'");
    }
    ASSERT_EQ(RawSql(f.reg.Path(), "SELECT hex(data) FROM key_values WHERE name = 'V'"), "02000000")
        << "the change is in the file";
    ASSERT_EQ(LoadChanges(f.counter), before) << "and nobody counted it";

    // Until this time has passed a read may still answer 1 from memory, so nothing is checked
    // earlier.
    std::this_thread::sleep_for(std::chrono::milliseconds(FOREIGN_WRITE_BOUND_MS));
    EXPECT_EQ(f.V(), 2);
  }
}

// The stamp a caller follows instead of reading: whatever would make a
// read answer otherwise must move it, however the environment or the file
// was changed.
TEST(SettingsStoreKeptReads, ReadStampMovesWhenAReadCouldAnswerOtherwise) {
  ScopedRegistry a;
  ScopedRegistry b;
  const std::string other = a.Dir() + "/other.db";
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied, because the cases below set the variable and the pointer from getenv may not survive
  // that.
  const std::string savedXdg = xdg ? xdg : "";
  RegistryReader reader;
  // putenv keeps the caller's buffer: one changed in place, to the same
  // length, is seen by the thread's next read (no setenv, unsetenv or putenv
  // says so).
  static char inPlace[4096];
  struct Case {
    const char* name;
    // Makes the change; returns the stamp to compare with when it had to
    // set the scene first (0: the one taken before it).
    std::function<std::uint64_t()> change;
    // Seen only once a read has looked (after the bound, for a write).
    bool seenByARead;
  };
  const Case cases[] = {
      {"a counted write in another thread",
       [] {
         std::thread([] { CSettingsStore::SetDword(KEPT_KEY, "V", 5); }).join();
         return std::uint64_t{0};
       },
       false},
      {"an uncounted write by another program",
       [&] {
         RawSql(b.Path(), "UPDATE key_values SET data = x'07000000' WHERE name = 'V'");
         return std::uint64_t{0};
       },
       true},
      {"VEXA_REGISTRY set to another file",
       [&] {
         setenv("VEXA_REGISTRY", other.c_str(), 1);
         return std::uint64_t{0};
       },
       false},
      {"the VEXA_REGISTRY string changed in place",
       [&] {
         std::snprintf(inPlace, sizeof inPlace, "VEXA_REGISTRY=%s", b.Path().c_str());
         putenv(inPlace);
         // Taken after putenv, so that installing the string is not what moves the stamp; only the
         // edit in the next line may.
         const std::uint64_t settled = SettingsReadStamp();
         // Flips the lowest bit of the path's last character, turning a 'b' into a 'c', for
         // example. The string's address and length stay the same, which leaves only its content
         // to tell the change.
         inPlace[std::strlen(inPlace) - 1] ^= 1;  // another file of the same folder
         return settled;
       },
       true},
      {"a variable removed, then VEXA_REGISTRY added in its place",
       [&] {
         unsetenv("VEXA_REGISTRY");
         setenv("XDG_CONFIG_HOME", a.Dir().c_str(), 1);
         setenv("VEXA6_TEST_FILLER", "x", 1);
         const std::uint64_t settled = SettingsReadStamp();
         // One variable goes and another comes, so the environment has as many entries as before.
         // Comparing their number would not show the change.
         unsetenv("VEXA6_TEST_FILLER");
         setenv("VEXA_REGISTRY", other.c_str(), 1);
         return settled;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the second file with V = 1, whatever the case before it did to the
    // environment.
    setenv("VEXA_REGISTRY", b.Path().c_str(), 1);
    ASSERT_EQ(reader.SetRegistryLong(KEPT_KEY, "V", 1), 1);
    std::uint64_t before = SettingsReadStamp();
    // 0 may not be a real stamp, as the cases use it to say that they took none of their own.
    ASSERT_NE(before, 0u);
    EXPECT_EQ(SettingsReadStamp(), before) << "moved with nothing changed";
    if (const std::uint64_t settled = c.change()) before = settled;
    if (c.seenByARead) {
      std::this_thread::sleep_for(std::chrono::milliseconds(FOREIGN_WRITE_BOUND_MS));
      EXPECT_EQ(SettingsReadStamp(), before) << "moved before any read saw the change";
      // This read looks at the environment and the file again and finds the change; the stamp
      // follows from that.
      reader.GetRegistryLong(KEPT_KEY, "V", 0);
    }
    EXPECT_NE(SettingsReadStamp(), before);
  }
  if (xdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  // setenv copies its value, so the environment no longer refers to inPlace, and the variable
  // names a real registry again.
  setenv("VEXA_REGISTRY", b.Path().c_str(), 1);
}

TEST(SettingsStoreKeptReads, TwoFilesAtOnceKeepTheirOwnReads) {
  ScopedRegistry a;
  ScopedRegistry b;
  auto use = [](const ScopedRegistry& r) { setenv("VEXA_REGISTRY", r.Path().c_str(), 1); };
  RegistryReader reader;
  use(a);
  ASSERT_EQ(reader.SetRegistryLong(KEPT_KEY, "V", 1), 1);
  use(b);
  ASSERT_EQ(reader.SetRegistryLong(KEPT_KEY, "V", 10), 1);

  std::int32_t expected[2] = {1, 10};
  // Goes from one file to the other within one thread, so what is kept for one must neither answer
  // for the other nor be left stale when it is used again.
  auto expectBoth = [&] {
    use(a);
    EXPECT_EQ(reader.GetRegistryLong(KEPT_KEY, "V", 0), expected[0]);
    use(b);
    EXPECT_EQ(reader.GetRegistryLong(KEPT_KEY, "V", 0), expected[1]);
  };
  struct Step {
    int file;
    std::int32_t value;
  };
  for (const Step step : {Step{0, 2}, Step{1, 20}}) {
    SCOPED_TRACE(step.value);
    const ScopedRegistry& file = step.file == 0 ? a : b;
    // The child switches files in its own copy of the environment; the parent's variable stays as
    // it was.
    WriterProcess writer([&] {
      use(file);
      return RegistryReader().SetRegistryLong(KEPT_KEY, "V", step.value) == 1;
    });
    // Both values are in memory before the writer is let go, so the second check is answered
    // rightly only if the change to one file was noticed.
    expectBoth();  // kept from here on
    ASSERT_EQ(writer.Run(), 0);
    expected[step.file] = step.value;
    // The file that was not written must still give its old value.
    expectBoth();
  }
}

TEST(SettingsStoreKeptReads, ThreadsSeeEachOthersWritesAtOnce) {
  ScopedRegistry reg;
  ASSERT_EQ(RegistryReader().SetRegistryLong(KEPT_KEY, "V", 0), 1);
  constexpr int ROUNDS = 200;
  std::atomic<int> written{0};
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    RegistryReader w;
    for (int i = 1; i <= ROUNDS; ++i) {
      w.SetRegistryLong(KEPT_KEY, "V", i);
      // Published after the write has returned. The writer then waits until this round is seen, so
      // V cannot move on while it is read.
      written.store(i);
      while (seen.load() < i) std::this_thread::yield();
    }
  });
  // Reads at any moment never go back to an older value.
  int wentBack = 0;
  std::thread watcher([&] {
    RegistryReader r;
    std::int32_t last = 0;
    while (!done.load()) {
      const std::int32_t v = r.GetRegistryLong(KEPT_KEY, "V", 0);
      // The writer only counts up, so a smaller number than the last one means that an old value
      // came back. Just this thread changes wentBack, and it is read after the join.
      if (v < last) ++wentBack;
      last = v;
    }
  });
  RegistryReader reader;
  int stale = 0;
  for (int i = 1; i <= ROUNDS; ++i) {
    while (written.load() < i) std::this_thread::yield();
    // The writer has finished round i and waits for seen, so any number but i is a missed write.
    if (reader.GetRegistryLong(KEPT_KEY, "V", 0) != i) ++stale;
    seen.store(i);
  }
  writer.join();
  // Set after the writer has ended, so the watcher reads throughout all the rounds.
  done.store(true);
  watcher.join();
  EXPECT_EQ(stale, 0) << "reads that missed a write another thread had finished";
  EXPECT_EQ(wentBack, 0);
}

TEST(SettingsStoreKeptReads, ManyAndLargeValuesReadBackAcrossChanges) {
  ScopedRegistry reg;
  // More than one connection keeps, some too large to keep at all.
  const std::size_t sizes[] = {1, 900, 4000, 4200, 70000};
  constexpr int VALUES = 150;
  // Value i has the size sizes[i % 5] and is filled with the byte i + round. Round 1 thus keeps
  // the sizes and changes each byte: v2 has 4000 bytes of 2, then 4000 bytes of 3.
  auto writeAll = [&](std::uint8_t round) {
    auto key = CSettingsKey::Create("Many", nullptr);
    if (!key) return false;
    for (int i = 0; i < VALUES; ++i)
      if (Set(*key, "v" + std::to_string(i),
              Bytes(sizes[i % 5], static_cast<std::uint8_t>(i + round))) != StoreResult::Ok)
        return false;
    return true;
  };
  ASSERT_TRUE(writeAll(0));
  auto key = CSettingsKey::Open("Many");
  ASSERT_TRUE(key);
  // Round 0 reads what this thread wrote. Round 1 reads, through the same key, what another thread
  // has put in its place.
  for (std::uint8_t round : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(round));
    if (round == 1) {
      bool ok = false;
      std::thread([&] { ok = writeAll(1); }).join();
      ASSERT_TRUE(ok);
    }
    int wrong = 0;
    // The first pass may fill the memory and the second may be answered from it; both have to give
    // the same bytes.
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < VALUES; ++i)
        if (Data(*key, "v" + std::to_string(i)) !=
            Bytes(sizes[i % 5], static_cast<std::uint8_t>(i + round)))
          ++wrong;
    EXPECT_EQ(wrong, 0);
  }
}

// ---- The table of change counters ----

TEST(SettingsChangeTable, OnlyInAPrivateFileOfTheUser) {
  vexa6::test::ScopedTempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;
    bool usable;
  };
  const Case cases[] = {
      {"none yet: made private", [](const std::string&) {}, true},
      {"a short file of the user's: grown",
       [](const std::string& dir) {
         // Five bytes, far from a full table, but with the right owner and mode.
         WriteFile(dir + "/settings-changes", B("short"));
         chmod((dir + "/settings-changes").c_str(), 0600);
       },
       true},
      {"open to others",
       [](const std::string& dir) {
         // The full size, so that the mode 0666 is what makes it unusable.
         WriteFile(dir + "/settings-changes", Bytes(CHANGE_TABLE_BYTES));
         chmod((dir + "/settings-changes").c_str(), 0666);
       },
       false},
      {"a link to a private file",
       [](const std::string& dir) {
         // The target would be accepted under the right name, so the refusal must come from the
         // link.
         WriteFile(dir + "/target", Bytes(CHANGE_TABLE_BYTES));
         chmod((dir + "/target").c_str(), 0600);
         fs::create_symlink(dir + "/target", dir + "/settings-changes");
       },
       false},
      {"a folder", [](const std::string& dir) { fs::create_directory(dir + "/settings-changes"); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so that a file planted by one is not met by the next.
    const std::string dir = tmp.Path() + "/" + std::to_string(n++);
    fs::create_directory(dir);
    c.plant(dir);
    std::uint64_t* table = MapChangeTable(dir);
    EXPECT_EQ(table != nullptr, c.usable);
    if (!c.usable) continue;
    struct stat st {};
    // lstat looks at the name itself; stat would describe the target if a link stood there.
    ASSERT_EQ(lstat((dir + "/settings-changes").c_str(), &st), 0);
    // The wider mask also covers the set-user, set-group and sticky bits, which have to be off.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Holds for the planted short file too, which has to have grown from its 5 bytes.
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), CHANGE_TABLE_BYTES);
  }
}

// ---- Batches ----

TEST(SettingsStoreBatch, ChangesKeptOnlyWhenCommitted) {
  ScopedRegistry reg;
  auto kept = CSettingsKey::Create("Kept", nullptr);
  ASSERT_TRUE(kept);
  ASSERT_EQ(Set(*kept, "v", B("before")), StoreResult::Ok);
  {
    // Leaves the block without Commit(), which has to undo the new key, the changed value and the
    // deletion together.
    CSettingsBatch dropped;
    ASSERT_TRUE(dropped.Ok());
    CSettingsBatch inner;
    EXPECT_FALSE(inner.Ok()) << "a batch inside a batch would end it early";
    auto key = CSettingsKey::Create("New\\Below", nullptr);
    ASSERT_TRUE(key);
    ASSERT_EQ(Set(*key, "v", B("x")), StoreResult::Ok);
    ASSERT_EQ(Set(*kept, "v", B("changed")), StoreResult::Ok);
    // Read inside the batch, so that what is kept in memory is what the
    // batch is about to drop.
    EXPECT_EQ(Data(*kept, "v"), B("changed"));
    auto gone = CSettingsKey::Open("Kept");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->DeleteTree(), StoreResult::Ok);
  }
  EXPECT_FALSE(CSettingsKey::Open("New")) << "a batch without Commit kept its keys";
  ASSERT_TRUE(CSettingsKey::Open("Kept"));
  // The object is older than the batch and has read "changed" inside it. It must neither answer
  // that from memory nor take its key for deleted.
  EXPECT_EQ(Data(*kept, "v"), B("before"));

  {
    CSettingsBatch batch;
    ASSERT_TRUE(batch.Ok());
    auto key = CSettingsKey::Create("New\\Below", nullptr);
    ASSERT_TRUE(key);
    ASSERT_EQ(Set(*key, "v", B("x")), StoreResult::Ok);
    ASSERT_EQ(Set(*kept, "v", B("committed")), StoreResult::Ok);
    // Another connection sees nothing until the commit, also one that kept
    // the value in memory.
    EXPECT_EQ(RawSql(reg.Path(), "SELECT count(*) FROM keys WHERE path_fold = 'new\\below'"), "0");
    // One reader thread, one connection: its first read is kept in memory.
    std::promise<void> read, committed;
    std::thread reader([&, after = committed.get_future()]() mutable {
      auto other = CSettingsKey::Open("Kept");
      EXPECT_TRUE(other);
      if (other) {
        // The open batch neither blocks this read nor shows through it: the reader gets the last
        // committed state.
        EXPECT_EQ(Data(*other, "v"), B("before"));
      }
      // Outside the check on purpose of order: it is reached even when Open failed, so the main
      // thread is not left waiting.
      read.set_value();
      after.wait();
      if (other) {
        EXPECT_EQ(Data(*other, "v"), B("committed")) << "the commit was not counted";
      }
    });
    read.get_future().wait();
    EXPECT_TRUE(batch.Commit());
    // Given after Commit() has returned, so the reader's second look comes after the change is
    // complete.
    committed.set_value();
    reader.join();
  }
  auto key = CSettingsKey::Open("NEW\\BELOW");
  ASSERT_TRUE(key);
  EXPECT_EQ(Data(*key, "v"), B("x"));
}

// ---- Links in the file's name ----

// The second user of the link cases.
struct OtherUser {
  // Used when there is no account named nobody; otherwise the ids of that account replace these
  // two.
  uid_t uid = 65534;
  gid_t gid = 65534;
  OtherUser() {
    if (const passwd* pw = getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
};

void Link(const std::string& target, const std::string& link, const uid_t* owner = nullptr) {
  // An assertion that fails here ends Link(), not the test that called it.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  if (owner) {
    // lchown changes the owner of the link and leaves its target alone. The group -1 means that
    // the group stays as it is.
    ASSERT_EQ(lchown(link.c_str(), *owner, static_cast<gid_t>(-1)), 0) << link;
  }
}

TEST(SettingsStoreLinks, LinkAnotherUserCouldHavePlantedIsNotFollowed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make links and folders that belong to a second user";
  ScopedRegistry reg;
  const OtherUser other;
  const std::string dir = reg.Dir();
  const std::string victim = dir + "/victim";  // an empty file of the caller
  // SQLite takes an empty file for a new database, so a store that followed the link would write
  // into this one.
  WriteFile(victim, {});
  const std::string shared = dir + "/shared";  // a folder of the other user
  // Asks for a folder that everyone may write to, with the sticky bit, like a shared temporary
  // folder; the umask may take bits off.
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chown(shared.c_str(), other.uid, other.gid), 0);
  Link(victim, dir + "/planted.db", &other.uid);
  Link(dir + "/made-by-link", dir + "/dangling.db", &other.uid);
  Link(victim, shared + "/own.db");
  // The first link is the caller's own and would be followed. The check therefore has to be
  // repeated at each step of a chain.
  Link(dir + "/planted.db", dir + "/chain.db");

  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"another user's link to the caller's empty file", dir + "/planted.db",
       "planted.db is a link owned by another user: not followed"},
      {"another user's dangling link", dir + "/dangling.db",
       "dangling.db is a link owned by another user: not followed"},
      {"the caller's link in another user's folder", shared + "/own.db",
       "own.db is a link in " + shared + ", a folder of another user: not followed"},
      {"the caller's link to another user's link", dir + "/chain.db",
       "planted.db is a link owned by another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VEXA_REGISTRY", c.path.c_str());
    EXPECT_FALSE(CSettingsKey::Create("K", nullptr));
    // The error names the link that was refused, which for the chain is planted.db and not the
    // chain.db that was asked for.
    EXPECT_NE(CSettingsStore::OpenError().find(c.reason), std::string::npos)
        << CSettingsStore::OpenError();
    EXPECT_EQ(fs::file_size(victim), 0u) << "the victim's file became a settings database";
    EXPECT_FALSE(fs::exists(dir + "/made-by-link")) << "a file was created through the link";
  }

  // Root's links count as the second user's own: made by root in their
  // folder, one is followed for them.
  const std::string theirs = shared + "/theirs.db";
  Link(shared + "/store.db", theirs);
  // Lets the second user pass through the registry's folder to reach their own folder below it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  pid_t child = Fork([&] {
    // The group comes first: after setuid the process is no longer root and could not change its
    // group.
    if (setgid(other.gid) != 0 || setuid(other.uid) != 0) return false;
    setenv("VEXA_REGISTRY", theirs.c_str(), 1);
    return CSettingsKey::Create("K", nullptr) != nullptr;
  });
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ExitedWith0(child)) << "the second user could not follow root's link";
  struct stat st;
  ASSERT_EQ(stat((shared + "/store.db").c_str(), &st), 0);
  // The child made the file through the link, so it belongs to the second user and not to root.
  EXPECT_EQ(st.st_uid, other.uid);
}

TEST(SettingsStoreLinks, OwnLinksFollowedNewFileForItsOwnerOnly) {
  ScopedRegistry reg;
  const std::string dir = reg.Dir();
  // A link the user made to their store, with a relative target.
  MakeStoreElsewhere(dir + "/real.db");
  // A relative target counts from the folder of the link, not from the folder the program runs in.
  Link("real.db", dir + "/link.db");
  {
    ScopedEnv env("VEXA_REGISTRY", (dir + "/link.db").c_str());
    auto key = CSettingsKey::Create("K", nullptr);
    ASSERT_TRUE(key) << CSettingsStore::OpenError();
    EXPECT_EQ(CSettingsStore::OpenError(), "");
    ASSERT_EQ(Set(*key, "v", B("through the link")), StoreResult::Ok);
  }
  // Writing must go through the link; a store that put a new file in its place would leave real.db
  // without the value.
  EXPECT_TRUE(fs::is_symlink(dir + "/link.db"));
  EXPECT_EQ(RawSql(dir + "/real.db", "SELECT count(*) FROM key_values"), "1");

  // A new file, also one the user's own dangling link points to, is for
  // its owner only whatever the umask.
  Link(dir + "/pointed.db", dir + "/dangling.db");
  // With a umask of 0 nothing is taken off a new file's mode, so the 0600 found below has to come
  // from the store.
  const mode_t umaskBefore = umask(0);
  for (const std::string name : {"/fresh.db", "/dangling.db"}) {
    SCOPED_TRACE(name);
    ScopedEnv env("VEXA_REGISTRY", (dir + name).c_str());
    EXPECT_TRUE(CSettingsKey::Create("K", nullptr)) << CSettingsStore::OpenError();
  }
  // The umask belongs to the whole process, so it goes back before anything else is made.
  umask(umaskBefore);
  // The file opened as dangling.db was made at the link's target, so pointed.db is the name to
  // look at.
  for (const char* made : {"/fresh.db", "/pointed.db"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir + made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << made;
  }
}

}  // namespace
