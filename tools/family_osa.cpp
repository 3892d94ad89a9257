// The spectrum analysers in the console.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "peaks.h"

namespace vexa {
namespace {

// Reads sweeps of the spectrum analysers and either summarises them on the console or exports them
// sample by sample. PrintStream takes a two-byte count and then that many bytes from the FIFO
// through Take; the order is fixed, as the count tells how long the sweep is. PrintSweep rebuilds
// the samples and lets SweepPeaks find the floor and the peaks. Records goes its own way through
// DecodeOsaSweep.
constexpr unsigned HEADER_AFTER_COUNT = 41;  // ">S1007", count, kind, start, stop, filler

// The casts come before the shifts because a plain byte would be promoted to a signed int. memcpy
// moves the bits without breaking aliasing rules: 44 C1 C0 00 gives 1550.0.
float BigEndianFloat(const unsigned char* p) {
  const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) << 24 |
                             static_cast<std::uint32_t>(p[1]) << 16 |
                             static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Takes up to n bytes of the output FIFO.
std::vector<unsigned char> Take(CSimulMod& sim, unsigned slot, unsigned n) {
  std::vector<unsigned char> out(n + 1);
  unsigned got = 0;
  // One read may bring less than asked for, so the loop goes on until n bytes are there or a read
  // fails or brings nothing. The result can therefore be shorter than n, and callers check its
  // size.
  while (got < n) {
    unsigned len = n - got;
    if (!sim.ReadBytesFromModule(slot, reinterpret_cast<char*>(out.data()) + got, &len, 0) ||
        len == 0)
      break;
    got += len;
  }
  out.resize(got);
  return out;
}

// A sweep summarised: its range, its floor and the peaks that stand out of it.
void PrintSweep(const std::vector<unsigned char>& body, unsigned announced) {
  // The size is tested first, so that memcmp and the fixed offsets below stay inside the body.
  if (body.size() < HEADER_AFTER_COUNT || std::memcmp(body.data(), ">S1007", 6) != 0) {
    std::fprintf(vexa::Out(), "    (not a sweep: %zu bytes)\n", body.size());
    return;
  }
  const unsigned count = static_cast<unsigned>(body[6]) << 8 | body[7];
  const float start = BigEndianFloat(&body[9]);
  const float stop = BigEndianFloat(&body[13]);
  // The subtraction cannot wrap after the size test above. The division drops an odd byte, such as
  // the closing '<', and the minimum keeps bytes beyond the stated count out of the samples.
  const std::size_t have = std::min<std::size_t>(count, (body.size() - HEADER_AFTER_COUNT) / 2);
  std::vector<std::int16_t> samples(have);
  for (std::size_t i = 0; i < have; ++i) {
    const unsigned char* p = &body[HEADER_AFTER_COUNT + 2 * i];
    // Going through 16 bits restores the sign: FF 9C becomes 0xFF9C and then -100.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
  }
  // With 1001 samples a whole sweep has 41 + 2002 + 1 = 2044 bytes.
  const bool whole =
      have == count && body.size() == HEADER_AFTER_COUNT + 2u * count + 1 && body.back() == '<';
  std::fprintf(vexa::Out(), "    sweep of %zu samples, %.4f to %.4f nm, %u bytes announced%s\n",
               have, start, stop, announced, whole ? "" : " (cut short)");
  // From here on count is at least 2, so the division by count - 1 below is never by zero.
  if (have < 2) return;

  int floor = 0, top = 0;
  const std::vector<std::size_t> peaks = SweepPeaks(samples, &floor, &top);
  std::fprintf(vexa::Out(), "    floor about %d, highest %d\n", floor, top);
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    const std::size_t best = peaks[k];
    // Dividing by the stated count, not by have, keeps the wavelengths right in a sweep that was
    // cut short. From 1500 to 1600 nm with 1001 samples, sample 500 lies at 1550 nm.
    const double wl = start + (stop - start) * static_cast<double>(best) / (count - 1);
    std::fprintf(vexa::Out(), "    peak %zu at %.3f nm (sample %zu), height %d\n", k + 1, wl, best,
                 samples[best]);
  }
  if (peaks.empty()) std::fprintf(vexa::Out(), "    no peaks\n");
}

// A sweep streams into the output FIFO: its first two bytes count the rest.
int PrintStream(CSimulMod& sim, unsigned slot, unsigned announced) {
  const std::vector<unsigned char> count = Take(sim, slot, 2);
  if (count.size() < 2) return 0;
  const unsigned n = static_cast<unsigned>(count[0]) << 8 | count[1];
  PrintSweep(Take(sim, slot, n), announced);
  return 1;
}

void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity  >i1<", ">i1<");
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  std::fprintf(vexa::Out(), "  one sweep (>*1<, 2 s):\n");
  // A copy, because only this demo wants the other start frame; OSA_FAMILY itself keeps >*0<.
  Family single = OSA_FAMILY;
  single.streamStart = ">*1<";
  StreamFor(sim, slot, single, 5000, 1);
}

void Records(std::uint32_t, const std::string& bytes, std::vector<Record>* out) {
  vexa6::decoders::SOsaSweep s;
  if (vexa6::decoders::DecodeOsaSweep(bytes, &s) != vexa6::decoders::EDecodeStatus::OK) return;
  // Samples count hundredths, so -2345 is written as -23.45.
  for (std::size_t i = 0; i < s.samples.size(); ++i)
    out->push_back({{"sample", std::to_string(i), true},
                    {"wavelength_nm", Format("%.4f", s.WavelengthNm(i)), true},
                    {"level_dbm", Format("%.2f", s.samples[i] / 100.0), true}});
}

}  // namespace

const Family OSA_FAMILY = {
    .family = vexa6::EModuleFamily::SPECTRUM_ANALYSER,
    .demoId = 323,
    .demo = Demo,
    .streamStart = ">*0<",
    .streamStop = ">!<",
    .printStream = PrintStream,
    .records = Records,
    .plot = EPlotKind::OSA,
    .commands = {{"identity", ">i1<"}, {"self test", ">t<"}, {"version", ">v<"}}};

}  // namespace vexa
