// The public face of the settings store, and the text format of registry
// export files.

#include <vexa6/settings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/settings_store.h"

using vexa6::platform::CSettingsBatch;
using vexa6::platform::CSettingsKey;
using vexa6::platform::StoreResult;

namespace {

// Carries the public settings calls over to CSettingsKey and converts keys to and from registry
// export text. The calls on keys and values open or create the key by its path, do one thing with
// it and reduce the StoreResult to a bool. ExportText walks a key and its subkeys, writing each
// value in the plainest form that reads back to the same bytes. ImportText works in two stages:
// Parse turns the whole text into a list of operations without touching the store, then the list
// is applied in order inside one batch.
constexpr const char* ROOT = "HKEY_LOCAL_MACHINE";

// Collects values by index until the store reports no more. Any other failure gives false, also
// when a listed value can no longer be queried, and out may then hold part of the list.
bool ReadValues(const CSettingsKey& key, std::vector<CSettingsStore::Value>* out) {
  out->clear();
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t length = 0;
    std::vector<char> name(256);
    StoreResult r = key.EnumValue(i, name.data(), static_cast<std::uint32_t>(name.size()), &length);
    if (r == StoreResult::MoreData) {
      // The first call has set length to the size the name needs; one more byte leaves room for
      // the terminating zero. A second MoreData counts as a failure.
      name.resize(length + 1);
      r = key.EnumValue(i, name.data(), static_cast<std::uint32_t>(name.size()), &length);
    }
    if (r == StoreResult::NoMoreItems) return true;
    if (r != StoreResult::Ok) return false;
    CSettingsStore::Value v;
    v.name.assign(name.data(), length);
    if (key.QueryValue(v.name, &v.type, &v.data) != StoreResult::Ok) return false;
    out->push_back(std::move(v));
  }
}

// ---- Writing the text ----

std::string Quote(const std::string& s) {
  // Backslashes and quotes get a backslash in front, so a\b becomes "a\\b"; ParseQuoted takes it
  // off again.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// A string value is written as text only when that gives back exactly its
// bytes: one terminating zero, none inside, no line breaks.
bool PlainText(const std::vector<std::uint8_t>& data) {
  // Data without a final zero cannot be text, because ParseData always adds one and the value
  // would come back longer.
  if (data.empty() || data.back() != 0) return false;
  // The bound leaves out the last byte, the terminator. The bytes 61 62 00 pass, 61 00 00 do not,
  // and a lone 00 passes as the empty text.
  for (std::size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0 || data[i] == '\r' || data[i] == '\n') return false;
  return true;
}

std::string HexLine(const std::string& prefix, const std::vector<std::uint8_t>& data) {
  // Lines of about 80 characters, continued with a backslash, as regedit
  // writes them.
  std::string out = prefix;
  std::size_t column = out.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", data[i]);
    out += hex;
    column += 2;
    // Comma and line break are written only when another byte follows, so the value never ends in
    // a backslash that would draw in the next line.
    if (i + 1 < data.size()) {
      out += ',';
      ++column;
      // For the prefix "@=hex:" the column starts at 6 and grows by 3 per byte, so the first line
      // breaks after 24 bytes, at 78. Later lines start at 2 and break after 25.
      if (column > 76) {
        out += "\\\r\n  ";
        column = 2;
      }
    }
  }
  return out;
}

std::string ValueLine(const CSettingsStore::Value& v) {
  // The value with the empty name is written as a bare @, which Parse turns back into an empty
  // name.
  const std::string name = v.name.empty() ? "@" : Quote(v.name);
  if (v.type == CSettingsStore::TYPE_STRING && PlainText(v.data))
    return name + "=" +
           Quote(std::string(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
  // A DWORD value of another length falls through to the hex form with its type number, so that
  // its bytes are kept.
  if (v.type == CSettingsStore::TYPE_DWORD && v.data.size() == 4) {
    char text[24];
    // The first byte is the lowest: 78 56 34 12 is written as dword:12345678. The top byte is
    // widened to unsigned first, as shifting it as an int could overflow.
    const std::uint32_t n = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) |
                            (static_cast<std::uint32_t>(v.data[3]) << 24);
    std::snprintf(text, sizeof text, "dword:%08x", n);
    return name + "=" + text;
  }
  if (v.type == CSettingsStore::TYPE_BINARY) return HexLine(name + "=hex:", v.data);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "=hex(%x):", v.type);
  return HexLine(name + prefix, v.data);
}

// Appends the section of this key and then, depth first, those of its subkeys. On failure text may
// hold a part of the export, which is why ExportText passes a local string.
bool ExportKey(const std::string& path, std::string* text) {
  auto key = CSettingsKey::Open(path);
  if (!key) return false;
  std::vector<CSettingsStore::Value> values;
  std::vector<std::string> subkeys;
  if (!ReadValues(*key, &values) || key->EnumSubkeys(&subkeys) != StoreResult::Ok) return false;
  *text += "[" + std::string(ROOT) + "\\" + key->Path() + "]\r\n";
  for (const auto& v : values) *text += ValueLine(v) + "\r\n";
  *text += "\r\n";
  // A subkey that cannot be opened or read makes the whole export fail rather than leave a gap.
  for (const std::string& sub : subkeys)
    if (!ExportKey(key->Path() + "\\" + sub, text)) return false;
  return true;
}

// ---- Reading the text ----

// The file as 8-bit text: UTF-16 (by its byte-order mark) turned into
// UTF-8, every character alike (taking those up to 0xFF as single bytes
// stored Latin-1 and UTF-8 side by side in one text).
std::string Narrow(const std::string& raw) {
  // Unsigned bytes are needed here, since a plain char may be negative and would then never equal
  // 0xFF.
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  const bool le = raw.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE;
  const bool be = raw.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF;
  if (!le && !be) {
    // The UTF-8 mark is dropped, otherwise the header line would not compare equal in Parse.
    if (raw.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return raw.substr(3);
    return raw;
  }
  std::string out;
  // Starts behind the byte-order mark; an odd byte at the end is left out.
  for (std::size_t i = 2; i + 1 < raw.size(); i += 2) {
    std::uint32_t u = le ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < raw.size()) {
      const std::uint32_t lo = le ? (b[i + 2] | (b[i + 3] << 8)) : ((b[i + 2] << 8) | b[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
        // second unit is then skipped.
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (u <= 0x7F) {
      out += static_cast<char>(u);
    } else if (u <= 0x7FF) {
      // U+00E9, for example, becomes the two bytes C3 A9.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u <= 0xFFFF) {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18));
      out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// A section's key, or a value of the section before it.
struct Operation {
  // The order in the list matters: value operations carry no key of their own and act on the key
  // of the last CreateKey before them.
  enum Kind { SetValue, DeleteValue, DeleteKey, CreateKey } kind;
  std::string key;  // DeleteKey and CreateKey only
  CSettingsStore::Value value;
};

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// A carriage return is stripped at the end only, which lets Parse split at newlines and still read
// files with CRLF line ends.
std::string Trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// A quoted string starting at s[pos]; pos ends after the closing quote.
bool ParseQuoted(const std::string& s, std::size_t* pos, std::string* out) {
  if (*pos >= s.size() || s[*pos] != '"') return false;
  out->clear();
  for (std::size_t i = *pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // Whatever follows the backslash is taken as it stands, so \n in a text gives the letter n
      // and not a line break.
      out->push_back(s[++i]);
    } else if (s[i] == '"') {
      *pos = i + 1;
      return true;
    } else {
      out->push_back(s[i]);
    }
  }
  // The closing quote is missing; pos has not been moved.
  return false;
}

// Takes one or two digits per byte, with blanks around them: "0a, b" gives 0A 0B. Empty text gives
// no bytes and is valid, as HexLine writes an empty value that way.
bool ParseHexBytes(const std::string& s, std::vector<std::uint8_t>* out) {
  out->clear();
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::size_t j = i;
    unsigned v = 0;
    while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j])) && j - i < 2) {
      v = v * 16 +
          static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[j]))
                                    ? s[j] - '0'
                                    : std::tolower(static_cast<unsigned char>(s[j])) - 'a' + 10);
      ++j;
    }
    // No digit where a byte should start, as between the commas of "1,,2".
    if (j == i) return false;
    out->push_back(static_cast<std::uint8_t>(v));
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // After two digits a comma or the end must follow, so "123" is refused rather than split.
    if (j < s.size() && s[j] != ',') return false;
    // Steps over the comma. A comma at the very end is accepted, as the loop then finds nothing
    // more to read.
    i = j + 1;
    if (j >= s.size()) break;
  }
  return true;
}

// Expects rhs trimmed. Sets type and data of v but not its name; a lone - asks for removal and
// leaves v alone.
bool ParseData(const std::string& rhs, CSettingsStore::Value* v, bool* remove, std::string* why) {
  *remove = false;
  if (rhs == "-") {
    *remove = true;
    return true;
  }
  if (!rhs.empty() && rhs[0] == '"') {
    std::size_t pos = 0;
    std::string text;
    if (!ParseQuoted(rhs, &pos, &text) || !Trim(rhs.substr(pos)).empty()) {
      *why = "a text value must be one quoted string";
      return false;
    }
    v->type = CSettingsStore::TYPE_STRING;
    v->data.assign(text.begin(), text.end());
    // Puts back the terminating zero that ValueLine left out of the text.
    v->data.push_back(0);
    return true;
  }
  if (StartsWithNoCase(rhs, "dword:")) {
    const std::string digits = rhs.substr(6);
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      *why = "dword: takes one to eight hexadecimal digits";
      return false;
    }
    // The check above allows at most eight hexadecimal digits, so stoul cannot throw and the
    // number fits 32 bits.
    const auto n = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    v->type = CSettingsStore::TYPE_DWORD;
    v->data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    return true;
  }
  if (StartsWithNoCase(rhs, "hex")) {
    std::size_t colon = rhs.find(':');
    std::uint32_t type = CSettingsStore::TYPE_BINARY;
    if (colon == std::string::npos) {
      *why = "hex values need a colon";
      return false;
    }
    // What stands between "hex" and the colon: empty for "hex:", which is binary, or "(7)" for
    // "hex(7):", which names the type 7. The colon cannot come before index 3, since rhs begins
    // with "hex".
    const std::string head = rhs.substr(3, colon - 3);
    if (!head.empty()) {
      // Ten characters are two parentheses and eight digits, the most that fit a 32-bit type.
      if (head.size() < 3 || head.front() != '(' || head.back() != ')' || head.size() > 10 ||
          head.substr(1, head.size() - 2).find_first_not_of("0123456789abcdefABCDEF") !=
              std::string::npos) {
        *why = "hex(N): takes a hexadecimal type number";
        return false;
      }
      type = static_cast<std::uint32_t>(std::stoul(head.substr(1, head.size() - 2), nullptr, 16));
    }
    if (!ParseHexBytes(rhs.substr(colon + 1), &v->data)) {
      *why = "hex bytes are two hexadecimal digits separated by commas";
      return false;
    }
    v->type = type;
    return true;
  }
  *why = "a value is \"text\", dword:, hex: or -";
  return false;
}

// Checks the whole text before anything is applied. On failure error names the line, and ops may
// hold the operations read up to there.
bool Parse(const std::string& raw, std::vector<Operation>* ops, std::string* error) {
  const std::string text = Narrow(raw);
  std::vector<std::string> lines;
  {
    std::size_t start = 0;
    // The test is <= so that empty text, or text ending in a newline, still yields a last empty
    // line; lines is therefore never empty.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      if (end == text.size()) break;
      start = end + 1;
    }
  }
  // Turns the zero-based index into the line number a user sees, and returns false so that callers
  // can return its result.
  auto fail = [&](std::size_t line, const std::string& what) {
    *error = "line " + std::to_string(line + 1) + ": " + what;
    return false;
  };
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i >= lines.size()) return fail(0, "empty file");
  const std::string header = Trim(lines[i]);
  if (header != "REGEDIT4" && header != "Windows Registry Editor Version 5.00")
    return fail(i, "not a registry export file (no REGEDIT4 or Version 5.00 header)");
  bool inKey = false;
  for (++i; i < lines.size(); ++i) {
    // Continuation lines move i forward; errors in a value are reported at the line where it
    // began.
    const std::size_t first = i;
    std::string line = Trim(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return fail(i, "a section ends with ]");
      std::string path = line.substr(1, line.size() - 2);
      const bool remove = !path.empty() && path[0] == '-';
      if (remove) path.erase(0, 1);
      // With the backslash included, the root key itself can be neither created nor deleted by an
      // import.
      const std::string root = std::string(ROOT) + "\\";
      if (!StartsWithNoCase(path, root.c_str()))
        return fail(i, "only keys below HKEY_LOCAL_MACHINE can be imported");
      path.erase(0, root.size());
      if (path.empty() || path.front() == '\\' || path.back() == '\\' ||
          path.find("\\\\") != std::string::npos)
        return fail(i, "malformed key path");
      if (remove) {
        ops->push_back({Operation::DeleteKey, path, {}});
        // Value lines after a deleted section are refused until another section opens, so
        // ImportText never meets one without a key.
        inKey = false;
      } else {
        // A path has one more key than it has backslashes: A\B\C has two and is three deep. Hence
        // a count equal to the limit is already too deep. Deletions are not checked, as they make
        // no keys.
        if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) >=
            vexa6::platform::MAX_KEY_DEPTH)
          return fail(i, "a key path goes at most " +
                             std::to_string(vexa6::platform::MAX_KEY_DEPTH) + " keys deep");
        ops->push_back({Operation::CreateKey, path, {}});
        inKey = true;
      }
      continue;
    }
    // Hex data may go on over several lines, each ending with a backslash.
    while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
      line.pop_back();
      // Trimming removes the indent that HexLine puts before continued bytes.
      line += Trim(lines[++i]);
    }
    if (!inKey) return fail(first, "a value line outside a key section");
    CSettingsStore::Value v;
    std::size_t pos = 0;
    if (line[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(line, &pos, &v.name)) {
      return fail(first, "a value name is @ or a quoted string");
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size() || line[pos] != '=')
      return fail(first, "= expected after the value name");
    bool remove = false;
    std::string why;
    if (!ParseData(Trim(line.substr(pos + 1)), &v, &remove, &why)) return fail(first, why);
    // The key stays empty, as the section's CreateKey already names it. For a deletion only the
    // name in v counts.
    ops->push_back({remove ? Operation::DeleteValue : Operation::SetValue, {}, std::move(v)});
  }
  return true;
}

}  // namespace

std::string CSettingsStore::Path() { return vexa6::platform::SettingsStorePath(); }

std::string CSettingsStore::OpenError() { return vexa6::platform::SettingsStoreOpenError(); }

bool CSettingsStore::ListValues(const std::string& key, std::vector<Value>* values) {
  // A key that cannot be opened gives false, which tells it apart from a key without values.
  auto k = CSettingsKey::Open(key);
  return k && values && ReadValues(*k, values);
}

bool CSettingsStore::ListSubkeys(const std::string& key, std::vector<std::string>* names) {
  auto k = CSettingsKey::Open(key);
  return k && names && k->EnumSubkeys(names) == StoreResult::Ok;
}

bool CSettingsStore::GetValue(const std::string& key, const std::string& name, Value* value) {
  auto k = CSettingsKey::Open(key);
  if (!k || !value) return false;
  // The name is filled in even when the query then fails, so the result alone says whether value
  // can be used.
  value->name = name;
  return k->QueryValue(name, &value->type, &value->data) == StoreResult::Ok;
}

bool CSettingsStore::SetValue(const std::string& key, const Value& value) {
  // Creates the key when it is missing, whereas the reading and deleting calls only open one.
  auto k = CSettingsKey::Create(key, nullptr);
  return k && k->SetValue(value.name, value.type, value.data.data(), value.data.size()) ==
                  StoreResult::Ok;
}

bool CSettingsStore::SetString(const std::string& key, const std::string& name,
                               const std::string& text) {
  Value v{name, TYPE_STRING, std::vector<std::uint8_t>(text.begin(), text.end())};
  // Stored text ends in a zero byte, the form PlainText asks for when the value is exported as
  // text.
  v.data.push_back(0);
  return SetValue(key, v);
}

bool CSettingsStore::SetDword(const std::string& key, const std::string& name,
                              std::uint32_t number) {
  // Lowest byte first, the same order that ValueLine and ParseData use.
  return SetValue(
      key,
      Value{name,
            TYPE_DWORD,
            {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
             static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}});
}

bool CSettingsStore::DeleteValue(const std::string& key, const std::string& name) {
  auto k = CSettingsKey::Open(key);
  // A missing value gives false here, while ImportText lets it pass.
  return k && k->DeleteValue(name) == StoreResult::Ok;
}

bool CSettingsStore::DeleteKey(const std::string& key) {
  auto k = CSettingsKey::Open(key);
  return k && k->DeleteTree() == StoreResult::Ok;
}

bool CSettingsStore::ExportText(const std::string& key, std::string* text) {
  if (!text) return false;
  // The text is gathered in a local string, so the caller's text changes only when the whole
  // export has succeeded.
  std::string out = "REGEDIT4\r\n\r\n";
  if (!ExportKey(key, &out)) return false;
  *text = std::move(out);
  return true;
}

bool CSettingsStore::ImportText(const std::string& text, std::string* error) {
  // Takes the message when the caller passed no error string, so the code below can write to why
  // without asking.
  std::string scratch;
  std::string& why = error ? *error : scratch;
  std::vector<Operation> ops;
  if (!Parse(text, &ops, &why)) return false;
  // One transaction: the whole file or, should the store fail midway,
  // nothing of it. Each section's key is found or made once, for all its
  // values.
  CSettingsBatch batch;
  bool ok = batch.Ok();
  std::unique_ptr<CSettingsKey> key;
  for (std::size_t i = 0; ok && i < ops.size(); ++i) {
    const Operation& op = ops[i];
    switch (op.kind) {
      case Operation::CreateKey:
        // Replaces the key of the section before; the value operations that follow use this one.
        key = CSettingsKey::Create(op.key, nullptr);
        ok = key != nullptr;
        break;
      case Operation::SetValue:
        // key is not null here: Parse accepts values only inside an open section, and a failed
        // Create ends the loop.
        ok = key->SetValue(op.value.name, op.value.type, op.value.data.data(),
                           op.value.data.size()) == StoreResult::Ok;
        break;
      case Operation::DeleteValue:
        ok = key->DeleteValue(op.value.name) != StoreResult::Failed;  // may be absent
        break;
      case Operation::DeleteKey:
        // Lets go of the previous section's key before the deletion, which may take that very key
        // away.
        key.reset();
        // A key that cannot be opened counts as already gone, and the import goes on.
        if (auto gone = CSettingsKey::Open(op.key)) ok = gone->DeleteTree() != StoreResult::Failed;
        break;
    }
  }
  // Commit is reached only when the operations before it succeeded. error is written on failure
  // and left alone on success.
  if (!ok || !batch.Commit()) {
    why = "the settings store cannot be written";
    return false;
  }
  return true;
}
