// The body of a vexa panel action, of any content: the reader refuses it
// with a reason or gives an object that, written out again, reads back the
// same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/panel.h"

namespace {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  vexa::JsonObject object;
  std::string why;
  if (!vexa::ParseFlatJson(body, &object, &why)) {
    if (why.empty()) __builtin_trap();
    return 0;
  }
  std::string again = "{";
  for (const auto& [key, value] : object) {
    if (again.size() > 1) again += ',';
    again += Quoted(key) + ":" +
             (value.kind == vexa::JsonValue::STRING ? Quoted(value.text) : value.text);
  }
  again += "}";
  vexa::JsonObject reread;
  if (!vexa::ParseFlatJson(again, &reread, &why) || reread.size() != object.size())
    __builtin_trap();
  for (const auto& [key, value] : object) {
    const auto it = reread.find(key);
    if (it == reread.end() || it->second.kind != value.kind || it->second.text != value.text)
      __builtin_trap();
  }
  return 0;
}
