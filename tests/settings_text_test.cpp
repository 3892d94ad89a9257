// The public settings API and the registry export file format.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vexa6::test::ScopedRegistry;
using Value = CSettingsStore::Value;

// Copies exactly the characters of the string, with no terminator added: B("abc") is three bytes.
// Where the stored data ends in a zero, the caller appends '\0' itself.
std::vector<std::uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

// A failed listing is recorded against the key but doesn't stop the test; the caller then gets
// whatever the vector holds.
std::vector<Value> All(const std::string& key) {
  std::vector<Value> v;
  EXPECT_TRUE(CSettingsStore::ListValues(key, &v)) << key;
  return v;
}

// Compares position by position, so the order of the listing counts as well as its content.
bool Same(const std::vector<Value>& a, const std::vector<Value>& b) {
  // Must come first: the loop indexes b by the size of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].data != b[i].data) return false;
  return true;
}

TEST(SettingsText, ExportThenImportReproducesTheStoreExactly) {
  ScopedRegistry reg;
  const std::string key = "SOFTWARE\\TARSEK\\SIMULATOR";
  CSettingsStore::SetDword(key, "MODULES", 0x9);
  CSettingsStore::SetDword(key, "ID003", 0xFFFFFFFF);
  CSettingsStore::SetString(key, "AI0141", "OK#00#FF \"quoted\" back\\slash");
  // An empty name is the key's unnamed value, which the export writes as @ instead of a quoted
  // name.
  CSettingsStore::SetString(key, "", "unnamed");
  CSettingsStore::SetString(key, "name \"with\" \\ marks", "");
  // Text without its closing zero can't go out in quotes, because the import would add one. It is
  // expected as hex(1):61,62,63, which keeps the three bytes and the type.
  CSettingsStore::SetValue(key, Value{"no terminator", 1, B("abc")});
  CSettingsStore::SetValue(key, Value{"inner zero", 1, {'a', 0, 'b', 0}});
  CSettingsStore::SetValue(key, Value{"line break", 1, B("a\r\nb")});
  // Two bytes under type 4 are not a whole dword, so the round trip must keep the length as well
  // as the type.
  CSettingsStore::SetValue(key, Value{"short dword", 4, {1, 2}});
  CSettingsStore::SetValue(key, Value{"binary", 3, std::vector<std::uint8_t>(300, 0xA5)});
  CSettingsStore::SetValue(key, Value{"odd type", 0x2A, {0, 1, 2}});
  CSettingsStore::SetValue(key, Value{"empty binary", 3, {}});
  // These bytes are not valid UTF-8, yet must come back unchanged.
  CSettingsStore::SetValue(key, Value{"bytes", 1, {0xE9, 0xFF, 0x80, 0}});
  CSettingsStore::SetString("SOFTWARE\\TARSEK\\MODULE\\0141", "POWERMNG", "OTDR");
  CSettingsStore::SetString("SOFTWARE\\TARSEK\\ZR", "Path", "C:\\ZR");

  std::string text;
  ASSERT_TRUE(CSettingsStore::ExportText("SOFTWARE\\TARSEK", &text));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this header.
  EXPECT_EQ(text.rfind("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK]\r\n", 0), 0u);
  EXPECT_NE(text.find("\"MODULES\"=dword:00000009\r\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"unnamed\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Path\"=\"C:\\\\ZR\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"no terminator\"=hex(1):61,62,63\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"odd type\"=hex(2a):00,01,02\r\n"), std::string::npos);

  // Both listings are taken before the second ScopedRegistry, as they are what the import is
  // measured against.
  const auto simulator = All(key);
  const auto module = All("SOFTWARE\\TARSEK\\MODULE\\0141");
  ScopedRegistry fresh;
  std::string error;
  ASSERT_TRUE(CSettingsStore::ImportText(text, &error)) << error;
  EXPECT_TRUE(Same(All(key), simulator));
  EXPECT_TRUE(Same(All("SOFTWARE\\TARSEK\\MODULE\\0141"), module));
  std::string again;
  ASSERT_TRUE(CSettingsStore::ExportText("SOFTWARE\\TARSEK", &again));
  // Equal text also covers the ZR key, which is not compared by listing.
  EXPECT_EQ(again, text);
}

TEST(SettingsText, ImportsFilesWrittenByTheRegistryEditor) {
  ScopedRegistry reg;
  // As the editor of the original platform writes them: comments, blank
  // lines, lower-case hex, continued hex lines, deletions.
  const std::string regedit4 =
      "REGEDIT4\r\n"
      "\r\n"
      "; exported from the bench\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK\\SIMULATOR]\r\n"
      "\"MODULES\"=dword:00000018\r\n"
      "\"ID003\"=dword:00000141\r\n"
      "\"AI0141\"=\"OK#00\"\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\"Gone\"=-\r\n"
      "\r\n"
      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK\\OLD]\r\n";
  // The value and the key to be deleted must exist before the import; otherwise the checks for
  // their absence would pass even if deletion lines were ignored.
  CSettingsStore::SetString("SOFTWARE\\TARSEK\\SIMULATOR", "Gone", "x");
  CSettingsStore::SetString("SOFTWARE\\TARSEK\\OLD\\SUB", "v", "x");
  std::string error;
  ASSERT_TRUE(CSettingsStore::ImportText(regedit4, &error)) << error;
  Value v;
  // Key and value name are given in lower case here, so the lookup must ignore case.
  ASSERT_TRUE(CSettingsStore::GetValue("software\\tarsek\\simulator", "modules", &v));
  EXPECT_EQ(v.type, 4u);
  // A dword is stored low byte first: 0x00000018 becomes 18 00 00 00.
  EXPECT_EQ(v.data, (std::vector<std::uint8_t>{0x18, 0, 0, 0}));
  ASSERT_TRUE(CSettingsStore::GetValue("SOFTWARE\\TARSEK\\SIMULATOR", "Blob", &v));
  EXPECT_EQ(v.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_FALSE(CSettingsStore::GetValue("SOFTWARE\\TARSEK\\SIMULATOR", "Gone", &v));
  std::vector<std::string> subkeys;
  // Only OLD\SUB was given a value, so this shows that deleting a key takes its subkeys along.
  EXPECT_FALSE(CSettingsStore::ListSubkeys("SOFTWARE\\TARSEK\\OLD", &subkeys));

  // The same in the later format, UTF-16 little-endian with its mark.
  const std::string v5 =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK\\ZR]\r\n"
      "\"Path\"=\"D:\\\\Instr\xE9\"\r\n";
  std::string utf16 = "\xFF\xFE";
  // Each byte becomes one UTF-16 unit with a zero high byte, so 0xE9 turns into U+00E9.
  for (unsigned char c : v5) {
    utf16 += static_cast<char>(c);
    utf16 += '\0';
  }
  // A character past 0xFF (U+20AC) in a second value.
  for (char16_t u : std::u16string(u"\"E\"=\"\u20AC\"\r\n")) {
    // Low byte first: U+20AC is written as AC 20.
    utf16 += static_cast<char>(u & 0xFF);
    utf16 += static_cast<char>(u >> 8);
  }
  ScopedRegistry other;
  ASSERT_TRUE(CSettingsStore::ImportText(utf16, &error)) << error;
  // Every character comes in as UTF-8, those below 0x100 as well.
  ASSERT_TRUE(CSettingsStore::GetValue("SOFTWARE\\TARSEK\\ZR", "Path", &v));
  // U+00E9 takes two bytes in UTF-8, C3 A9, and the stored text ends in a zero.
  EXPECT_EQ(v.data, B(std::string("D:\\Instr\xC3\xA9") + '\0'));
  ASSERT_TRUE(CSettingsStore::GetValue("SOFTWARE\\TARSEK\\ZR", "E", &v));
  EXPECT_EQ(v.data, B(std::string("\xE2\x82\xAC") + '\0'));
}

TEST(SettingsText, MalformedFilesChangeNothing) {
  ScopedRegistry reg;
  CSettingsStore::SetDword("SOFTWARE\\TARSEK\\SIMULATOR", "MODULES", 7);
  struct {
    const char* text;
    const char* error;
  } const cases[] = {
      {"", "line 1: empty file"},
      {"REGEDIT5\r\n", "line 1: not a registry export file"},
      {"REGEDIT4\n\n\"a\"=\"b\"\n", "line 3: a value line outside a key section"},
      {"REGEDIT4\n[HKEY_CURRENT_USER\\X]\n", "line 2: only keys below HKEY_LOCAL_MACHINE"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\X\n", "line 2: a section ends with ]"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "line 2: malformed key path"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\TARSEK\\SIMULATOR]\n\"MODULES\"=dword:0\n"
       "\"x\"=dword:123456789\n",
       "line 4: dword: takes one to eight"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:1,zz\n", "line 3: hex bytes"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex(q):01\n", "line 3: hex(N):"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"open\n", "line 3: a text value"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\" \"y\"\n", "line 3: = expected"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nx=1\n", "line 3: a value name"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=word:1\n", "line 3: a value is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared anew for each case, so a message left by an earlier one can't satisfy the check.
    std::string error;
    EXPECT_FALSE(CSettingsStore::ImportText(c.text, &error));
    // The table holds only the beginning of each message, hence the prefix match.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  // The first good lines of a bad file were not applied either.
  Value v;
  ASSERT_TRUE(CSettingsStore::GetValue("SOFTWARE\\TARSEK\\SIMULATOR", "MODULES", &v));
  EXPECT_EQ(v.data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
  std::vector<Value> values;
  // Several cases open section A correctly before their bad line; even the empty key must not
  // remain.
  EXPECT_FALSE(CSettingsStore::ListValues("A", &values));
}

// Each key keeps its whole path, so a path of thousands of levels would cost
// the square of its depth: keys go as deep as the system registry's do.
TEST(SettingsText, KeyPathsGoAtMost512Deep) {
  ScopedRegistry reg;
  // DEEP itself counts as the first level: path(3) is DEEP\k1\k2, and path(512) ends in k511.
  const auto path = [](int depth) {
    std::string p = "DEEP";
    for (int i = 1; i < depth; ++i) p += "\\k" + std::to_string(i);
    return p;
  };
  const auto file = [&](int depth) {
    return "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + path(depth) + "]\r\n\"v\"=\"x\"\r\n";
  };
  std::string error;
  ASSERT_TRUE(CSettingsStore::ImportText(file(512), &error)) << error;
  Value v;
  EXPECT_TRUE(CSettingsStore::GetValue(path(512), "v", &v));
  // Clears the accepted key, so that finding DEEP later could only mean a refused path left some
  // of its levels behind.
  CSettingsStore::DeleteKey("DEEP");

  // 513 is the first depth past the limit; 20000 is far beyond it.
  for (int depth : {513, 20000}) {
    SCOPED_TRACE(depth);
    EXPECT_FALSE(CSettingsStore::ImportText(file(depth), &error));
    EXPECT_EQ(error, "line 3: a key path goes at most 512 keys deep");
    // The limit holds for direct writes too, not just for imports.
    EXPECT_FALSE(CSettingsStore::SetString(path(depth), "v", "x"));
    std::vector<std::string> subkeys;
    EXPECT_FALSE(CSettingsStore::ListSubkeys("DEEP", &subkeys)) << "nothing was to be created";
  }
}

}  // namespace
