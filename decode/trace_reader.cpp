// The I/O trace read back: each line a process wrote turned into readable
// text, for `vexa trace`.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vexa6/trace.h>
#include <vexa6/types.h>

#include "platform/trace_ops.h"

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

bool ParseUnsigned(const std::string& s, std::uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseSigned(const std::string& s, std::int64_t* out) {
  const bool minus = !s.empty() && s[0] == '-';
  std::uint64_t v = 0;
  if (!ParseUnsigned(minus ? s.substr(1) : s, &v)) return false;
  if (v >
      (minus ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX)))
    return false;
  *out = minus ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field as the decoder shows it: in the call (text) and, for bytes, on a
// line of its own in hex.
struct Shown {
  std::string text;
  std::string hex;
};

std::string Escaped(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  return out + "\"";
}

std::string Hex32(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
  return text;
}

bool DecodeField(const std::string& token, bool window, Shown* shown, std::string* error) {
  if (token == "-") {
    shown->text = "-";
    return true;
  }
  if (token[0] == '#') {
    const std::size_t tilde = token.find('~');
    const std::string hex =
        token.substr(1, tilde == std::string::npos ? std::string::npos : tilde - 1);
    if (hex.size() % 2 != 0) {
      *error = "odd number of hex digits in '" + token + "'";
      return false;
    }
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = HexValue(hex[i]);
      const int lo = HexValue(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        *error = "bad hex digit in '" + token + "'";
        return false;
      }
      bytes += static_cast<char>(hi * 16 + lo);
    }
    std::uint64_t total = bytes.size();
    if (tilde != std::string::npos &&
        (!ParseUnsigned(token.substr(tilde + 1), &total) || total <= bytes.size())) {
      *error = "bad full length in '" + token + "'";
      return false;
    }
    shown->text = Escaped(bytes);
    if (total > bytes.size())
      shown->text += " (" + std::to_string(total) + " bytes, the first " +
                     std::to_string(bytes.size()) + " shown)";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
      shown->hex += b;
    }
    if (bytes.empty()) shown->hex = "(none)";
    return true;
  }
  if (token[0] == '@') {
    const std::string list = token.substr(1);
    shown->text = "[";
    if (!list.empty()) {
      const std::vector<std::string> items = Split(list, ',');
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::uint64_t v = 0;
        if (!ParseUnsigned(items[i], &v)) {
          *error = "bad list '" + token + "'";
          return false;
        }
        shown->text += (i ? " " : "") + items[i];
      }
    }
    shown->text += "]";
    return true;
  }
  std::int64_t v = 0;
  if (!ParseSigned(token, &v)) {
    *error = "bad field '" + token + "'";
    return false;
  }
  shown->text = window ? Hex32(static_cast<std::uint64_t>(v)) : token;
  return true;
}

std::string MessageName(std::uint64_t message) {
  switch (message) {
    case WM_MOD_DATA_READY: return "WM_MOD_DATA_READY";
    case WM_MOD_CMD_DONE: return "WM_MOD_CMD_DONE";
    case WM_MOD_CMD_ERROR: return "WM_MOD_CMD_ERROR";
    default: {
      char text[24];
      std::snprintf(text, sizeof text, "message 0x%llx", static_cast<unsigned long long>(message));
      return text;
    }
  }
}

bool IsName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

bool CTraceDecoder::DecodeLine(const std::string& line, std::string* out, std::string* error) {
  std::string reason;
  std::string* why = error ? error : &reason;
  if (!out) {
    *why = "no output";
    return false;
  }
  const std::vector<std::string> t = Split(line, ' ');
  if (!line.empty() && line[0] == '#') {
    std::uint64_t version = 0, pid = 0, time = 0;
    if (t.size() != 6 || t[0] != "#vexa6-trace" || !ParseUnsigned(t[1], &version) ||
        t[2] != "pid" || !ParseUnsigned(t[3], &pid) || t[4] != "time" ||
        !ParseUnsigned(t[5], &time)) {
      *why = "not a trace file's opening line";
      return false;
    }
    if (version != 1) {
      *why = "trace version " + t[1] + " is not known";
      return false;
    }
    if (!m_started) m_origin = time;
    m_started = true;
    *out += "== process " + t[3] + " opens the trace\n";
    return true;
  }
  if (!m_started) {
    *why = "not a trace file (a trace begins with a '#vexa6-trace' line)";
    return false;
  }
  std::uint64_t time = 0, thread = 0, depth = 0;
  if (t.size() < 4 || !ParseUnsigned(t[0], &time) || !ParseUnsigned(t[1], &thread) ||
      !ParseUnsigned(t[2], &depth)) {
    *why = "not a trace line (time, thread and depth expected)";
    return false;
  }
  std::string text;
  {
    const bool before = time < m_origin;
    const std::uint64_t d = before ? m_origin - time : time - m_origin;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s%llu.%06llu [%llu] ", before ? "-" : "+",
                  static_cast<unsigned long long>(d / 1000000),
                  static_cast<unsigned long long>(d % 1000000),
                  static_cast<unsigned long long>(thread));
    text = stamp;
  }
  const std::size_t indentWidth = text.size() + 2 * std::min<std::uint64_t>(depth, 16);
  text.append(2 * std::min<std::uint64_t>(depth, 16), ' ');

  if (t[3] == "M") {
    std::uint64_t window = 0, message = 0, wParam = 0;
    std::int64_t lParam = 0;
    if (t.size() != 8 || !ParseUnsigned(t[4], &window) || !ParseUnsigned(t[5], &message) ||
        !ParseUnsigned(t[6], &wParam) || !ParseSigned(t[7], &lParam)) {
      *why = "bad message line";
      return false;
    }
    text += "PostMessage(window " + Hex32(window) + ", " + MessageName(message) + ", wParam " +
            t[6] + ", lParam " + t[7] + ")\n";
    *out += text;
    return true;
  }
  if (t[3] != "O") {
    *why = "unknown line kind '" + t[3] + "'";
    return false;
  }
  std::uint64_t micros = 0;
  std::int64_t result = 0;
  if (t.size() < 8 || (t[4] != "B" && t[4] != "S") || !IsName(t[5]) ||
      !ParseUnsigned(t[6], &micros) || (t[7] != "-" && !ParseSigned(t[7], &result))) {
    *why = "bad operation line";
    return false;
  }
  const vexa6::trace::OpFields* op = vexa6::trace::FindOp(t[4][0], t[5]);
  std::vector<std::string> names;
  if (op && *op->fields) names = Split(op->fields, ' ');
  std::vector<std::string> args, results, hexLines;
  for (std::size_t i = 8; i < t.size(); ++i) {
    const std::size_t k = i - 8;
    std::string name = k < names.size() ? names[k] : "field " + std::to_string(k + 1);
    const bool isOut = !name.empty() && name[0] == '>';
    if (isOut) name = name.substr(1);
    if (t[i].empty()) {
      *why = "empty field";
      return false;
    }
    Shown shown;
    if (!DecodeField(t[i], name == "window", &shown, why)) return false;
    (isOut ? results : args).push_back(name + " " + shown.text);
    if (!shown.hex.empty()) hexLines.push_back(name + " hex: " + shown.hex);
  }
  text += std::string(t[4] == "B" ? "CBaseMod::" : "CSimulMod::") + t[5] + "(";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? ", " : "") + args[i];
  text += ")";
  if (t[7] != "-")
    text += " = " + (op && op->windowResult ? Hex32(static_cast<std::uint64_t>(result)) : t[7]);
  for (const std::string& r : results) text += ", " + r;
  text += "  (" + t[6] + " us)\n";
  // 32 bytes to a line, continued under the first.
  for (const std::string& h : hexLines) {
    const std::size_t colon = h.find(": ") + 2;
    const std::string margin(indentWidth + 4, ' ');
    text += margin + h.substr(0, colon);
    for (std::size_t at = colon; at < h.size(); at += 32 * 3) {
      if (at > colon) text += "\n" + margin + std::string(colon, ' ');
      text += h.substr(at, 32 * 3 - 1);
    }
    text += "\n";
  }
  *out += text;
  return true;
}
