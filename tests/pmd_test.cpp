// The PMD analyser's interpreter: setup blocks, commands, status bits,
// filtered, raw and DC acquisitions, motor activities and true polling.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/modules/CParserPmd.h>

#include "module_fixture.h"
#include "modules/PmdFamily.h"
#include "platform/settings_store.h"

namespace {

using vexa6::test::ScopedTempDir;
using vexa6::test::SimulatedModuleTest;

constexpr unsigned SLOT = 3;
// As the tests read them, bit 2 is set while an acquisition runs, bit 4 while the motor is busy
// and bit 5 after a failed command. Bit 6 is only checked to be clear.
constexpr unsigned char BIT2 = 0x04, BIT4 = 0x10, BIT5 = 0x20, BIT6 = 0x40;

// Appending byte by byte keeps zero bytes, which a conversion from a string literal would cut at.
// The narrowing cast lets values above 127, such as 0xF8, be written as plain ints.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string Zeros(unsigned n) { return std::string(n, '\0'); }

// Each byte passes through unsigned char first, because a signed char such as 0xF8 would otherwise
// spread its sign bit over the upper bytes. Example: 00 00 29 68 gives 0x2968 = 10600.
std::uint32_t BE32(const std::string& s, unsigned at) {
  auto b = [&](unsigned i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Samples arrive with the high byte first, unlike the little-endian file below. The bound i + 1 <
// size drops an odd last byte and gives an empty vector for an empty packet.
std::vector<std::uint16_t> Samples(const std::string& bytes) {
  std::vector<std::uint16_t> v;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    v.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                           static_cast<unsigned char>(bytes[i + 1])));
  return v;
}

// A stored measurement file: M, then each measurement's count, samples and 4
// unused bytes, then a trailing count; all little-endian.
std::string StoredFile(unsigned m, const std::vector<std::vector<std::uint16_t>>& measures) {
  std::string f;
  auto le = [&](unsigned v) {
    f += static_cast<char>(v & 0xFF);
    f += static_cast<char>(v >> 8 & 0xFF);
  };
  // m is written as given and not compared with the number of measurements, so a test can build
  // headers that do not match the contents, such as an M of 10 with one measurement.
  le(m);
  for (const auto& s : measures) {
    le(static_cast<unsigned>(s.size()));
    for (std::uint16_t v : s) le(v);
    // The filler is not zero on purpose for the checks: a loader that failed to skip these bytes
    // would read 0x5555 = 21845 as the next count, which is above the 10000 samples accepted.
    f += std::string(4, '\x55');
  }
  le(0);
  return f;
}

// Mode "wb" empties an existing file, so successive cases can reuse one path. A failed ASSERT
// returns from this helper only; the calling test carries on.
void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Takes the raw bytes, size and type of the value, so that tests can store what a normal text
// would not be: a number, no data at all, or a text without its zero byte.
void SetZrPath(const void* data, std::size_t size, std::uint32_t type) {
  auto key = vexa6::platform::CSettingsKey::Create("SOFTWARE\\TARSEK\\ZR", nullptr);
  ASSERT_TRUE(key);
  key->SetValue("Path", type, data, size);
}

void SetZrPath(const std::string& text) {
  // The + 1 stores the terminating zero as part of the value.
  SetZrPath(text.c_str(), text.size() + 1, vexa6::platform::REG_SZ);
}

// Tests send frames through the simulator and move time by hand with the clock. Emission happens
// when IsInterRequested is called: here from EmitAfter, in the polling tests from the simulator's
// own thread.
class PmdTest : public SimulatedModuleTest {
 protected:
  PmdTest() : SimulatedModuleTest({{SLOT, 285}}, {}) {}

  // The reply to frame, which must be taken (ParseCommand's result, which
  // the simulator passes on without a status mask).
  std::string Query(const std::string& frame) {
    // Leftover bytes in the FIFO, such as a scan packet, would otherwise be taken for part of the
    // reply.
    sim.CleanFifo(SLOT);
    EXPECT_EQ(Command(SLOT, frame), 1) << frame;
    return TakeOutput(SLOT);
  }
  // A fresh interpreter for the slot, as after a command for another slot.
  void Fresh() {
    // The result for the other slot does not matter and is not checked. The query after it brings
    // up the new interpreter for SLOT, with the range, centers and motor position back at their
    // initial values, before a test reads its status.
    sim.SendModuleCommand(SLOT + 1, ">v<", 3, 0, 0, 0);
    Query(">v<");
  }
  // The reference is good only while the simulator keeps this interpreter, so fetch it anew after
  // Fresh() instead of holding on to it.
  CParser& Pmd() { return *sim.CurrentParser(); }
  unsigned char Status() { return sim.GetStatus(); }
  std::pair<std::uint32_t, std::uint32_t> ScanLimits() {
    const std::string block = Query(">i4<");
    EXPECT_EQ(block.size(), 29u);
    // EXPECT_EQ does not stop the function, so this check keeps BE32 from reading past a short
    // reply. In the block the scan center is at offset 5, the start at 9 and the stop at 13, four
    // bytes each.
    if (block.size() != 29) return {0, 0};
    return {BE32(block, 9), BE32(block, 13)};
  }
  // Emission after ms more milliseconds; what it put into the output FIFO.
  std::string EmitAfter(std::uint32_t ms) {
    // The clock must move before the call, since the interpreter compares the current tick with
    // its last one. The call returns 0 even when it has put a packet into the FIFO.
    clock->Advance(ms);
    EXPECT_EQ(Pmd().IsInterRequested(), 0u);
    return TakeOutput(SLOT);
  }
  // True when the motor stands at p: a move there starts nothing. A move
  // that did start is completed.
  bool MotorIs(std::uint32_t p) {
    // Ask only when no activity runs: during one, PW succeeds without moving anything, and a bit 4
    // already set would look like a started move. After a false result the motor stands at p, so
    // asking again would give true.
    EXPECT_EQ(Command(SLOT, ">PW" + std::to_string(p) + "<"), 1);
    if (!(Status() & BIT4)) return true;
    EmitAfter(2000);
    return false;
  }

  struct Scan {
    std::vector<std::uint16_t> samples;  // in arrival order
    std::vector<std::size_t> sizes;      // bytes per packet
  };
  // Emits every 80 ms until the scan ends by itself.
  Scan RunScan() {
    Scan scan;
    // The guard keeps a scan that never ends from hanging the test. The longest scans here send
    // 3584 packets of one sample, so 5000 passes leave room; one still running after that fails
    // the status check below.
    for (int guard = 0; guard < 5000 && (Status() & (BIT2 | BIT4)); ++guard) {
      const std::string packet = EmitAfter(80);
      // A pass may send nothing, such as the one that only ends the scan. Such passes are left out
      // so that sizes holds real packets.
      if (packet.empty()) continue;
      scan.sizes.push_back(packet.size());
      const auto s = Samples(packet);
      scan.samples.insert(scan.samples.end(), s.begin(), s.end());
    }
    EXPECT_EQ(Status() & (BIT2 | BIT4), 0);
    return scan;
  }
};

// Every block starts with the number of bytes that follow, and its numbers have the high byte
// first. In i0, 0x10 = 16 covers the wavelengths 0x060E = 1550 and 0x051E = 1310 and twelve zeros.
TEST_F(PmdTest, SetupBlocksInTheInitialState) {
  EXPECT_EQ(Query(">i0<"), B({0x10, 0x06, 0x0E, 0x05, 0x1E}) + Zeros(12));
  EXPECT_EQ(Query(">i1<"), B({0x20, 0, 0, 0x2A, 0xF8, 0, 0, 0x2A, 0xF8}) + Zeros(24));
  // After the length 0x1C = 28 come the center index 0, wavelength 1550, center 11000, limits
  // 10600 and 11400, then 200, range 3, 3584 samples, the DC gain 5 and a final 2.
  EXPECT_EQ(Query(">i4<"), B({0x1C, 0x00, 0x00, 0x06, 0x0E, 0x00, 0x00, 0x2A, 0xF8, 0x00,
                              0x00, 0x29, 0x68, 0x00, 0x00, 0x2C, 0x88, 0x00, 0x00, 0x00,
                              0xC8, 0x00, 0x03, 0x0E, 0x00, 0x00, 0x05, 0x00, 0x02}));
  EXPECT_EQ(Query(">i6<"), B({0x02, 0x61, 0xA8}));
  // A range count of 8 is followed by ten pairs of spans below and above the center, indexed by
  // range number. Range 3 is the pair 400, 400, which gives 11000 - 400 = 10600 and 11000 + 400 =
  // 11400.
  EXPECT_EQ(Query(">i7<"), B({0x2A, 0x00, 0x08,                                //
                              0x00, 0x32, 0x00, 0x32, 0x00, 0x64, 0x00, 0x64,  // 50, 100
                              0x00, 0xC8, 0x00, 0xC8, 0x01, 0x90, 0x01, 0x90,  // 200, 400
                              0x03, 0xE8, 0x03, 0xE8, 0x07, 0xD0, 0x07, 0xD0,  // 1000, 2000
                              0x0F, 0xA0, 0x0F, 0xA0, 0x27, 0x10, 0x27, 0x10,  // 4000, 10000
                              0x0F, 0xA0, 0x1B, 0x58, 0x0F, 0xA0, 0x3E, 0x80}));
  EXPECT_EQ(Status() & (BIT5 | BIT6), 0);
  EXPECT_EQ(sim.IsTruePollingMode(), 1);
}

TEST_F(PmdTest, RepliesOfTheQueriesAndQuietCommands) {
  struct Case {
    const char* frame;
    std::string reply;
  };
  const Case cases[] = {
      {">t<", "OK--------"}, {">v<", "SIMUL2.0"}, {">FR<", "1.5"},    {">PV<", "0"},
      {">CN?<", B({0, 2})},  {">CN<", ""},        {">CD<", B({1})},   {">CS3<", B({0x0E, 0})},
      {">CL<", ""},          {">FW<", ""},        {">G<", ""},        {">R<", ""},
      {">PF<", ""},          {">ET63<", ""},      {">ET64<", B({5})}, {">CU0<", ""},
  };
  // All rows run on one interpreter, so their order counts: ET63 sets a gain and the ET64 after it
  // puts the gain back to 5.
  for (const Case& c : cases) {
    EXPECT_EQ(Query(c.frame), c.reply) << c.frame;
    EXPECT_EQ(Status() & (BIT5 | BIT6), 0) << c.frame;
  }
}

TEST_F(PmdTest, DCGainUpTo63IsKeptAboveIsReset) {
  Query(">ET63<");
  // The gain is the two bytes at offset 25 of the i4 block. 63 is the largest value kept, and it
  // is accepted without a reply; 64 answers with the gain 5 it falls back to.
  EXPECT_EQ(Query(">i4<").substr(25, 2), B({0, 63}));
  EXPECT_EQ(Query(">ET64<"), B({5}));
  EXPECT_EQ(Query(">i4<").substr(25, 2), B({0, 5}));
}

TEST_F(PmdTest, FailedCommandsSetBit5AndSendNothing) {
  // Some of these fail only because of the state: CS8 and CS9 need CU1 first, EF and ! need a
  // running acquisition, and $ does not work in the initial range 3. Others fail on their number,
  // such as CC250011 with the center 25001.
  for (const char* frame :
       {">i2<",  ">i3<",  ">i5<",  ">x<",        ">CA<",       ">CV<",  ">CB<",
        ">PA<",  ">PX<",  ">EZ<",  ">FZ<",       ">~<",        "> <",   ">CS0<",
        ">CS8<", ">CS9<", ">CH2<", ">CC250011<", ">CC110002<", ">ED2<", ">ED-1<",
        ">EF<",  ">!<",   ">$<",   ">C<",        ">P<",        ">E<",   ">F<"}) {
    sim.CleanFifo(SLOT);
    EXPECT_EQ(Command(SLOT, frame), 0) << frame;
    EXPECT_EQ(sim.GetOutputCount(), 0u) << frame;
    // The status has to be read before the next command, which clears bit 5 again.
    EXPECT_EQ(Status() & (BIT5 | BIT6), BIT5) << frame;
    Query(">v<");  // the next command clears bit 5
    EXPECT_EQ(Status() & BIT5, 0) << frame;
  }
  // Failures change nothing.
  EXPECT_EQ(ScanLimits(), std::make_pair(10600u, 11400u));
}

TEST_F(PmdTest, FailureWithNotificationIsReportedByTheSimulator) {
  sim.RegisterApp(SLOT, window.GetHandle());
  // With a status mask the call returns 1 although the command fails, and the failure arrives as a
  // message. Without a mask, as in Command(SLOT, frame), the same failure shows as the result 0.
  EXPECT_EQ(sim.SendModuleCommand(SLOT, ">i2<", 4, 0, 0x20, 0x20), 1);
  MSG m;
  ASSERT_TRUE(window.WaitMessage(m, 5000));
  EXPECT_EQ(m.message, WM_MOD_CMD_ERROR);
  EXPECT_FALSE(window.WaitMessage(m, 50));  // the interpreter posts nothing itself
}

TEST_F(PmdTest, InterpreterWithoutOwnerTakesNothing) {
  CParserPmd orphan(SLOT, nullptr);
  EXPECT_EQ(orphan.ParseCommand(">v<", 0), 0);
  EXPECT_EQ(orphan.IsInterRequested(), 0u);
}

TEST_F(PmdTest, RangesSetTheScanLimitsAroundTheCenter) {
  struct Case {
    int range;
    std::uint32_t start, stop;
  };
  // Each limit is the center 11000 minus or plus the range's span from the i7 block: range 5 has
  // 2000 on both sides, hence 9000 and 13000.
  for (const Case& c :
       {Case{1, 10900, 11100}, Case{2, 10800, 11200}, Case{3, 10600, 11400}, Case{4, 10000, 12000},
        Case{5, 9000, 13000}, Case{6, 7000, 15000}, Case{7, 1000, 21000}}) {
    EXPECT_EQ(Query(">CS" + std::to_string(c.range) + "<"), B({0x0E, 0})) << c.range;
    EXPECT_EQ(ScanLimits(), std::make_pair(c.start, c.stop)) << c.range;
    EXPECT_EQ(Query(">i4<").substr(21, 2), B({0, c.range})) << c.range;
  }
  // The low 16 bits of the number: 65539 selects range 3.
  Query(">CS65539<");
  // 65539 - 65536 = 3. The loop left range 7 selected, with limits 1000 and 21000, so these limits
  // show that the command really took effect.
  EXPECT_EQ(ScanLimits(), std::make_pair(10600u, 11400u));
}

TEST_F(PmdTest, ExtendedRangesChangeRange7TheCentersAndTheRangeCount) {
  EXPECT_EQ(Command(SLOT, ">CS8<"), 0);
  EXPECT_EQ(Query(">CU1<"), "");
  EXPECT_EQ(Query(">i1<"), B({0x20, 0, 0, 0x19, 0x64, 0, 0, 0x19, 0x64}) + Zeros(24));
  struct Case {
    int range;
    std::uint32_t start, stop;
  };
  // CU1 moved the centers to 6500, and these ranges are no longer symmetric. Range 8 has spans of
  // 4000 and 7000: 6500 - 4000 = 2500 and 6500 + 7000 = 13500.
  for (const Case& c : {Case{9, 2500, 22500}, Case{8, 2500, 13500}, Case{7, 2500, 16500}}) {
    EXPECT_EQ(Query(">CS" + std::to_string(c.range) + "<"), B({0x0E, 0})) << c.range;
    EXPECT_EQ(ScanLimits(), std::make_pair(c.start, c.stop)) << c.range;
  }
  const std::string ranges = Query(">i7<");
  ASSERT_EQ(ranges.size(), 43u);
  EXPECT_EQ(ranges.substr(1, 2), B({0, 10}));
  // Entry r starts at 3 + 4 * r, after the length byte and the two-byte count. For range 7 that is
  // offset 31, where 4000 and 10000 replace the former 10000 and 10000.
  EXPECT_EQ(ranges.substr(3 + 7 * 4, 4), B({0x0F, 0xA0, 0x27, 0x10}));  // 4000, 10000
  // Switching back forbids 8 and 9 again but keeps the rest.
  Query(">CU0<");
  EXPECT_EQ(Command(SLOT, ">CS9<"), 0);
  Query(">CS7<");
  EXPECT_EQ(ScanLimits(), std::make_pair(2500u, 16500u));
  // The whole block is compared, so CU0 also leaves the range count at 10 although ranges 8 and 9
  // are refused again.
  EXPECT_EQ(Query(">i7<"), ranges);
}

TEST_F(PmdTest, ScanningCentersAndWavelengths) {
  // Index 1 is not the scan's: its center changes, the scan limits do not.
  EXPECT_EQ(Query(">CC250001<"), "");
  EXPECT_EQ(ScanLimits(), std::make_pair(10600u, 11400u));
  EXPECT_EQ(Command(SLOT, ">CC250011<"), 0);  // 25001 is above the limit
  // Offset 5 holds the center of index 1. It is still 0x61A8 = 25000 from the first command, so
  // the refused 25001 changed nothing.
  EXPECT_EQ(Query(">i1<").substr(5, 4), B({0, 0, 0x61, 0xA8}));

  Query(">CH1<");
  const std::string scan = Query(">i4<");
  EXPECT_EQ(scan.substr(1, 8), B({0, 1, 0x05, 0x1E, 0, 0, 0x61, 0xA8}));  // 1, 1310 nm, 25000
  EXPECT_EQ(ScanLimits(), std::make_pair(24600u, 25400u));

  // The center is the five characters before the index: 11000 for index 1.
  Query(">CC110001<");
  // Index 1 is now the scan's, so a new center moves the limits at once, without another CH or CS
  // command.
  EXPECT_EQ(ScanLimits(), std::make_pair(10600u, 11400u));
  Query(">CC  9001<");  // blanks lead the number: 900 for index 1
  EXPECT_EQ(ScanLimits(), std::make_pair(500u, 1300u));
  Query(">CC00100<");  // 100 and index 0 (the frame holds no index digit)
  EXPECT_EQ(Query(">i1<").substr(1, 4), B({0, 0, 0, 100}));
  // Below the lower span the start wraps round as a 32-bit number.
  Query(">CH0<");
  // Center 100 minus the range 3 span of 400 is -300, which as an unsigned 32-bit number is 2^32 -
  // 300, the same as 0xFFFFFFFF - 299. The stop is 100 + 400 = 500.
  EXPECT_EQ(ScanLimits(), std::make_pair(0xFFFFFFFFu - 299, 500u));
}

TEST_F(PmdTest, OnlyTheFirstWBlocksInput) {
  // The W frame closes the input, so the byte written to offset 4 next is not counted. After 2 has
  // been written to offset 5, a second W leaves the input open and the same byte is counted.
  EXPECT_EQ(Query(">W<"), "");
  sim.WriteIO(SLOT, 4, 'x');
  EXPECT_EQ(sim.GetInputCount(), 0u);
  sim.WriteIO(SLOT, 5, 2);
  Query(">W<");
  sim.WriteIO(SLOT, 4, 'x');
  EXPECT_EQ(sim.GetInputCount(), 1u);
}

TEST_F(PmdTest, OpticACReadingClearsBit2EvenDuringAnAcquisition) {
  for (const char* frame : {">#<", ">@<"}) {
    const std::string r = Query(frame);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], 0);
    EXPECT_LT(static_cast<unsigned char>(r[1]), 100);
  }
  // Bit 2 must be set first, or finding it clear after the reading would prove nothing.
  Query(">ED1<");
  EXPECT_TRUE(Status() & BIT2);
  Query(">#<");
  EXPECT_FALSE(Status() & BIT2);
}

TEST_F(PmdTest, FilteredAcquisitionInRange3) {
  EXPECT_EQ(Query(">*<"), "");
  EXPECT_EQ(Status() & (BIT2 | BIT4), BIT2 | BIT4);
  EXPECT_EQ(EmitAfter(0), "");
  // Nothing is sent before a full 80 ms have passed: 79 ms give nothing, one more gives the first
  // packet.
  EXPECT_EQ(EmitAfter(79), "");
  std::string first = EmitAfter(1);
  EXPECT_EQ(first.size(), 70u);
  EXPECT_EQ(EmitAfter(79), "");

  // The first pass here comes 159 ms after the first packet and still sends a single packet of
  // normal size; a late call does not double it.
  Scan scan = RunScan();
  scan.sizes.insert(scan.sizes.begin(), first.size());
  const auto head = Samples(first);
  scan.samples.insert(scan.samples.begin(), head.begin(), head.end());
  // 35 samples a packet make 102 * 35 = 3570 samples in full packets. The remaining 14 go out in
  // packet 103, hence its 28 bytes.
  ASSERT_EQ(scan.sizes.size(), 103u);
  for (std::size_t i = 0; i + 1 < scan.sizes.size(); ++i) EXPECT_EQ(scan.sizes[i], 70u);
  EXPECT_EQ(scan.sizes.back(), 28u);
  ASSERT_EQ(scan.samples.size(), 3584u);
  // Direction 1 (the motor was at the center): index order.
  const std::vector<std::uint16_t> peak = {3932,  4587,  5898,  7864,  9830,  12452, 15728,
                                           17039, 17694, 18350, 19005, 18350, 17694, 17039,
                                           15728, 12452, 9830,  7864,  5898,  4587,  3932};
  // The 21 samples 1782 to 1802 lie evenly around index 1792, half of 3584, which holds the top
  // value 19005.
  EXPECT_EQ(std::vector<std::uint16_t>(scan.samples.begin() + 1782, scan.samples.begin() + 1803),
            peak);
  EXPECT_EQ(EmitAfter(80), "");  // ended: nothing more
  EXPECT_TRUE(MotorIs(11400));   // the scan stop
}

TEST_F(PmdTest, FilteredScansByRange) {
  struct Case {
    bool extended;
    int range;
    std::size_t packets, perPacket, last;
    bool forward;       // direction 1
    std::uint32_t end;  // the motor after the scan: its far end
    // The index is the center's share of the whole span, rounded down. Extended range 8 runs from
    // 2500 to 13500 around 6500: 4000 / 11000 * 3584 = 1303.3, so 1303. Symmetric ranges give
    // 1792.
    unsigned center;    // of the fixed peak
  };
  const Case cases[] = {
      {false, 1, 26, 143, 9, true, 11100, 1792},
      {false, 5, 512, 7, 7, true, 13000, 1792},
      {false, 6, 1195, 3, 2, true, 15000, 1792},
      {false, 7, 3584, 1, 1, true, 21000, 1792},
      // The centers are now 6500, below the motor: from stop to start.
      {true, 7, 1792, 2, 2, false, 2500, 1024},
      {true, 8, 1792, 2, 2, false, 2500, 1303},
      {true, 9, 3584, 1, 1, false, 2500, 716},
  };
  const std::vector<std::uint16_t> shortPeak = {3932,  4587,  5898,  7864,  9830, 12452,
                                                15728, 17039, 17694, 18350, 19005};
  const std::vector<std::uint16_t> longPeak = {6554, 16384, 26214, 16384, 6554};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "range " << c.range << (c.extended ? " extended" : ""));
    // Each case needs the motor back at 11000, since its position decides the direction. Without
    // this the first scan would leave it at 11100, above the center, and the next would run
    // backwards.
    Fresh();
    if (c.extended) Query(">CU1<");
    Query(">CS" + std::to_string(c.range) + "<");
    EXPECT_EQ(Query(">*<"), "");
    Scan scan = RunScan();
    ASSERT_EQ(scan.sizes.size(), c.packets);
    EXPECT_EQ(scan.sizes.front(), 2 * c.perPacket);
    EXPECT_EQ(scan.sizes.back(), 2 * c.last);
    ASSERT_EQ(scan.samples.size(), 3584u);
    std::vector<std::uint16_t> byIndex = scan.samples;
    // A backward scan sends the highest position first, so reversing it gives samples ordered by
    // position and one peak check serves both directions.
    if (!c.forward) byIndex.assign(scan.samples.rbegin(), scan.samples.rend());
    if (c.range <= 5) {
      for (unsigned k = 0; k <= 10; ++k) {
        // shortPeak holds the rising half including the top, so 10 - k walks down from 19005 at
        // the center to 3932 ten samples away on either side.
        EXPECT_EQ(byIndex[c.center + k], shortPeak[10 - k]) << k;
        EXPECT_EQ(byIndex[c.center - k], shortPeak[10 - k]) << k;
      }
    } else {
      EXPECT_EQ(std::vector<std::uint16_t>(byIndex.begin() + c.center - 2,
                                           byIndex.begin() + c.center + 3),
                longPeak);
    }
    EXPECT_TRUE(MotorIs(c.end));
  }
}

TEST_F(PmdTest, StopPartWayLeavesTheMotorByHowMuchWasSent) {
  // Range 3 from the center: forward from 10600 to 11400, 35 samples a
  // packet; half the scan is 1792 samples.
  struct Case {
    int packets;
    std::uint32_t motor;
  };
  // 51 packets are 1785 samples, just under half, and the motor is left at the start; 52 packets
  // are 1820, just over, and it is left at the stop.
  for (const Case& c :
       {Case{0, 10600}, Case{34, 10600}, Case{51, 10600}, Case{52, 11400}, Case{70, 11400}}) {
    Fresh();
    Query(">*<");
    for (int i = 0; i < c.packets; ++i) ASSERT_EQ(EmitAfter(80).size(), 70u);
    EXPECT_EQ(Query(">!<"), "");
    EXPECT_EQ(Status() & (BIT2 | BIT4), 0);
    EXPECT_EQ(EmitAfter(80), "");
    // A second stop fails because the first has already ended the acquisition.
    EXPECT_EQ(Command(SLOT, ">!<"), 0);
    EXPECT_TRUE(MotorIs(c.motor)) << c.packets;
  }
}

TEST_F(PmdTest, OneActivityAtATime) {
  Query(">*<");
  for (const char* start : {">*<", ">ED1<", ">PZ<", ">EF<"})
    EXPECT_EQ(Command(SLOT, start), 0) << start;
  EXPECT_EQ(Command(SLOT, ">PW5000<"), 1);  // succeeds and does nothing
  Query(">!<");
  // A scan stopped before any packet leaves the motor at its start, 10600. Finding it there and
  // not at 5000 shows that the PW during the scan really did nothing.
  EXPECT_TRUE(MotorIs(10600));

  Query(">PZ<");
  for (const char* start : {">*<", ">ED1<", ">PZ<", ">!<"})
    EXPECT_EQ(Command(SLOT, start), 0) << start;
  EXPECT_EQ(Command(SLOT, ">PW5000<"), 1);
  EmitAfter(10000);
  EXPECT_TRUE(MotorIs(0));

  Query(">ED1<");
  for (const char* start : {">*<", ">ED1<", ">PZ<", ">!<"})
    EXPECT_EQ(Command(SLOT, start), 0) << start;
  // Each acquisition has its own stop command: EF ends the DC stream that ! has just failed to
  // end, and ! ends the filtered scan that EF could not.
  Query(">EF<");
  EXPECT_EQ(Query(">*<"), "");  // idle again
}

TEST_F(PmdTest, MotorResetTakesTenSecondsAndAMoveTwo) {
  EXPECT_EQ(Query(">PZ<"), "");
  EXPECT_EQ(Status() & (BIT2 | BIT4), BIT4);
  EmitAfter(9999);
  EXPECT_TRUE(Status() & BIT4);
  EmitAfter(1);
  EXPECT_FALSE(Status() & BIT4);
  EXPECT_TRUE(MotorIs(0));

  Query(">PW5000<");
  EXPECT_TRUE(Status() & BIT4);
  EmitAfter(1999);
  EXPECT_TRUE(Status() & BIT4);
  EXPECT_EQ(EmitAfter(1), "");  // a move sends nothing
  EXPECT_FALSE(Status() & BIT4);
  EXPECT_TRUE(MotorIs(5000));
  // At most the center: "CP" goes to the scan start, and the next scan
  // starts there going forward.
  EXPECT_EQ(Query(">CD<"), B({1}));
  // At 5000 the motor is below the center 11000, where CD answers 1, so it goes to 10600. From
  // 12000 CD answers 0 and the target is 11400.
  Query(">CP<");
  EXPECT_TRUE(Status() & BIT4);
  EmitAfter(2000);
  EXPECT_TRUE(MotorIs(10600));
  // Above it: to the scan stop.
  Query(">PW12000<");
  EmitAfter(2000);
  EXPECT_EQ(Query(">CD<"), B({0}));
  Query(">CP<");
  EmitAfter(2000);
  EXPECT_TRUE(MotorIs(11400));
}

TEST_F(PmdTest, ActivityEndsAfterTheTickCounterWraps) {
  // Adding 0x100 to 0xFFFFFF00 wraps to exactly 0. As the two seconds then count from tick 0, the
  // move ends 256 + 2000 ms after it was started. The clock is set before PW so that the start
  // tick comes from it.
  auto nearWrap = std::make_shared<CTestClock>(0xFFFFFF00u);
  SetClock(nearWrap);
  Query(">PW5000<");
  nearWrap->Advance(0x100);  // tick 0, below the start tick: the period starts again
  Pmd().IsInterRequested();
  EXPECT_TRUE(Status() & BIT4);
  nearWrap->Advance(1999);
  Pmd().IsInterRequested();
  EXPECT_TRUE(Status() & BIT4);
  nearWrap->Advance(1);
  Pmd().IsInterRequested();
  EXPECT_FALSE(Status() & BIT4);
}

TEST_F(PmdTest, DCAcquisitionStreamsUntilStopped) {
  EXPECT_EQ(Query(">ED1<"), "");
  EXPECT_EQ(Status() & (BIT2 | BIT4), BIT2);
  EXPECT_EQ(EmitAfter(79), "");
  // The first pass adds the one millisecond missing from 80, the others a whole period. Each
  // packet is a single sample of two bytes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(EmitAfter(i ? 80 : 1).size(), 2u);
  EXPECT_EQ(Query(">EF<"), "");
  EXPECT_FALSE(Status() & BIT2);
  EXPECT_EQ(EmitAfter(80), "");
  EXPECT_EQ(Command(SLOT, ">EF<"), 0);
}

TEST_F(PmdTest, DCReadingsStopAtZero) {
  // ET with a gain above 63 draws a new level below 26214; readings lie
  // within 1966 of it, and a level below 1966 shows zeros, never a wrap.
  bool sawZero = false;
  // The loop ends as soon as a zero has been read; 3000 is only a cap for the case that none turns
  // up.
  for (int attempt = 0; attempt < 3000 && !sawZero; ++attempt) {
    Query(">ET64<");
    for (int i = 0; i < 40; ++i) {
      const auto r = Samples(Query(">?<"));
      ASSERT_EQ(r.size(), 1u);
      // The highest level 26213 plus the largest deviation 1965 bounds every reading. A value
      // wrapped below zero would come out near 65535 and fail here.
      EXPECT_LE(r[0], 26213 + 1965);
      if (r[0] == 0) sawZero = true;
    }
  }
  EXPECT_TRUE(sawZero);
}

TEST_F(PmdTest, ACopyKeepsItsOwnBuffers) {
  Query(">CS1<");
  Query(">*<");
  auto original = std::dynamic_pointer_cast<CParserPmd>(sim.CurrentParser());
  ASSERT_TRUE(original);
  // The copy is made in the middle of a scan, so it carries a running acquisition. After the
  // original has stopped, its next pass must still send a whole range 1 packet, 143 samples or 286
  // bytes.
  CParserPmd copy(*original);
  Query(">!<");  // releases the original's buffers
  clock->Advance(80);
  copy.IsInterRequested();
  EXPECT_EQ(TakeOutput(SLOT).size(), 286u);
}

// ---- Raw acquisition and the stored measurement file ----

class PmdRawTest : public PmdTest {
 protected:
  ScopedTempDir dir;
  std::string storedPath;

  // The setting names the folder above BIN; the interpreter adds /BIN/SIMPMD.DAT itself, so the
  // file has to be written to storedPath to be found.
  void SetUp() override {
    PmdTest::SetUp();
    ASSERT_EQ(::mkdir((dir.Path() + "/BIN").c_str(), 0700), 0);
    storedPath = dir.Path() + "/BIN/SIMPMD.DAT";
    SetZrPath(dir.Path());
  }
};

TEST_F(PmdRawTest, RawAcquisitionSendsTheStoredMeasurement) {
  std::vector<std::uint16_t> stored(3584);
  // The largest value is 3583 * 7 + 1 = 25082, which fits in 16 bits, so all samples differ and a
  // lost, repeated or reversed one shows up.
  for (unsigned i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint16_t>(i * 7 + 1);
  WriteFile(storedPath, StoredFile(1, {stored}));

  Query(">CS2<");
  // The file is valid here, so the failure comes from range 2; the same command works once range 1
  // is selected.
  EXPECT_EQ(Command(SLOT, ">$<"), 0);
  Query(">CS1<");
  // The reply is the sample count as four bytes, high byte first: 0x0E00 = 3584.
  EXPECT_EQ(Query(">$<"), B({0, 0, 0x0E, 0}));
  EXPECT_EQ(Status() & (BIT2 | BIT4), BIT2 | BIT4);
  Scan scan = RunScan();
  ASSERT_EQ(scan.sizes.size(), 26u);
  EXPECT_EQ(scan.sizes.front(), 286u);  // 143 samples
  EXPECT_EQ(scan.sizes.back(), 18u);
  EXPECT_EQ(scan.samples, stored);  // forward: the first sample first
  EXPECT_TRUE(MotorIs(11100));

  // From above the center the same file goes out last sample first.
  Query(">PW12000<");
  EmitAfter(2000);
  Query(">$<");
  scan = RunScan();
  EXPECT_EQ(scan.samples, std::vector<std::uint16_t>(stored.rbegin(), stored.rend()));
  EXPECT_TRUE(MotorIs(10900));
}

TEST_F(PmdRawTest, ShortMeasurementsAndMissingSamples) {
  struct Case {
    const char* name;
    std::string file;
    std::string reply;  // empty: the start fails
    std::vector<std::uint16_t> samples;
  };
  std::vector<std::uint16_t> hundred(100, 0);
  for (unsigned i = 0; i < 10; ++i) hundred[i] = static_cast<std::uint16_t>(0x100 + i);
  std::string cut = StoredFile(1, {hundred});
  // Four bytes for M and the count, then ten samples. The count still says 100, so the other 90
  // are sent as zeros, which is what hundred holds from index 10 on.
  cut.resize(4 + 2 * 10);  // only the first 10 samples are there
  const Case cases[] = {
      {"100 samples, 90 missing", cut, B({0, 0, 0, 100}), hundred},
      {"first claims 20000", StoredFile(1, {}).substr(0, 2) + B({0x20, 0x4E}) + Zeros(40), "", {}},
      {"one sample is too few to send", StoredFile(1, {{7}}), "", {}},
      {"no samples", StoredFile(1, {{}}), "", {}},
      {"M of 0", StoredFile(0, {{1, 2, 3, 4}}), "", {}},
      {"M of 10", StoredFile(10, {{1, 2, 3, 4}}), "", {}},
      {"empty file", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    WriteFile(storedPath, c.file);
    Query(">CS1<");
    if (c.reply.empty()) {
      EXPECT_EQ(Command(SLOT, ">$<"), 0);
      EXPECT_EQ(sim.GetOutputCount(), 0u);
      // A failed start leaves bit 5 alone: neither the acquisition bit nor the motor bit may stay
      // set.
      EXPECT_EQ(Status() & (BIT2 | BIT4 | BIT5), BIT5);
      // Nothing of the failed start is left: a filtered scan runs as ever.
      EXPECT_EQ(Query(">*<"), "");
      EXPECT_EQ(RunScan().samples.size(), 3584u);
    } else {
      EXPECT_EQ(Query(">$<"), c.reply);
      EXPECT_EQ(RunScan().samples, c.samples);
    }
  }
}

TEST_F(PmdRawTest, WhereTheStoredFileIsLookedFor) {
  const std::string good = StoredFile(1, {{1, 2, 3, 4}});
  // The two files are told apart by the outcome. This one has four samples and starts a scan; the
  // one in BIN gets a single sample, too few to send, so a failed start means that the current
  // directory was not used.
  WriteFile(dir.Path() + "/SIMPMD.DAT", good);  // the current directory's
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The working directory belongs to the whole process, so it is saved first and put back at the
  // end for the tests that follow.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);

  struct Case {
    const char* name;
    std::string value;
    std::uint32_t type;
    bool currentDir;  // the file of the current directory was read
  };
  // A string of one zero byte. Appended to a path it stores the terminator as part of the value,
  // and alone it is an empty text, unlike the case with no data at all.
  const std::string empty(1, '\0');
  const Case cases[] = {
      {"a number is no path", "\x01\x02\x03\x04", vexa6::platform::REG_DWORD, true},
      {"no data at all", "", vexa6::platform::REG_SZ, true},
      {"an empty text names /BIN/SIMPMD.DAT", empty, vexa6::platform::REG_SZ, false},
      {"a folder without the file", dir.Path() + "/none" + empty, vexa6::platform::REG_SZ, false},
      {"a very long path", std::string(5000, 'p') + empty, vexa6::platform::REG_SZ, false},
      {"a text without its zero byte", dir.Path(), vexa6::platform::REG_SZ, false},
  };
  WriteFile(storedPath, StoredFile(1, {{9}}));  // one sample is too few: the start fails
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetZrPath(c.value.data(), c.value.size(), c.type);
    Fresh();
    Query(">CS1<");
    EXPECT_EQ(Command(SLOT, ">$<"), c.currentDir ? 1 : 0);
    if (c.currentDir) {
      EXPECT_EQ(TakeOutput(SLOT), B({0, 0, 0, 4}));
      EXPECT_EQ(RunScan().samples, std::vector<std::uint16_t>({1, 2, 3, 4}));
    }
  }
  auto key = vexa6::platform::CSettingsKey::Open("SOFTWARE\\TARSEK\\ZR");
  ASSERT_TRUE(key);
  // With the key gone there is no path either, and the file of the current directory is used
  // again, as its count of 4 shows.
  key->DeleteTree();
  Fresh();
  Query(">CS1<");
  EXPECT_EQ(Query(">$<"), B({0, 0, 0, 4}));
  EXPECT_EQ(::chdir(previous), 0);
}

// ---- The loader on its own ----

class StoredMeasureTest : public ::testing::Test {
 protected:
  ScopedTempDir dir;
  std::string Path() const { return dir.Path() + "/SIMPMD.DAT"; }
  bool Load(const std::string& bytes, std::vector<std::uint16_t>* out) {
    WriteFile(Path(), bytes);
    return vexa6::pmd::LoadStoredMeasure(Path(), out);
  }
};

TEST_F(StoredMeasureTest, FilesOfEveryShape) {
  struct Case {
    const char* name;
    std::string file;
    bool loaded;
    std::vector<std::uint16_t> samples;
  };
  std::vector<std::uint16_t> most(10000);
  for (unsigned i = 0; i < most.size(); ++i) most[i] = static_cast<std::uint16_t>(i);
  // The cut keeps M, the first count, two samples and the four unused bytes, 12 bytes in all. The
  // second count is then 0x4E20 = 20000, above the limit of 10000.
  const std::string twoThenHuge =
      StoredFile(2, {{5, 6}}).substr(0, 2 + 2 + 4 + 4) + B({0x20, 0x4E});
  const Case cases[] = {
      {"complete", StoredFile(1, {{1, 2, 3}}), true, {1, 2, 3}},
      {"no trailing bytes", B({1, 0, 3, 0, 1, 0, 2, 0, 3, 0}), true, {1, 2, 3}},
      {"samples cut short", B({1, 0, 5, 0, 1, 0, 2, 0}), true, {1, 2, 0, 0, 0}},
      {"a sample cut in half", B({1, 0, 2, 0, 1, 0, 2}), true, {1, 2}},
      {"the count alone", B({1, 0, 2, 0}), true, {0, 0}},
      {"the count cut", B({1, 0, 2}), false, {}},
      {"M alone", B({1, 0}), false, {}},
      {"one byte", B({1}), false, {}},
      {"empty", "", false, {}},
      {"M of 0", StoredFile(0, {{1}}), false, {}},
      {"M of 10", StoredFile(10, {{1}}), false, {}},
      {"M of 65535", StoredFile(0xFFFF, {{1}}), false, {}},
      {"10000 samples", StoredFile(1, {most}), true, most},
      {"10001 samples", StoredFile(1, {std::vector<std::uint16_t>(10001, 1)}), false, {}},
      {"the second too long keeps the first", twoThenHuge, true, {5, 6}},
      {"the second missing keeps the first", StoredFile(2, {{5, 6}}).substr(0, 8), true, {5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 8; ++i) {  // M = 2 draws either measurement
      // The 42 is a marker: a failed load must leave the vector as it was, and a good one must
      // replace its contents, not append to them.
      std::vector<std::uint16_t> out = {42};
      EXPECT_EQ(Load(c.file, &out), c.loaded);
      EXPECT_EQ(out, c.loaded ? c.samples : std::vector<std::uint16_t>{42});
    }
  }
}

TEST_F(StoredMeasureTest, OneOfTheStoredMeasurementsAtRandom) {
  // Measurement k holds k samples of value k, so the size tells which one was drawn and the values
  // show that the loader found its right place in the file.
  WriteFile(Path(), StoredFile(3, {{1}, {2, 2}, {3, 3, 3}}));
  int seen[4] = {};
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint16_t> out;
    ASSERT_TRUE(vexa6::pmd::LoadStoredMeasure(Path(), &out));
    // This has to be an ASSERT, since the size is used as an index into seen just below.
    ASSERT_TRUE(out.size() >= 1 && out.size() <= 3);
    EXPECT_EQ(out, std::vector<std::uint16_t>(out.size(), static_cast<std::uint16_t>(out.size())));
    ++seen[out.size()];
  }
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
  EXPECT_GT(seen[3], 0);
}

TEST_F(StoredMeasureTest, OnlyRegularFilesAreRead) {
  std::vector<std::uint16_t> out = {42};
  EXPECT_FALSE(vexa6::pmd::LoadStoredMeasure(dir.Path(), &out));
  EXPECT_FALSE(vexa6::pmd::LoadStoredMeasure(dir.Path() + "/missing", &out));
  const std::string fifo = dir.Path() + "/pipe";
  // Opening a FIFO for reading normally waits until a writer opens it, and there is none here, so
  // a loader that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(vexa6::pmd::LoadStoredMeasure(fifo, &out));  // and does not block
  EXPECT_EQ(out, std::vector<std::uint16_t>{42});
}

TEST_F(StoredMeasureTest, AnyBytesAtAll) {
  VexaSRand(7);
  for (int i = 0; i < 400; ++i) {
    std::string bytes(static_cast<std::size_t>(VexaRand() % 64), '\0');
    // Three out of four bytes are below 12, so an M from 1 to 9 and short counts come up often
    // enough to get past the header checks. The rest can be anything.
    for (char& b : bytes) b = static_cast<char>(VexaRand() % 4 == 0 ? VexaRand() : VexaRand() % 12);
    std::vector<std::uint16_t> out;
    if (Load(bytes, &out)) {
      EXPECT_LE(out.size(), 10000u);
    }
  }
}

// ---- Through the polling thread ----

class PmdPollingTest : public PmdTest {
 protected:
  void SetUp() override {
    PmdTest::SetUp();
    sim.RegisterApp(SLOT, window.GetHandle());
    ASSERT_EQ(sim.EnableInterSrv(SLOT, nullptr, 0), 1);
  }
  // Waits for the output FIFO to fill, on a machine of any speed.
  bool WaitOutput() {
    // This waits in real time, up to about five seconds, because the polling thread notices an
    // advanced test clock only on its next pass.
    for (int i = 0; i < 5000; ++i) {
      if (sim.GetOutputCount()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(PmdPollingTest, TruePollingConfirmsTheEndOfAMotorReset) {
  EXPECT_EQ(sim.SendModuleCommand(SLOT, ">PZ<", 4, 0, BIT4, 255), 1);
  MSG m;
  EXPECT_FALSE(window.WaitMessage(m, 50));  // bit 4 still set
  // The ten seconds pass at once on the test clock; the wait after it only gives the polling
  // thread real time to notice.
  clock->Advance(10000);
  ASSERT_TRUE(window.WaitMessage(m, 5000));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
  EXPECT_FALSE(Status() & BIT4);
  EXPECT_FALSE(window.WaitMessage(m, 50));  // once
}

TEST_F(PmdPollingTest, FilteredScanStreamsIntoTheOutputFifo) {
  // Confirmation when bits 2 and 4 have both cleared: the scan's end.
  EXPECT_EQ(sim.SendModuleCommand(SLOT, ">*<", 3, 0, BIT2 | BIT4, 0), 1);
  int packets = 0;
  std::size_t bytes = 0;
  MSG m;
  while (packets < 103) {
    clock->Advance(80);
    ASSERT_TRUE(WaitOutput()) << packets;
    // Each packet is taken before the clock moves on. Otherwise two could gather in the FIFO and
    // be counted as one.
    const std::string p = TakeOutput(SLOT);
    bytes += p.size();
    ++packets;
    EXPECT_FALSE(window.WaitMessage(m, 0)) << packets;  // no WM_MOD_DATA_READY
  }
  EXPECT_EQ(bytes, 7168u);
  // The last packet does not end the scan; a further pass does, which is why no message was
  // expected even after packet 103. The total of 7168 bytes is 3584 samples of two.
  clock->Advance(80);
  ASSERT_TRUE(window.WaitMessage(m, 5000));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
}

TEST_F(PmdPollingTest, StartsAndStopsRaceTheEmission) {
  // Time runs fast on another thread while commands start and stop scans:
  // a stop must never free what the emission copies, and each stop, or
  // the scan's own end, leaves both bits clear.
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock->Advance(40);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 200; ++i) {
    Command(SLOT, i % 2 ? ">CS1<" : ">CS3<");
    Command(SLOT, ">*<");
    // A random pause below two milliseconds makes the stop hit the emission at a different point
    // each time.
    std::this_thread::sleep_for(std::chrono::microseconds(VexaRand() % 2000));
    // The result is not checked, since the scan may already have ended by itself and the stop
    // would then fail.
    Command(SLOT, ">!<");
    EXPECT_EQ(Status() & (BIT2 | BIT4), 0) << i;
    sim.CleanFifo(SLOT);
  }
  // The flag must be set before the join, or the ticker would never leave its loop. The checks
  // above use EXPECT so that a failure still gets here; destroying a thread that was not joined
  // ends the program.
  done = true;
  ticker.join();
}

}  // namespace
