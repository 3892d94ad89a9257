// The tunable sweep modules in the console.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "console.h"

namespace vexa {
namespace {

// Queries the module first, sets one absolute position and reads it back, then runs a timed sweep
// while sampling position and status side by side. Interrupt service is on only for the sweep
// part, and both it and the sweep are ended before returning.
void Demo(CSimulMod& sim, unsigned slot) {
  ShowReply(sim, slot, "identity  >i1<", ">i1<");
  ShowReply(sim, slot, "identity  >i2<", ">i2<");
  ShowReply(sim, slot, "self test >t<", ">t<");
  ShowReply(sim, slot, "version   >v<", ">v<");
  Query(sim, slot, ">LS 1550.1234<");
  ShowReply(sim, slot, "position after >LS 1550.1234< >L?<", ">L?<");

  // Interrupt service on, so that the polling thread ends the sweep on time.
  sim.EnableInterSrv(slot, nullptr, 0);
  Query(sim, slot, ">*<");
  // The limits and speed go in before >S6< starts the motion: (1530 - 1520) / 5 gives the 2 s
  // printed below.
  for (const char* frame : {">S1 1520<", ">S2 1530<", ">S3 5<", ">S5<"}) Query(sim, slot, frame);
  std::fprintf(vexa::Out(), "  sweep 1520 -> 1530 at 5 per second (2 s), read back with >L?<:\n");
  Query(sim, slot, ">S6<");
  const auto start = std::chrono::steady_clock::now();
  // Seven samples fall due at 0, 400, ... 2400 ms, so the last comes after the nominal 2 s end and
  // can show the finished sweep.
  for (int i = 0; i <= 6; ++i) {
    // Each wake-up is counted from start, not from the previous sample, so the time spent in
    // queries does not add up as drift.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(400 * i));
    const std::string position = Query(sim, slot, ">L?<");
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
    // The status is read after the position reply, so the two can fall on either side of the
    // sweep's end.
    std::fprintf(vexa::Out(), "    %5ld ms  %s  sweep bit %s\n", ms, Printable(position).c_str(),
                 (sim.GetStatus() & 0x08) ? "set" : "clear");
  }
  Query(sim, slot, ">!<");
  sim.DisableInterSrv(slot);
}

// Nothing is streamed: interrupt mode only lets the polling thread end a
// sweep.
int PrintStream(CSimulMod&, unsigned, unsigned) { return 0; }

void Describe(std::uint32_t, const std::string& frame, const std::string& reply,
              std::vector<std::string>* out) {
  // Index 1 skips the opening '>', so >L?< compares as "L?". Other frames add nothing to out.
  if (frame.substr(1, 2) == "L?")
    out->push_back(DescribeNumber(vexa6::decoders::DecodeTmsPosition, reply, "position"));
}

}  // namespace

const Family TMS_FAMILY = {.family = vexa6::EModuleFamily::TUNABLE_SWEEP,
                           .demoId = 355,
                           .demo = Demo,
                           .streamStart = ">*<",
                           .streamStop = ">!<",
                           .printStream = PrintStream,
                           .describe = Describe,
                           .commands = {{"identity 1", ">i1<"},
                                        {"identity 2", ">i2<"},
                                        {"self test", ">t<"},
                                        {"version", ">v<"},
                                        {"position", ">L?<"}}};

}  // namespace vexa
