// The multi-wavelength meters in the console.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"
#include "peaks.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

// Fetches, prints and exports the measurement packets of the multi-wavelength meters. Demo and
// PrintStream obtain raw bytes from the module and pass them to PrintPacket, which decodes them
// and looks for peaks with MwmPeaks. Describe and Records work on bytes already received and make
// a line of text or a row of columns from them. Demo streams through MWM_FAMILY, whose printStream
// leads back to PrintStream here.
constexpr unsigned PACKET = CParserMWM::PACKET_SIZE;

// Little-endian: the loop starts at the highest byte, so 01 00 00 00 gives 1. The index is not
// checked, so the caller must make sure that four bytes follow at.
std::uint32_t U32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
// Reinterprets the bits without converting the number: 00 00 80 3F becomes 0x3F800000, which is
// 1.0.
float Float(const std::string& b, std::size_t at) { return std::bit_cast<float>(U32(b, at)); }

// A text reply: its length prefix, the text and a zero byte.
std::string Text(const std::string& reply) {
  // A shorter reply cannot hold the two-byte prefix and the closing zero, and size() - 3 would
  // wrap round to a huge length. A 10-byte reply shows its 7 middle bytes.
  if (reply.size() < 3) return Printable(reply);
  return "\"" + Printable(reply.substr(2, reply.size() - 3)) + "\"";
}

// The 30 bytes are a two-byte prefix and seven four-byte fields, at offsets 2 to 26. The exact
// size test is what keeps the unchecked reads of U32 and Float inside the string.
void PrintInfo(const std::string& info) {
  if (info.size() != 30) {
    std::fprintf(vexa::Out(), "  info      >i<: %s\n", Printable(info).c_str());
    return;
  }
  std::fprintf(vexa::Out(), "  info      >i<: %u samples, %g, %g, %g, walk bounds %g to %g, %u\n",
               U32(info, 2), Float(info, 6), Float(info, 10), Float(info, 14), Float(info, 18),
               Float(info, 22), U32(info, 26));
}

// Header, peaks (position and height of the highest sample of each) and
// the noise floor of one packet.
void PrintPacket(const std::string& p) {
  SMwmPacket m;
  if (p.size() != PACKET || DecodeMwmPacket(p, &m) != EDecodeStatus::OK) {
    std::fprintf(vexa::Out(), "    (not a measurement packet: %zu bytes)\n", p.size());
    return;
  }
  const std::uint32_t status = m.status;
  // The marks are independent of each other: a status of 0x00004100 prints both [N] and [dropout
  // draw].
  std::fprintf(vexa::Out(), "    first value %.5f  second value %.5f  status 0x%08x%s%s%s\n",
               m.firstValue, m.secondValue, status, (status & 0x100) ? " [N]" : "",
               (status & 0x4000) ? " [dropout draw]" : "", (status & 0x4000000) ? " [last]" : "");
  const std::vector<std::size_t> peaks = MwmPeaks(m.samples);
  // Peaks are numbered from 1 for the reader, samples from 0 as in the array.
  for (std::size_t k = 0; k < peaks.size(); ++k)
    std::fprintf(vexa::Out(), "    peak %zu at sample %zu, height %.5f\n", k + 1, peaks[k],
                 m.samples[peaks[k]]);
  // The floor: every sample outside the peaks' runs.
  float floorLow = 1, floorHigh = 0;
  // The negated comparison counts a sample exactly at the threshold as floor. If no sample
  // qualifies, the starting values remain and the line reads 1 to 0.
  for (float s : m.samples)
    if (!(s > MWM_PEAK_THRESHOLD))
      floorLow = std::min(floorLow, s), floorHigh = std::max(floorHigh, s);
  std::fprintf(vexa::Out(), "    %zu peaks; noise floor %.3g to %.3g\n", peaks.size(), floorLow,
               floorHigh);
}

// The frame that asks for a series of one contains a zero byte, so it is built with an explicit
// length of 5; from the bare literal the string would end after \x01. It has to go out before
// StreamFor starts the stream.
void Demo(CSimulMod& sim, unsigned slot) {
  PrintInfo(Query(sim, slot, ">i<"));
  std::fprintf(vexa::Out(), "  self test >t<: %s\n", Text(Query(sim, slot, ">t<")).c_str());
  std::fprintf(vexa::Out(), "  version   >v<: %s\n", Text(Query(sim, slot, ">v<")).c_str());
  std::fprintf(vexa::Out(), "  one packet >?<:\n");
  PrintPacket(Query(sim, slot, ">?<"));
  // A series of one: the stream ends by itself with its first packet.
  Query(sim, slot, std::string(">S\x01\x00<", 5));
  std::fprintf(vexa::Out(), "  streaming a series of one packet (one per second):\n");
  StreamFor(sim, slot, MWM_FAMILY, 1800, 1);
}

// n goes in as the announced size and comes back as the number of bytes read, to which the buffer
// is then cut. The result is 1 for whatever bytes arrived, even if PrintPacket finds that they are
// no measurement packet.
int PrintStream(CSimulMod& sim, unsigned slot, unsigned announced) {
  std::string p(announced + 1, '\0');
  unsigned n = announced;
  if (!sim.ReadBytesFromModule(slot, p.data(), &n, 0) || n == 0) return 0;
  p.resize(n);
  PrintPacket(p);
  return 1;
}

std::string DescribePacket(const SMwmPacket& m) {
  float lo = 0, hi = 0;
  // On an empty range minmax_element returns the end iterator twice, which must not be
  // dereferenced; lo and hi then stay 0.
  if (!m.samples.empty()) {
    const auto [a, b] = std::minmax_element(m.samples.begin(), m.samples.end());
    lo = *a;
    hi = *b;
  }
  char b[256];
  // The masks here are the MWM_BIT names, while PrintPacket writes its own as numbers, so a change
  // of bits has to be followed in both places.
  std::snprintf(b, sizeof b,
                "measurement packet: first value %.6g, second value %.6g, status 0x%08x%s%s%s, "
                "%zu samples from %.3g to %.3g",
                m.firstValue, m.secondValue, m.status, (m.status & MWM_BIT_N) ? " [N]" : "",
                (m.status & MWM_BIT_EVENT14) ? " [event 14]" : "",
                (m.status & MWM_BIT_LAST) ? " [last]" : "", m.samples.size(), lo, hi);
  return b;
}

void Describe(std::uint32_t, const std::string& frame, const std::string& reply,
              std::vector<std::string>* out) {
  // Letters other than '?' and 'i' are taken as text replies, which covers >t< and >v<.
  const char letter = Letter(frame);
  if (letter == '?') {
    SMwmPacket m;
    const EDecodeStatus s = DecodeMwmPacket(reply, &m);
    out->push_back(s == EDecodeStatus::OK ? DescribePacket(m) : "packet: " + Bad(s));
  } else if (letter == 'i') {
    SMwmInfo info;
    const EDecodeStatus s = DecodeMwmInfo(reply, &info);
    char b[200];
    std::snprintf(b, sizeof b, "info: %u samples, %g, %g, %g, walk bounds %g to %g, %u",
                  info.sampleCount, info.parameters[0], info.parameters[1], info.parameters[2],
                  info.walkLow, info.walkHigh, info.tail);
    out->push_back(s == EDecodeStatus::OK ? std::string(b) : "info: " + Bad(s));
  } else {
    out->push_back(DescribeText(DecodeMwmText, reply));
  }
}

// Bytes that do not decode give no row at all. Nine significant digits are enough to get the same
// float back from its text.
void Records(std::uint32_t, const std::string& bytes, std::vector<Record>* out) {
  SMwmPacket p;
  if (DecodeMwmPacket(bytes, &p) != EDecodeStatus::OK) return;
  out->push_back({{"first_value", Format("%.9g", p.firstValue), true},
                  {"second_value", Format("%.9g", p.secondValue), true},
                  {"status", Hex32(p.status), false},
                  {"last", (p.status & MWM_BIT_LAST) ? "true" : "false", true},
                  {"samples", std::to_string(p.samples.size()), true}});
}

}  // namespace

const Family MWM_FAMILY = {
    .family = vexa6::EModuleFamily::MULTI_WAVELENGTH_METER,
    .demoId = 351,
    .demo = Demo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PrintStream,
    .describe = Describe,
    .ownIdentity = AlwaysOwnIdentity,
    .records = Records,
    .plot = EPlotKind::MWM,
    .commands = {{"identity", ">i<"}, {"self test", ">t<"}, {"version", ">v<"}, {"packet", ">?<"}}};

}  // namespace vexa
