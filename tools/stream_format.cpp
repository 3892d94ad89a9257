// Streamed data as records of named values, for vexa stream --format csv
// and json.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

struct Field {
  std::string name;
  std::string value;
  bool number;
};
using Record = std::vector<Field>;

std::string Num(double v, const char* format = "%.9g") {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

std::string Hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

bool IdIn(std::uint32_t id, std::initializer_list<std::uint32_t> ids) {
  for (std::uint32_t i : ids)
    if (i == id) return true;
  return false;
}

const char* PacketKind(const SPowerPacket& p) {
  switch (p.kind) {
    case EPowerPacketKind::READING: return "reading";
    case EPowerPacketKind::REFERENCE: return "reference";
    default: return "other";
  }
}

// The records of what one take of the stream brought, decoded by the
// module's family; what no decoder takes is one record of its bytes.
std::vector<Record> Decode(std::uint32_t id, const std::string& bytes) {
  std::vector<Record> out;
  if (IdIn(id, {321, 322})) {
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\0', start);
      if (end == std::string::npos) end = bytes.size();
      SWaveReading r;
      if (DecodeWaveReading(Bytes(bytes.data() + start, end - start), &r) == EDecodeStatus::OK)
        out.push_back({{"wavelength_nm", Num(r.wavelengthNm, "%.3f"), true},
                       {"power", Num(r.power, "%.2f"), true},
                       {"status", Hex32(r.status), false}});
      start = end + 1;
    }
  } else if (IdIn(id, {1, 3, 4, 5, 6, 7, 8, 20, 21, 66})) {
    std::vector<SPowerPacket> packets;
    if (DecodePowerPackets(bytes, &packets, PowerMeterWavelengthUnit(id)) == EDecodeStatus::OK)
      for (const SPowerPacket& p : packets)
        out.push_back({{"kind", PacketKind(p), false},
                       {"channel", std::to_string(p.channel), true},
                       {"display_mode", std::to_string(p.displayMode), true},
                       {"wavelength_nm", Num(p.wavelengthNm, "%.1f"), true},
                       {"reading", p.reading.text, false},
                       {"unit", p.unit, false}});
  } else if (id >= 358 && id <= 369) {
    SFpmEmission e;
    if (DecodeFpmEmission(bytes, &e) == EDecodeStatus::OK) {
      for (const SFpmRecord& r : e.records)
        out.push_back({{"kind", r.reference ? "reference" : "power", false},
                       {"channel", std::to_string(r.channel), true},
                       {"range", std::to_string(r.rangeNumber), true},
                       {"value", Num(r.value), true},
                       {"unit", r.reference ? "W" : FpmUnitName(r.unit), false}});
      for (const SFpmChannelBlock& b : e.blocks)
        for (std::size_t i = 0; i < b.values.size(); ++i)
          out.push_back({{"kind", b.last ? "last block" : "block", false},
                         {"channel", std::to_string(b.channel), true},
                         {"range", std::to_string(b.rangeNumber), true},
                         {"value", Num(b.values[i]), true},
                         {"unit", FpmUnitName(b.unit), false}});
    }
  } else if (IdIn(id, {323, 324})) {
    SOsaSweep s;
    if (DecodeOsaSweep(bytes, &s) == EDecodeStatus::OK)
      for (std::size_t i = 0; i < s.samples.size(); ++i)
        out.push_back({{"sample", std::to_string(i), true},
                       {"wavelength_nm", Num(s.WavelengthNm(i), "%.4f"), true},
                       {"level_dbm", Num(s.samples[i] / 100.0, "%.2f"), true}});
  } else if (IdIn(id, {351, 4706})) {
    SMwmPacket p;
    if (DecodeMwmPacket(bytes, &p) == EDecodeStatus::OK)
      out.push_back({{"first_value", Num(p.firstValue), true},
                     {"second_value", Num(p.secondValue), true},
                     {"status", Hex32(p.status), false},
                     {"last", (p.status & MWM_BIT_LAST) ? "true" : "false", true},
                     {"samples", std::to_string(p.samples.size()), true}});
  } else if (id == 285) {
    std::vector<std::uint16_t> samples;
    if (DecodePmdSamples(bytes, &samples) == EDecodeStatus::OK)
      for (std::uint16_t v : samples) out.push_back({{"sample", std::to_string(v), true}});
  }
  if (out.empty() && !bytes.empty()) out.push_back({{"bytes", std::to_string(bytes.size()), true},
                                                    {"hex", Hex(bytes), false}});
  return out;
}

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

std::string CsvCell(const std::string& s) {
  if (s.find_first_of(",\"\n ") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

int PrintRecords(EStreamFormat format, unsigned slot, std::uint32_t moduleId,
                 const std::string& bytes) {
  static const auto begun = std::chrono::steady_clock::now();
  static std::string lastHeader;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - begun)
                      .count();
  const std::vector<Record> records = Decode(moduleId, bytes);
  for (const Record& r : records) {
    if (format == EStreamFormat::JSON) {
      std::string line = "{\"time_ms\":" + std::to_string(ms) + ",\"slot\":" +
                         std::to_string(slot) + ",\"id\":" + std::to_string(moduleId);
      for (const Field& f : r) line += "," + Quoted(f.name) + ":" + (f.number ? f.value : Quoted(f.value));
      std::printf("%s}\n", line.c_str());
    } else {
      // A header whenever the columns change (a reference packet among
      // readings, say), so every line can be read by the header above it.
      std::string header = "time_ms,slot,id";
      for (const Field& f : r) header += "," + f.name;
      if (header != lastHeader) {
        std::printf("%s\n", header.c_str());
        lastHeader = header;
      }
      std::string line = std::to_string(ms) + "," + std::to_string(slot) + "," + std::to_string(moduleId);
      for (const Field& f : r) line += "," + CsvCell(f.value);
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  return records.empty() ? 0 : 1;
}

}  // namespace vexa
