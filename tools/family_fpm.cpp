// The fast power meters in the console.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

// A non-continuous acquisition: a faster period makes it short (one block
// every 62 ms), then the start of a block stream.
constexpr const char* ACQUISITION_SETUP = ">S0,,,,160<";
// Used twice: Demo puts it in place of streamStart in a copy of the family, and FPM_FAMILY lists
// it with its setup frame under streams.
constexpr const char* ACQUISITION_START = ">*2<";

// The plain value has no unit name.
const char* UnitName(unsigned unit) {
  const char* name = FpmUnitName(unit);
  return *name ? name : "value";
}

// Builds the value from four bytes, lowest first, whatever the byte order of the host: 00 00 80 3F
// gives 0x3F800000, which is 1.0. The caller must make sure that at + 3 lies inside s.
float FloatAt(const std::string& s, std::size_t at) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = bits << 8 | static_cast<unsigned char>(s[at + i]);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The cast keeps bytes from 0x80 up positive; a signed char would spread its sign into the flag
// and channel bits.
unsigned Byte(const std::string& s, std::size_t at) { return static_cast<unsigned char>(s[at]); }

// What the demo's acquisition has delivered so far, per channel.
struct Acquisition {
  int blocks = 0;
  std::vector<unsigned> readings;
  bool ended = false;
};
// Global because both printStream and the ended test of StreamFor are plain function pointers and
// cannot carry state. Demo resets it before the acquisition.
Acquisition g_acquisition;

// After one leading byte come records of 7 bytes: three of flags and a 4-byte float. 15 bytes hold
// (15 - 1) / 7 = 2 records, and an incomplete one at the end is dropped. e must not be empty, or
// the subtraction would wrap.
void PrintContinuous(const std::string& e) {
  const std::size_t records = (e.size() - 1) / 7;
  std::fprintf(vexa::Out(), "    continuous, %zu records\n", records);
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t at = 1 + 7 * r;
    const unsigned b0 = Byte(e, at), b1 = Byte(e, at + 1), b2 = Byte(e, at + 2);
    const bool reference = (b0 & 0xF0) == 0x20;
    // A reference record carries its channel as an offset from 0x60. A power record packs two
    // values in b1: 0x81 has channel bits 1, shown as channel 2, and 0x81 >> 5 = 4 digits.
    const unsigned channel = (reference ? b1 - 0x60 : b1 & 0x1F) + 1;
    const char* range = (b2 & 0x40) ? "high dynamic" : "normal";
    if (reference)
      std::fprintf(vexa::Out(), "      reference  channel %u  range %s, number %u  %.6g W%s\n",
                   channel, range, (b2 >> 2) & 0x0F, FloatAt(e, at + 3),
                   (b0 & 0x08) ? "  averaging" : "");
    else
      std::fprintf(vexa::Out(),
                   "      power      channel %u  range %s, number %u  %u digits  %.6g %s%s\n",
                   channel, range, (b2 >> 2) & 0x0F, b1 >> 5, FloatAt(e, at + 3),
                   UnitName(b0 & 0x07), (b0 & 0x08) ? "  averaging" : "");
  }
}

// Bytes 1 and 2 give the readings per channel, low byte first, and one section per channel
// follows: three bytes of flags, then the floats. A count of 10 makes sections of 3 + 4 * 10 = 43
// bytes. The loop stops when no whole section is left. e must hold at least 3 bytes, which
// PrintStream checks.
void PrintBlock(const std::string& e) {
  const unsigned n = Byte(e, 1) | Byte(e, 2) << 8;
  const std::size_t size = 3 + 4 * static_cast<std::size_t>(n);
  std::string line;
  bool last = false;
  std::size_t channels = 0;
  for (std::size_t at = 3; at + size <= e.size(); at += size, ++channels) {
    const unsigned unit = Byte(e, at) & 0x7F, channel = Byte(e, at + 1) - 0x60 + 1;
    const unsigned b2 = Byte(e, at + 2);
    // The top bit of a section's first byte marks the end of the acquisition; one marked channel
    // is enough to make the block the last.
    last = last || (Byte(e, at) & 0x80);
    char part[160];
    std::snprintf(part, sizeof part, "  ch%u %s range %u/%u %.5g..%.5g", channel, UnitName(unit),
                  (b2 >> 6) & 1, (b2 >> 2) & 0x0F, n ? FloatAt(e, at + 3) : 0.0f,
                  n ? FloatAt(e, at + 3 + 4 * (n - 1)) : 0.0f);
    line += part;
    // Totals are kept by the section's position in the block, and the list grows as further
    // sections appear.
    if (g_acquisition.readings.size() <= channels) g_acquisition.readings.push_back(0);
    g_acquisition.readings[channels] += n;
  }
  ++g_acquisition.blocks;
  // StreamFor sees this through the lambda in Demo and stops before its next wait.
  g_acquisition.ended = last;
  // The first blocks and the last in full; the middle ones only counted.
  if (g_acquisition.blocks > 2 && !last) {
    if (g_acquisition.blocks == 3) std::fprintf(vexa::Out(), "    ...\n");
    return;
  }
  std::fprintf(vexa::Out(), "    block %2d: %3u per channel%s%s\n", g_acquisition.blocks, n,
               line.c_str(), last ? "  (last)" : "");
}

int PrintStream(CSimulMod& sim, unsigned slot, unsigned announced) {
  std::string e(announced, '\0');
  const unsigned short got = sim.ReadBC(slot, static_cast<unsigned short>(announced), e.data());
  // Cut to what was really read, so the zero filler is not decoded as data when less arrives than
  // was announced.
  e.resize(got);
  if (e.empty()) return 0;
  if (Byte(e, 0) == 1) PrintContinuous(e);
  else if (e.size() >= 3) PrintBlock(e);
  else std::fprintf(vexa::Out(), "    (%zu bytes: %s)\n", e.size(), Hex(e).c_str());
  return 1;
}

void Demo(CSimulMod& sim, unsigned slot) {
  const std::string module = Query(sim, slot, ">i0<");
  std::fprintf(vexa::Out(), "  identity  >i0<: %zu bytes: %s...\n", module.size(),
               module.substr(0, 40).c_str());
  const std::string channel = Query(sim, slot, ">i1<");
  std::fprintf(vexa::Out(), "  channel   >i1<: %zu bytes: %s...\n", channel.size(),
               channel.substr(0, 40).c_str());
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  std::fprintf(vexa::Out(), "  query     >Q<: %s\n", Hex(Query(sim, slot, ">Q<")).c_str());

  // Channel 2 in watts; a reference on channel 1 rides on the first emission.
  Query(sim, slot, ">unit2,,1<");
  // Sent before the stream starts; the replies to both frames are dropped.
  Query(sim, slot, ">F1<");
  std::fprintf(vexa::Out(),
               "  continuous stream (>*1<, 2 blocks every 250 ms; channel 2 in W; >F1< before):\n");
  StreamFor(sim, slot, FPM_FAMILY, 1100, 4);

  Query(sim, slot, ACQUISITION_SETUP);
  std::fprintf(vexa::Out(), "  non-continuous acquisition (%s then %s):\n", ACQUISITION_SETUP,
               ACQUISITION_START);
  // Cleared here, because the ended test runs before the first wait and an old true would stop the
  // stream at once.
  g_acquisition = Acquisition();
  Family acquisition = FPM_FAMILY;
  acquisition.streamStart = ACQUISITION_START;
  // No packet limit: the acquisition's own last block ends it. The 8000 ms are the bound if that
  // block does not come; at 62 ms a block they leave time for about 129 blocks.
  StreamFor(sim, slot, acquisition, 8000, 0, [] { return g_acquisition.ended; });
  std::fprintf(vexa::Out(), "  %d blocks,", g_acquisition.blocks);
  for (std::size_t c = 0; c < g_acquisition.readings.size(); ++c)
    std::fprintf(vexa::Out(), " channel %zu: %u readings%s", c + 1, g_acquisition.readings[c],
                 c + 1 < g_acquisition.readings.size() ? "," : "");
  std::fprintf(
      vexa::Out(), "; %s\n",
      g_acquisition.ended ? "ended by itself (interrupt mode off, stopped)" : "did not end");
}

// Appends nothing unless the whole take decodes. Continuous records give one row each and blocks
// one row per reading, all with the same five fields so the columns agree. Nine significant digits
// are enough to restore a 32-bit float exactly.
void Records(std::uint32_t, const std::string& bytes, std::vector<Record>* out) {
  SFpmEmission e;
  if (DecodeFpmEmission(bytes, &e) != EDecodeStatus::OK) return;
  for (const SFpmRecord& r : e.records)
    out->push_back(
        {{"kind", r.reference ? "reference" : "power", false},
         {"channel", std::to_string(r.channel), true},
         {"range", std::to_string(r.rangeNumber), true},
         {"value", Format("%.9g", r.value), true},
         {"unit", FpmUnitName(r.reference ? static_cast<unsigned>(FPM_UNIT_WATT) : r.unit),
          false}});
  for (const SFpmChannelBlock& b : e.blocks)
    for (std::size_t i = 0; i < b.values.size(); ++i)
      out->push_back({{"kind", b.last ? "last block" : "block", false},
                      {"channel", std::to_string(b.channel), true},
                      {"range", std::to_string(b.rangeNumber), true},
                      {"value", Format("%.9g", b.values[i]), true},
                      {"unit", FpmUnitName(b.unit), false}});
}

}  // namespace

// Members not named here keep their defaults: the stream counts as announced, and there is no
// describe, ownIdentity or takeFrame. Designated initialisers must follow the order of declaration
// in Family.
const Family FPM_FAMILY = {.family = vexa6::EModuleFamily::FAST_POWER_METER,
                           .demoId = 362,
                           .demo = Demo,
                           .streamStart = ">*1<",
                           .streamStop = ">!<",
                           .printStream = PrintStream,
                           .records = Records,
                           .plot = EPlotKind::FPM,
                           .commands = {{"identity", ">i0<"},
                                        {"channel", ">i1<"},
                                        {"self test", ">t<"},
                                        {"version", ">v<"},
                                        {"query", ">Q<"}},
                           .streams = {{"acquisition", ACQUISITION_SETUP, ACQUISITION_START}}};

}  // namespace vexa
