// The wavelength meters in the console.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

// Expects zero-terminated text. All three fields must convert: "1550.123 -3.20 0x00000001" gives 3
// and is printed as a reading, while the same text without its status gives 2 and is shown raw.
void PrintReading(const char* text) {
  double wl = 0, power = 0;
  unsigned status = 0;
  if (std::sscanf(text, "%lf %lf 0x%x", &wl, &power, &status) == 3)
    std::fprintf(vexa::Out(), "    wavelength %.3f nm  power %.2f  status 0x%08x\n", wl, power,
                 status);
  else std::fprintf(vexa::Out(), "    (not a reading: %s)\n", Printable(text).c_str());
}

void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity  >i<", ">i<");
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  const std::string reading = Query(sim, slot, ">?<");
  std::fprintf(vexa::Out(), "  reading   >?<: %s\n", Printable(reading).c_str());
  PrintReading(reading.c_str());
  std::fprintf(vexa::Out(), "  streaming (one reading every 500 ms):\n");
  StreamFor(sim, slot, WAVE_FAMILY, 2600, 5);
}

int PrintStream(CSimulMod& sim, unsigned slot, unsigned announced) {
  char data[256];
  // Leaves one of the 256 bytes for the terminator: an announced 300 becomes 255, which also fits
  // the unsigned short cast below.
  const unsigned want = announced < sizeof data - 1 ? announced : sizeof data - 1;
  const unsigned short got = sim.ReadBC(slot, static_cast<unsigned short>(want), data);
  // sscanf in PrintReading needs this zero; with nothing read it lands at data[0].
  data[got] = 0;
  if (!got) return 0;
  PrintReading(data);
  // Counts the read, not its validity: text that PrintReading rejects still returns 1.
  return 1;
}

void Describe(std::uint32_t, const std::string& frame, const std::string& reply,
              std::vector<std::string>* out) {
  // Only the reply to '?' is parsed as numbers; other replies are decoded as text with a length
  // byte.
  if (Letter(frame) == '?') {
    SWaveReading w;
    const EDecodeStatus s = DecodeWaveReading(reply, &w);
    char b[160];
    std::snprintf(b, sizeof b, "reading: %.3f nm, power %.2f, status 0x%08x", w.wavelengthNm,
                  w.power, w.status);
    out->push_back(s == EDecodeStatus::OK ? std::string(b) : "reading: " + Bad(s));
  } else {
    out->push_back(DescribeText(DecodeLengthByteText, reply));
  }
}

// Readings, each with its zero byte.
void Records(std::uint32_t, const std::string& bytes, std::vector<Record>* out) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    // A last piece without its zero byte is still tried as a reading.
    if (end == std::string::npos) end = bytes.size();
    SWaveReading r;
    // A piece that does not decode adds no record, and the scan goes on with the next one.
    if (DecodeWaveReading(Bytes(bytes.data() + start, end - start), &r) == EDecodeStatus::OK)
      out->push_back({{"wavelength_nm", Format("%.3f", r.wavelengthNm), true},
                      {"power", Format("%.2f", r.power), true},
                      {"status", Hex32(r.status), false}});
    // Steps over the zero byte. For a 3-byte "A\0B", start goes 0, 2, then 4, which is past the
    // size and ends the loop.
    start = end + 1;
  }
}

}  // namespace

// With records set, ChartOf in the panel answers "power" for this family when its plot is NONE.
// SlotJson appends the stream start and stop frames after the commands, so they are not repeated
// in that list.
const Family WAVE_FAMILY = {
    .family = vexa6::EModuleFamily::WAVELENGTH_METER,
    .demoId = 322,
    .demo = Demo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintStream,
    .describe = Describe,
    .ownIdentity = AlwaysOwnIdentity,
    .records = Records,
    .commands = {
        {"identity", ">i<"}, {"self test", ">t<"}, {"version", ">v<"}, {"reading", ">?<"}}};

}  // namespace vexa
