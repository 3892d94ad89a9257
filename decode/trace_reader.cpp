// The I/O trace read back: each line a process wrote turned into readable
// text, for `vexa trace`.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <vexa6/trace.h>
#include <vexa6/types.h>

#include "platform/driver_record.h"
#include "platform/driver_requests.h"
#include "platform/line_file.h"
#include "platform/trace_ops.h"

namespace {

using vexa6::platform::ParseSigned;
using vexa6::platform::ParseUnsigned;

// Turns one stored line at a time into readable text that is added to the caller's output. The
// decoder remembers whether an opening line has been seen, whether it opened a recording, and the
// time a trace counts from, so an opening line has to come before any other. After it, DecodeLine
// reads trace lines itself and hands those of a recording to DecodeExchange. Both build the whole
// text in a local string and append it last, so a refused line adds nothing to the output. Byte
// values appear twice, escaped within the call and in hex on lines below it.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  for (std::string_view part : vexa6::platform::SplitFields(s, sep)) parts.emplace_back(part);
  return parts;
}

// A field as the decoder shows it: in the call (text) and, for bytes, on a
// line of its own in hex.
struct Shown {
  std::string text;
  std::string hex;
};

std::string Escaped(const std::string& bytes) {
  std::string out = "\"";
  // The unsigned type matters: a signed char above 0x7F would be widened with its sign and print
  // as more than two digits.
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

// Eight digits is the least width, not a limit: a 64-bit value prints all sixteen, which the
// buffer has room for.
std::string Hex32(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(v));
  return text;
}

// The first character selects the form: a lone '-' stands as it is, '#' begins bytes, '@' a list,
// and the rest must be a signed number. The hex is appended to, so the caller passes a fresh Shown
// for each field.
bool DecodeField(const std::string& token, bool window, Shown* shown, std::string* error) {
  if (token == "-") {
    shown->text = "-";
    return true;
  }
  if (token[0] == '#') {
    std::string bytes;
    std::uint64_t total = 0;
    if (!vexa6::platform::ParseBytesField(token, &bytes, &total, error)) return false;
    shown->text = Escaped(bytes);
    // The field can state a larger size than the bytes it carries, as with 300 stated and 64
    // present: " (300 bytes, the first 64 shown)".
    if (total > bytes.size())
      shown->text += " (" + std::to_string(total) + " bytes, the first " +
                     std::to_string(bytes.size()) + " shown)";
    // Each byte after the first brings its own leading space, giving the three-character step that
    // AppendHexLines cuts by.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
      shown->hex += b;
    }
    // An empty hex string tells the callers that the field held no bytes type at all, so a byte
    // field of length zero needs some text to get its line.
    if (bytes.empty()) shown->hex = "(none)";
    return true;
  }
  if (token[0] == '@') {
    const std::string list = token.substr(1);
    shown->text = "[";
    // A bare '@' is an empty list and gives "[]"; "@1,2,3" gives "[1 2 3]".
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

// Plain ASCII ranges keep the answer independent of the locale.
bool IsName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Hex shown 32 bytes to a line, continued under the first.
void AppendHexLines(std::string* text, const std::vector<std::string>& hexLines,
                    std::size_t indentWidth) {
  for (const std::string& h : hexLines) {
    // Each entry must contain ": ", since the label's width is taken from it. In "data hex: 41 42"
    // the colon is at 8, so the label is 10 characters wide and continued lines are padded by 10.
    const std::size_t colon = h.find(": ") + 2;
    const std::string margin(indentWidth + 4, ' ');
    *text += margin + h.substr(0, colon);
    // A row is 96 characters, of which the last, a space, is left off. With 33 bytes the second
    // row starts at colon + 96 and holds the one byte that remains.
    for (std::size_t at = colon; at < h.size(); at += 32 * 3) {
      if (at > colon) *text += "\n" + margin + std::string(colon, ' ');
      *text += h.substr(at, 32 * 3 - 1);
    }
    *text += "\n";
  }
}

std::string HexOf(const std::string& bytes) {
  std::string hex(2 * bytes.size(), '0');
  vexa6::platform::PutHex(hex.data(), bytes.data(), bytes.size());
  return hex;
}

}  // namespace

bool CTraceDecoder::DecodeLine(const std::string& line, std::string* out, std::string* error) {
  std::string reason;
  // The caller may pass no error string; the refusals below then write to the local one without a
  // check of their own.
  std::string* why = error ? error : &reason;
  if (!out) {
    *why = "no output";
    return false;
  }
  const std::vector<std::string> t = Split(line, ' ');
  // This test has to precede the general one for '#', which would refuse a recording's opening
  // line as no trace opening. A further recording opening is accepted, but not one after a trace
  // has begun.
  if (!line.empty() && line[0] == '#' && line.rfind(vexa6::record::RECORD_MAGIC, 0) == 0) {
    if (m_started && !m_record) {
      *why = "a recording's opening line inside a trace";
      return false;
    }
    if (!vexa6::record::ParseRecordOpening(line, why)) return false;
    m_started = m_record = true;
    *out += "== process " + t[3] + " opens the recording of driver exchanges\n";
    return true;
  }
  if (m_record) {
    if (!line.empty() && line[0] == '#') {
      *why = "a trace's opening line inside a recording";
      return false;
    }
    return DecodeExchange(line, out, why);
  }
  if (!line.empty() && line[0] == '#') {
    vexa6::platform::OpeningLine opening;
    if (!vexa6::platform::ParseOpeningLine(line, "#vexa6-trace", &opening)) {
      *why = "not a trace file's opening line";
      return false;
    }
    if (opening.version != 1) {
      *why = "trace version " + t[1] + " is not known";
      return false;
    }
    // Only the first opening sets the origin, so lines of processes that open the trace later are
    // still timed from the same point.
    if (!m_started) m_origin = opening.time;
    m_started = true;
    *out += "== process " + t[3] + " opens the trace\n";
    return true;
  }
  if (!m_started) {
    *why = "not a trace file (a trace begins with a '#vexa6-trace' line)";
    return false;
  }
  std::uint64_t time = 0, thread = 0, depth = 0;
  // The count is tested first so that the indexing after it stays in range; the fourth field is
  // the line's kind, read below.
  if (t.size() < 4 || !ParseUnsigned(t[0], &time) || !ParseUnsigned(t[1], &thread) ||
      !ParseUnsigned(t[2], &depth)) {
    *why = "not a trace line (time, thread and depth expected)";
    return false;
  }
  std::string text;
  {
    // The times are unsigned, so the smaller is taken from the larger and the sign kept apart.
    // With an origin of 5000000, a time of 4250000 shows as -0.750000.
    const bool before = time < m_origin;
    const std::uint64_t d = before ? m_origin - time : time - m_origin;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s%llu.%06llu [%llu] ", before ? "-" : "+",
                  static_cast<unsigned long long>(d / 1000000),
                  static_cast<unsigned long long>(d % 1000000),
                  static_cast<unsigned long long>(thread));
    text = stamp;
  }
  // Two spaces a level, up to 16 levels, so a huge depth in the line cannot ask for a huge string.
  // The width includes this indent, which sets the hex lines under their own call.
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
  // A result of "-" means none was given: it is not parsed, and the " = " part is left out below.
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
    // An operation that is not in the table, or a field past its names, is still shown, by
    // position: the ninth item on the line becomes "field 1".
    std::string name = k < names.size() ? names[k] : "field " + std::to_string(k + 1);
    // A leading '>' in the table marks a value the call gave back. It is stripped before the name
    // is compared with "window", and the field goes after the result instead of between the
    // parentheses.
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
  AppendHexLines(&text, hexLines, indentWidth);
  *out += text;
  return true;
}

bool CTraceDecoder::DecodeExchange(const std::string& line, std::string* out, std::string* why) {
  vexa6::record::RecordedExchange e;
  if (!vexa6::record::ParseExchange(line, &e, why)) return false;
  char stamp[96];
  // Unlike a trace line, the time is printed as stored, without taking off an origin: 1500000
  // gives +1.500000.
  std::snprintf(stamp, sizeof stamp, "+%llu.%06llu (clock +%llu ms) [%s] ",
                static_cast<unsigned long long>(e.micros / 1000000),
                static_cast<unsigned long long>(e.micros % 1000000),
                static_cast<unsigned long long>(e.ticks),
                vexa6::record::ThreadName(e.thread).c_str());
  std::string text = stamp;
  const std::size_t indentWidth = text.size();
  const vexa6::driver::RequestInfo* info = vexa6::driver::FindRequest(e.code);
  text += info ? info->name : "request " + std::to_string(e.code);
  // The named words, and any other that is not zero (sent) or that the
  // driver changed (answered).
  auto words = [&](const char* names, const std::uint32_t* w, const std::uint32_t* before) {
    std::string list;
    for (unsigned i = 0; i < 6; ++i) {
      std::string value = std::to_string(w[i]);
      const bool address = (i == 4 && e.hasBuffer) || (i == 5 && e.hasData);
      // An address is replaced by a label, unless the answer holds a different value there, which
      // is then shown as a number.
      if (address && (!before || w[i] == before[i])) value = i == 4 ? "(buffer)" : "(data)";
      char scratch[32];
      std::string name = info ? vexa6::driver::WordName(names, i, scratch, sizeof scratch) : "";
      if (name.empty()) {
        // Unnamed words only: an address is listed when sent and left out of the answer. Of the
        // others, a sent 7 in the third place gives "word 2 7", and an answer that is still 7
        // there is skipped.
        if (address ? before != nullptr : (before ? w[i] == before[i] : w[i] == 0)) continue;
        name = "word " + std::to_string(i);
      }
      list += (list.empty() ? "" : ", ") + name + " " + value;
    }
    return list;
  };
  text += "(" + words(info ? info->sent : "", e.sent, nullptr) + ") -> " + (e.ok ? "ok" : "failed");
  const std::string answer = words(info ? info->answer : "", e.answer, e.sent);
  if (!answer.empty()) text += ": " + answer;
  text += "\n";
  std::vector<std::string> hexLines;
  for (const auto& [name, bytes] : {std::pair<const char*, const std::string&>{"buffer", e.buffer},
                                    std::pair<const char*, const std::string&>{"data", e.data}}) {
    if (bytes.empty()) continue;
    text += std::string(indentWidth + 4, ' ') + name + " " + Escaped(bytes) + "\n";
    Shown shown;
    std::string ignored;
    // The bytes are written back as a '#' field so that DecodeField does the spacing: 0x41 0x42
    // goes in as "#4142" and comes out as "41 42". Only the hex is used, as the escaped text is
    // already added.
    DecodeField("#" + HexOf(bytes), false, &shown, &ignored);
    hexLines.push_back(std::string(name) + " hex: " + shown.hex);
  }
  AppendHexLines(&text, hexLines, indentWidth);
  *out += text;
  return true;
}
