// The PMD analyser and its support module in the console.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

unsigned Big(const std::string& s, unsigned at, unsigned bytes) {
  unsigned v = 0;
  for (unsigned i = 0; i < bytes && at + i < s.size(); ++i)
    v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::vector<unsigned> Samples(const std::string& bytes) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i + 1 < bytes.size(); i += 2) v.push_back(Big(bytes, i, 2));
  return v;
}

void PrintScanBlock(CSimulMod& sim, unsigned slot) {
  const std::string b = Query(sim, slot, ">i4<");
  if (b.size() != 29) {
    std::printf("  scan setup >i4<: %s\n", Printable(b).c_str());
    return;
  }
  std::printf("  scan setup >i4<: %u nm, range %u, center %u, scan %u to %u, %u points\n",
              Big(b, 3, 2), Big(b, 21, 2), Big(b, 5, 4), Big(b, 9, 4), Big(b, 13, 4),
              Big(b, 23, 2));
}

// A filtered scan in range 1 (about two seconds): the packets come into the
// output FIFO without any WM_MOD_DATA_READY, and the end is confirmed by
// true polling once status bits 2 and 4 have cleared.
void PmdDemo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  std::printf("  DC reading >?<: %u\n", Big(Query(sim, slot, ">?<"), 0, 2));
  Query(sim, slot, ">CS1<");
  PrintScanBlock(sim, slot);
  const std::string block = Query(sim, slot, ">i4<");
  const unsigned center = Big(block, 5, 4), start = Big(block, 9, 4), stop = Big(block, 13, 4);

  CMessageWindow window;
  sim.RegisterApp(slot, window.GetHandle());
  if (!window.IsValid() || !sim.EnableInterSrv(slot, nullptr, 0)) {
    std::printf("  (no interrupt service: the scan cannot run)\n");
    return;
  }
  std::printf("  filtered scan >*< (status mask 0x14, expected 0):\n");
  const auto begun = Clock::now();
  sim.SendModuleCommand(slot, ">*<", 3, 0, 0x14, 0);
  std::string data;
  unsigned packets = 0, packetSize = 0;
  bool done = false;
  while (!done && MsSince(begun) < 6000) {
    MSG m;
    if (window.WaitMessage(m, 2) && m.message == WM_MOD_CMD_DONE) done = true;
    const std::string chunk = TakeOutput(sim, slot);
    if (chunk.empty()) continue;
    // Packets are 80 ms apart, so a read rarely holds two; the first one
    // gives the size to count them by.
    if (!packetSize) packetSize = static_cast<unsigned>(chunk.size());
    packets += static_cast<unsigned>((chunk.size() + packetSize - 1) / packetSize);
    data += chunk;
  }
  data += TakeOutput(sim, slot);
  sim.DisableInterSrv(slot);
  sim.UnRegisterApp(slot);

  const std::vector<unsigned> s = Samples(data);
  std::printf("    %u packets of %u samples, %zu samples in %lld ms, %s\n", packets,
              packetSize / 2, s.size(), MsSince(begun),
              done ? "end confirmed (WM_MOD_CMD_DONE)" : "no confirmation");
  if (s.empty()) return;
  unsigned peak = 0;
  for (unsigned i = 1; i < s.size(); ++i)
    if (s[i] > s[peak]) peak = i;
  // Forward from the scan start: the motor was at the center.
  const unsigned position =
      start + static_cast<unsigned>(static_cast<unsigned long long>(peak) * (stop - start) / s.size());
  std::printf("    peak %u at sample %u: motor position %u, %s\n", s[peak], peak, position,
              position == center ? "the scanning center" : "NOT the scanning center");
}

int PmdPrintStream(CSimulMod& sim, unsigned slot, unsigned /*announced*/) {
  // The analyser streams into the output FIFO and announces nothing: take
  // whatever waits there.
  const std::vector<unsigned> s = Samples(TakeOutput(sim, slot));
  if (s.empty()) return 0;
  unsigned top = 0;
  for (unsigned v : s) top = v > top ? v : top;
  std::printf("    %zu samples, first %u, highest %u\n", s.size(), s.front(), top);
  return 1;
}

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
  std::printf("  move >d1 +012.0<: returned after %lld ms (10 ms per unit);", MsSince(begun));
  MSG m;
  while (window.WaitMessage(m, 50))
    std::printf(" %s", m.message == WM_MOD_CMD_DONE     ? "WM_MOD_CMD_DONE"
                       : m.message == WM_MOD_DATA_READY ? "WM_MOD_DATA_READY"
                                                        : "other");
  std::printf("\n");
  ShowReply(sim, slot, "position 1  >d1?<", ">d1?<");

  if (window.IsValid() && sim.EnableInterSrv(slot, nullptr, 0)) {
    begun = Clock::now();
    Query(sim, slot, ">lS1<");
    bool done = false;
    while (!done && window.WaitMessage(m, 3000)) done = m.message == WM_MOD_CMD_DONE;
    std::printf("  timed operation >lS1<: %s after %lld ms (200 polls)\n",
                done ? "WM_MOD_CMD_DONE" : "no completion", MsSince(begun));
    Query(sim, slot, ">lS0<");
    sim.DisableInterSrv(slot);
  }
  sim.UnRegisterApp(slot);
}

int SuppPrintStream(CSimulMod& sim, unsigned slot, unsigned /*announced*/) {
  // WM_MOD_DATA_READY with no bytes: a position has been reached.
  std::printf("    position reached: d1 = %s\n", Printable(Query(sim, slot, ">d1?<")).c_str());
  return 1;
}

}  // namespace

const Family kPmdFamily = {"PMD analyser", {285}, 285, PmdDemo, ">*<", ">!<", PmdPrintStream, true};
const Family kPmdSuppFamily = {"PMD support module", {352},          352, SuppDemo,
                               ">d1 +010.0<",        ">d1 +000.0<", SuppPrintStream};

}  // namespace vexa
