// The PMD analyser and its support module in the console.

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using namespace vexa6::decoders;

using Clock = std::chrono::steady_clock;

// Runs the demos of the PMD analyser and its support module and turns their replies into text and
// records. The analyser fills the output FIFO without announcing it, so PmdDemo and PmdPrintStream
// keep taking what is there, and Samples splits the bytes into 16-bit values. The support module
// announces a reached position with a message that carries no bytes, so its side asks for the
// position with a query of its own. Both demos register a message window before the command whose
// completion they wait for, and unregister it after the wait.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Big-endian: 06 0E gives 1550. Reading stops at the end of the string and the missing bytes are
// not filled in, so a cut-off field gives a smaller number, and an offset beyond the end gives 0.
unsigned Big(const std::string& s, unsigned at, unsigned bytes) {
  unsigned v = 0;
  for (unsigned i = 0; i < bytes && at + i < s.size(); ++i)
    v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::vector<unsigned> Samples(const std::string& bytes) {
  std::vector<unsigned> v;
  // The test on i + 1 drops an odd byte at the end: five bytes make two samples.
  for (unsigned i = 0; i + 1 < bytes.size(); i += 2) v.push_back(Big(bytes, i, 2));
  return v;
}

void PrintScanBlock(CSimulMod& sim, unsigned slot) {
  const std::string b = Query(sim, slot, ">i4<");
  // Only a reply of exactly 29 bytes is taken apart; another length is printed as it came. The
  // fields are printed in reading order, not in the order of their offsets.
  if (b.size() != 29) {
    std::fprintf(vexa::Out(), "  scan setup >i4<: %s\n", Printable(b).c_str());
    return;
  }
  std::fprintf(
      vexa::Out(), "  scan setup >i4<: %u nm, range %u, center %u, scan %u to %u, %u points\n",
      Big(b, 3, 2), Big(b, 21, 2), Big(b, 5, 4), Big(b, 9, 4), Big(b, 13, 4), Big(b, 23, 2));
}

// A filtered scan in range 1 (about two seconds): the packets come into the
// output FIFO without any WM_MOD_DATA_READY, and the end is confirmed by
// true polling once status bits 2 and 4 have cleared.
void PmdDemo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  std::fprintf(vexa::Out(), "  DC reading >?<: %u\n", Big(Query(sim, slot, ">?<"), 0, 2));
  Query(sim, slot, ">CS1<");
  PrintScanBlock(sim, slot);
  // Asked for again because PrintScanBlock only prints its copy. The limits and the center are
  // needed after the scan, to turn the index of the peak into a motor position.
  const std::string block = Query(sim, slot, ">i4<");
  const unsigned center = Big(block, 5, 4), start = Big(block, 9, 4), stop = Big(block, 13, 4);

  CMessageWindow window;
  // The window must be registered before the scan is sent, since the end of the scan is reported
  // to it as a message.
  sim.RegisterApp(slot, window.GetHandle());
  if (!window.IsValid() || !sim.EnableInterSrv(slot, nullptr, 0)) {
    std::fprintf(vexa::Out(), "  (no interrupt service: the scan cannot run)\n");
    return;
  }
  std::fprintf(vexa::Out(), "  filtered scan >*< (status mask 0x14, expected 0):\n");
  const auto begun = Clock::now();
  // The mask 0x14 is bits 2 and 4 (4 + 16). The frame goes out through SendModuleCommand and not
  // through Query because the mask and the expected value have to be passed along.
  sim.SendModuleCommand(slot, ">*<", 3, 0, 0x14, 0);
  std::string data;
  unsigned packets = 0, packetSize = 0;
  bool done = false;
  // The FIFO is emptied on each pass, whether or not a message came, as no message tells of new
  // data. Without a confirmation the loop gives up after 6 s.
  while (!done && MsSince(begun) < 6000) {
    MSG m;
    if (window.WaitMessage(m, 2) && m.message == WM_MOD_CMD_DONE) done = true;
    const std::string chunk = TakeOutput(sim, slot);
    if (chunk.empty()) continue;
    // Packets are 80 ms apart, so a read rarely holds two; the first one
    // gives the size to count them by.
    if (!packetSize) packetSize = static_cast<unsigned>(chunk.size());
    // Rounds up, so that a partial packet counts as one: with a packet size of 200, a chunk of 400
    // bytes counts as 2 and one of 300 also as 2.
    packets += static_cast<unsigned>((chunk.size() + packetSize - 1) / packetSize);
    data += chunk;
  }
  // Collects what arrived after the last pass. These bytes join the samples but are not added to
  // the packet count.
  data += TakeOutput(sim, slot);
  sim.DisableInterSrv(slot);
  sim.UnRegisterApp(slot);

  const std::vector<unsigned> s = Samples(data);
  std::fprintf(vexa::Out(), "    %u packets of %u samples, %zu samples in %lld ms, %s\n", packets,
               packetSize / 2, s.size(), MsSince(begun),
               done ? "end confirmed (WM_MOD_CMD_DONE)" : "no confirmation");
  // The code below reads s[0] and divides by s.size(), so it needs at least one sample.
  if (s.empty()) return;
  // peak is an index, and the strict comparison keeps the first of several equal maxima. The index
  // is then scaled to the scan: from 1000 to 5000 with 2000 samples, index 1000 gives 1000 + 1000
  // * 4000 / 2000 = 3000. The product is formed in 64 bits because index times span can exceed 32.
  unsigned peak = 0;
  for (unsigned i = 1; i < s.size(); ++i)
    if (s[i] > s[peak]) peak = i;
  // Forward from the scan start: the motor was at the center.
  const unsigned position = start + static_cast<unsigned>(static_cast<unsigned long long>(peak) *
                                                          (stop - start) / s.size());
  // The comparison is exact, and the position comes from an integer division that rounds down, so
  // a peak one sample away already counts as off center where samples are more than a step apart.
  std::fprintf(vexa::Out(), "    peak %u at sample %u: motor position %u, %s\n", s[peak], peak,
               position, position == center ? "the scanning center" : "NOT the scanning center");
}

int PmdPrintStream(CSimulMod& sim, unsigned slot, unsigned /*announced*/) {
  // The analyser streams into the output FIFO and announces nothing: take
  // whatever waits there.
  const std::vector<unsigned> s = Samples(TakeOutput(sim, slot));
  // Returns before s.front(), which needs an element. Otherwise the result is 1 for the whole
  // chunk, however many packets it holds.
  if (s.empty()) return 0;
  unsigned top = 0;
  for (unsigned v : s) top = v > top ? v : top;
  std::fprintf(vexa::Out(), "    %zu samples, first %u, highest %u\n", s.size(), s.front(), top);
  return 1;
}

// Shows two ways of waiting. The move is made with a plain Query, and the messages it left are
// listed afterwards; the timed operation runs with the interrupt service on, and its end is
// awaited as a message.
void SuppDemo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "version     >v<", ">v<");
  ShowReply(sim, slot, "self test   >t<", ">t<");
  ShowReply(sim, slot, "temperature >C<", ">C<");
  ShowReply(sim, slot, "identity 2  >i02<", ">i02<");
  ShowReply(sim, slot, "position 1  >d1?<", ">d1?<");

  CMessageWindow window;
  sim.RegisterApp(slot, window.GetHandle());
  auto begun = Clock::now();
  Query(sim, slot, ">d1 +012.0<");
  // At 10 ms per unit, a move by 12.0 units takes about 120 ms.
  std::fprintf(vexa::Out(), "  move >d1 +012.0<: returned after %lld ms (10 ms per unit);",
               MsSince(begun));
  MSG m;
  // Lists the messages until a wait brings none. This also empties the queue, so that a
  // WM_MOD_CMD_DONE left by the move is not taken for the end of the timed operation below.
  while (window.WaitMessage(m, 50))
    std::fprintf(vexa::Out(), " %s",
                 m.message == WM_MOD_CMD_DONE     ? "WM_MOD_CMD_DONE"
                 : m.message == WM_MOD_DATA_READY ? "WM_MOD_DATA_READY"
                                                  : "other");
  std::fprintf(vexa::Out(), "\n");
  ShowReply(sim, slot, "position 1  >d1?<", ">d1?<");

  // Without a window or the service this part is skipped, but the slot is still unregistered at
  // the end.
  if (window.IsValid() && sim.EnableInterSrv(slot, nullptr, 0)) {
    begun = Clock::now();
    Query(sim, slot, ">lS1<");
    // Other messages are passed over, and each of them starts a new wait of 3000, so that figure
    // limits the gap between messages and not the whole time.
    bool done = false;
    while (!done && window.WaitMessage(m, 3000)) done = m.message == WM_MOD_CMD_DONE;
    std::fprintf(vexa::Out(), "  timed operation >lS1<: %s after %lld ms (200 polls)\n",
                 done ? "WM_MOD_CMD_DONE" : "no completion", MsSince(begun));
    Query(sim, slot, ">lS0<");
    sim.DisableInterSrv(slot);
  }
  sim.UnRegisterApp(slot);
}

// What a position query answers, as a record.
void SuppRecords(std::uint32_t, const std::string& bytes, std::vector<Record>* out) {
  char* end = nullptr;
  // Cuts at the first zero byte; if there is none, find returns npos and substr keeps the whole
  // string.
  const std::string text = bytes.substr(0, bytes.find('\0'));
  const double v = std::strtod(text.c_str(), &end);
  // strtod must have used up the whole text. "+012.0" gives a record with 12.0, while "12.0x"
  // leaves end at the 'x' and gives none.
  if (!text.empty() && end && *end == 0)
    out->push_back({{"kind", "position reached", false}, {"d1_position", Format("%.1f", v), true}});
}

int SuppPrintStream(CSimulMod& sim, unsigned slot, unsigned /*announced*/) {
  // WM_MOD_DATA_READY with no bytes: a position has been reached.
  std::fprintf(vexa::Out(), "    position reached: d1 = %s\n",
               Printable(Query(sim, slot, ">d1?<")).c_str());
  return 1;
}

void DescribePmd(std::uint32_t, const std::string& frame, const std::string& reply,
                 std::vector<std::string>* out) {
  // The tests run from the specific to the general: known letters, then the FR frames, then the
  // length of the reply. What remains is read as 16-bit samples.
  const char letter = Letter(frame);
  if (letter == 'i') {
    SPmdSetup s;
    const EDecodeStatus r = DecodePmdSetup(reply, &s);
    if (r != EDecodeStatus::OK) return out->push_back("setup block: " + Bad(r));
    std::string line = "setup block " + std::to_string(s.block) + ": ";
    char b[256];
    // Each block number comes with its own fields in s, so a case may only print those that belong
    // to its block.
    switch (s.block) {
      case 0:
        line += "wavelengths";
        for (auto w : s.wavelengthsNm) line += " " + std::to_string(w);
        line += " nm";
        break;
      case 1:
        line += "scanning centers";
        for (auto c : s.centers) line += " " + std::to_string(c);
        break;
      case 4:
        std::snprintf(b, sizeof b,
                      "wavelength %u (%u nm), center %u, scan %u to %u, range %u, %u points, "
                      "DC gain %u",
                      s.scan.wavelengthIndex, s.scan.wavelengthNm, s.scan.center, s.scan.scanStart,
                      s.scan.scanStop, s.scan.range, s.scan.pointCount, s.scan.dcGain);
        line += b;
        break;
      case 6: line += "largest scanning center " + std::to_string(s.maxCenter); break;
      // The ten pairs of spans are printed in full, whatever rangeCount says.
      default:
        line += std::to_string(s.rangeCount) + " ranges, spans";
        for (unsigned i = 0; i < 10; ++i)
          line += " " + std::to_string(s.lowerSpan[i]) + "/" + std::to_string(s.upperSpan[i]);
    }
    out->push_back(line);
  } else if (letter == '$') {
    std::uint32_t n = 0;
    const EDecodeStatus s = DecodePmdCount(reply, &n);
    out->push_back(s == EDecodeStatus::OK ? "point count " + std::to_string(n) : Bad(s));
  } else if (frame.substr(1, 2) == "FR") {
    out->push_back(DescribeNumber(DecodeDecimalText, reply, "polarization factor"));
  } else if (reply.size() == 1) {
    // A single byte cannot be a 16-bit sample, so this case has to come before the decoding of
    // samples.
    out->push_back("byte " + std::to_string(static_cast<unsigned char>(reply[0])));
  } else {
    std::vector<std::uint16_t> words;
    const EDecodeStatus s = DecodePmdSamples(reply, &words);
    if (s != EDecodeStatus::OK) return out->push_back(Bad(s));
    std::string line = words.size() == 1 ? "value" : std::to_string(words.size()) + " samples:";
    // Long replies are shortened: 20 samples give the count, the first 16 values and dots.
    for (std::size_t i = 0; i < words.size() && i < 16; ++i) line += " " + std::to_string(words[i]);
    if (words.size() > 16) line += " ...";
    out->push_back(line);
  }
}

void PmdRecords(std::uint32_t, const std::string& bytes, std::vector<Record>* out) {
  std::vector<std::uint16_t> samples;
  if (DecodePmdSamples(bytes, &samples) != EDecodeStatus::OK) return;
  // One record per sample; a reply that does not decode gives none.
  for (std::uint16_t v : samples) out->push_back({{"sample", std::to_string(v), true}});
}

void DescribeSupp(std::uint32_t, const std::string& frame, const std::string& reply,
                  std::vector<std::string>* out) {
  const char letter = Letter(frame);
  if (letter == 'd') {
    out->push_back(DescribeNumber(DecodeSuppPosition, reply, "position"));
  } else if (letter == 'a') {
    out->push_back(DescribeNumber(DecodeSuppAText, reply, "a value"));
  } else if (letter == 'C') {
    out->push_back(DescribeNumber(DecodeDecimalText, reply, "C reading"));
  } else if (letter == 'i') {
    // Starts as zeros because the line below is built before the status is looked at; on failure
    // that line is dropped and the error is shown instead.
    std::array<float, 6> v{};
    const EDecodeStatus s = DecodeSuppCalibration(reply, &v);
    std::string line = "six figures:";
    for (float f : v) line += " " + Format("%g", f);
    out->push_back(s == EDecodeStatus::OK ? line : Bad(s));
  }
}

// Selector 4 asks for the calibration figures; the others for identity texts.
bool SuppOwnIdentity(const std::string& frame) { return frame.size() > 3 && frame[3] == '4'; }

}  // namespace

// unannounced goes with the missing WM_MOD_DATA_READY: this family's printStream has to be tried
// without a message, and it returns 0 when nothing waits.
const Family PMD_FAMILY = {
    .family = vexa6::EModuleFamily::PMD_ANALYSER,
    .demoId = 285,
    .demo = PmdDemo,
    .streamStart = ">*<",
    .streamStop = ">!<",
    .printStream = PmdPrintStream,
    .unannounced = true,
    .describe = DescribePmd,
    .ownIdentity = AlwaysOwnIdentity,
    .records = PmdRecords,
    .plot = EPlotKind::PMD,
    .commands = {
        {"scan setup", ">i4<"}, {"self test", ">t<"}, {"version", ">v<"}, {"DC reading", ">?<"}}};
// Streaming here means moving: the start frame sends d1 to 10.0 and the stop frame sends it back
// to 0. The message about a reached position has no bytes, so takeFrame names the query whose
// answer SuppRecords can parse.
const Family PMD_SUPP_FAMILY = {.family = vexa6::EModuleFamily::PMD_SUPPORT_MODULE,
                                .demoId = 352,
                                .demo = SuppDemo,
                                .streamStart = ">d1 +010.0<",
                                .streamStop = ">d1 +000.0<",
                                .printStream = SuppPrintStream,
                                .describe = DescribeSupp,
                                .ownIdentity = SuppOwnIdentity,
                                .records = SuppRecords,
                                .takeFrame = ">d1?<",
                                .commands = {{"identity 2", ">i02<"},
                                             {"version", ">v<"},
                                             {"self test", ">t<"},
                                             {"temperature", ">C<"},
                                             {"position 1", ">d1?<"}}};

}  // namespace vexa
