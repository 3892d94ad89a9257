// Streamed data as records of named values, for vexa stream --format csv
// and json.

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

// The records of what one take of the stream brought, decoded by the
// module's family; what no decoder takes is one record of its bytes.
std::vector<Record> Decode(std::uint32_t id, const std::string& bytes) {
  std::vector<Record> out;
  const Family* family = FamilyOf(id);
  if (family && family->records) family->records(id, bytes, &out);
  if (out.empty() && !bytes.empty())
    out.push_back({{"bytes", std::to_string(bytes.size()), true}, {"hex", Hex(bytes), false}});
  return out;
}

std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\n ") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

int PrintRecords(EStreamFormat format, unsigned slot, std::uint32_t moduleId,
                 const std::string& bytes) {
  // Per thread: streams run side by side in vexa panel.
  thread_local const auto begun = std::chrono::steady_clock::now();
  thread_local std::string lastHeader;
  const long long ms = g_recordMs >= 0 ? g_recordMs
                                       : std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - begun)
                                             .count();
  const std::string utc = g_recordTimeOfDay ? TimeOfDayUtc() : std::string();
  const std::vector<Record> records = Decode(moduleId, bytes);
  const auto json = [&](const Record& r) {
    std::string line = "{\"time_ms\":" + std::to_string(ms) +
                       (utc.empty() ? "" : ",\"time_utc\":" + JsonText(utc)) +
                       ",\"slot\":" + std::to_string(slot) + ",\"id\":" + std::to_string(moduleId);
    for (const RecordField& f : r)
      line += "," + JsonText(f.name) + ":" + (f.number ? f.value : JsonText(f.value));
    return line + "}";
  };
  for (const Record& r : records) {
    if (format == EStreamFormat::JSON) {
      std::fprintf(vexa::Out(), "%s\n", json(r).c_str());
    } else {
      // A header whenever the columns change (a reference packet among
      // readings, say), so every line can be read by the header above it.
      std::string header = utc.empty() ? "time_ms,slot,id" : "time_ms,time_utc,slot,id";
      for (const RecordField& f : r) header += "," + f.name;
      if (header != lastHeader) {
        std::fprintf(vexa::Out(), "%s\n", header.c_str());
        lastHeader = header;
      }
      std::string line = std::to_string(ms) + (utc.empty() ? "" : "," + utc) + "," +
                         std::to_string(slot) + "," + std::to_string(moduleId);
      for (const RecordField& f : r) line += "," + CsvCell(f.value);
      std::fprintf(vexa::Out(), "%s\n", line.c_str());
    }
  }
  std::fflush(vexa::Out());
  return records.empty() ? 0 : 1;
}

}  // namespace vexa
