// The I/O trace: what a traced run leaves in the file, reading it back, a
// trace that is off or cannot be opened, and many threads tracing at once.

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace.h"
#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::ScopedTempDir;
using vexa6::test::SimulatorSettings;

// Cuts at every single space and keeps the empty parts, so a doubled or trailing space gives an
// empty token instead of vanishing. An empty string gives one empty token, which matters to the
// reader of the operation table further down. The helpers below pick fields by index, which works
// because each token keeps its place in the line.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(' ', start);
    // At the last token the search result is npos, and substr takes that as "up to the end".
    out.push_back(s.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Points VEXA_TRACE at a file of a fresh folder (or at the given path) and
// has the library read it again at its next traced call, so that a case
// works also when all cases share one process.
class TraceTest : public ::testing::Test {
 protected:
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from this folder.
  ScopedTempDir dir;
  std::string path = dir.Path() + "/io.trace";

  void SetUp() override { Point(path.c_str()); }
  void TearDown() override { Point(nullptr); }

  // A null pointer removes the variable, any other string replaces its value. The reset has to
  // come after the change, since the next traced call reads the variable again and would otherwise
  // keep the earlier target.
  static void Point(const char* file) {
    if (file) setenv("VEXA_TRACE", file, 1);
    else unsetenv("VEXA_TRACE");
    vexa6::trace::ResetForTesting();
  }

  // Reads the whole file again at each call, while the trace may still be on. A file that does not
  // exist gives an empty list, as the first getline fails.
  std::vector<std::string> Lines() const {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The lines of operation class:name, from the depth field on ("DEPTH O
  // CLASS NAME" dropped with the time and duration): "depth result fields".
  std::vector<std::string> Ops(const std::string& cls, const std::string& name) const {
    // A line holds time, thread, depth, kind, class, name, duration, result and then the fields.
    // Token 6, the duration, differs from run to run and is left out: "1000150 4711 0 O S CleanBC
    // 1 1 3" becomes "0 1 3", that is depth 0, result 1, slot 3. The opening line has only six
    // tokens and falls to the size check. Results keep the order of the file.
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      const auto t = Split(line);
      if (t.size() < 8 || t[3] != "O" || t[4] != cls || t[5] != name) continue;
      std::string rest = t[2];
      for (std::size_t i = 7; i < t.size(); ++i) rest += " " + t[i];
      found.push_back(rest);
    }
    return found;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      const auto t = Split(line);
      // A message line has exactly eight tokens: time, thread, depth, M, window, message, wParam
      // and lParam. Time and thread are dropped, so what remains starts with the depth.
      if (t.size() == 8 && t[3] == "M")
        found.push_back(t[2] + " " + t[4] + " " + t[5] + " " + t[6] + " " + t[7]);
    }
    return found;
  }
};

TEST_F(TraceTest, SimulatorOperationsFramesRepliesAndMessagesAreRecorded) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 321);
  CSimulMod sim;
  CMessageWindow window;
  ASSERT_TRUE(window.IsValid());
  const std::string hwnd = std::to_string(window.GetHandle());

  ASSERT_EQ(sim.RegisterApp(3, window.GetHandle()), 1);
  ASSERT_EQ(sim.SendModuleCommand(3, ">i<", 3, 0, 0, 0), 1);
  char reply[64];
  // Goes in as the room in the buffer and comes back as the count of bytes read. The trace keeps
  // both sides: capacity 63 as a field, and 18 bytes of data.
  unsigned n = 63;
  ASSERT_EQ(sim.ReadBytesFromModule(3, reply, &n, 7), 1);
  ASSERT_EQ(n, 18u);
  unsigned char value = 0;
  ASSERT_EQ(sim.ReadIO(3, 1, &value), 1);
  // The failing call is wanted as well: with no place to store a value, its line must show result
  // 0 and "-" where the value would stand.
  EXPECT_EQ(sim.ReadIO(3, 1, nullptr), 0);
  ASSERT_EQ(sim.EnablePolling(3, 0x80, 0, 0), 1);
  MSG m;
  // Waiting here makes sure the message was posted before the file is read.
  ASSERT_TRUE(window.WaitMessage(m, 10000));

  ASSERT_TRUE(vexa6::trace::IsOn());
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the start, so this is a "begins with" check. The time
  // that follows is left open.
  EXPECT_EQ(lines[0].rfind("#vexa6-trace 1 pid " + std::to_string(getpid()) + " time ", 0), 0u)
      << lines[0];
  // The kernel's thread number, which is what the trace writes. All calls of this case run on the
  // test's own thread, so each line after the opening one has to carry it.
  const std::string tid = std::to_string(syscall(SYS_gettid));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto fields = Split(lines[i]);
    ASSERT_GE(fields.size(), 2u) << lines[i];
    EXPECT_EQ(fields[1], tid) << lines[i];
  }

  EXPECT_EQ(Ops("S", "RegisterApp"), std::vector<std::string>{"0 1 3 " + hwnd});
  // ">i<"
  EXPECT_EQ(Ops("S", "SendModuleCommand"), std::vector<std::string>{"0 1 3 #3E693C 0 0 0"});
  // The identity reply "0400 1100 25 740" between its framing bytes 0x11
  // and 0x00.
  EXPECT_EQ(Ops("S", "ReadBytesFromModule"),
            std::vector<std::string>{"0 1 3 63 7 #11303430302031313030203235203734"
                                     "3000"});
  // Values are written in decimal: register 1 reads 252. The second entry is the call with the
  // null pointer.
  EXPECT_EQ(Ops("S", "ReadIO"), (std::vector<std::string>{"0 1 3 1 252", "0 0 3 1 -"}));
  EXPECT_EQ(Ops("S", "EnablePolling"), std::vector<std::string>{"0 1 3 128 0 0"});
  // The interpreter's window lookup, then EnablePolling's with the message:
  // inside the operations, one level down, and written before them.
  EXPECT_EQ(Ops("S", "GetHandleWithModule"), std::vector<std::string>(2, "1 " + hwnd + " 3"));
  // Message 1378 is WM_MOD_CMD_DONE, here with wParam and lParam 0. Depth 1 shows it was posted
  // inside an operation, not by the test itself.
  EXPECT_EQ(Messages(), std::vector<std::string>{"1 " + hwnd + " 1378 0 0"});
}

TEST_F(TraceTest, HardwareOperationsAndThePassThroughAreBothRecorded) {
  ScopedRegistry registry;
  auto fake = std::make_shared<CFakeDriver>();
  // Stands in for the driver: the request code picks the answer, which goes back through the
  // registers or the buffer. Each value set here turns up again in a trace line below, such as
  // 0x1234 as 4660 and "OK" as #4F4B.
  fake->SetHandler([](std::uint32_t code, DIOC_REGS& r, void* buffer, const void*) {
    if (code == 51) r.reg[0] = r.reg[0] == 5 ? 1 : 0;  // a real module in slot 5 only
    if (code == 42) r.reg[1] = 0x1234;
    if (code == 19) {
      std::memcpy(buffer, "OK", 2);
      r.reg[2] = 2;
    }
    // One bit for each slot, so bits 5 and 7 give two slots, listed in the trace as "@5,7" with
    // result 2.
    if (code == 3) r.reg[1] = (1u << 5) | (1u << 7);
    // Code 21 alone fails, which makes WriteBytesToModule return 0. Its line must still hold the
    // bytes that were to be written.
    return code == 21 ? 0 : 1;  // writes fail
  });
  ScopedDriver driver{fake};
  CBaseMod hw;
  char reply[16];
  unsigned n = 15;
  ASSERT_EQ(hw.ReadBytesFromModule(5, reply, &n, 0), 1);
  EXPECT_EQ(hw.WriteBytesToModule(5, ">v<", 3), 0);
  unsigned slots[27];
  ASSERT_EQ(hw.ScanHardware(slots), 2u);
  EXPECT_EQ(hw.GetModuleID(27), 0);  // a bad slot: traced, nothing sent

  EXPECT_EQ(Ops("B", "ReadBytesFromModule"), std::vector<std::string>{"0 1 5 15 0 #4F4B"});
  EXPECT_EQ(Ops("B", "WriteBytesToModule"), std::vector<std::string>{"0 0 5 #3E763C"});
  EXPECT_EQ(Ops("B", "ScanHardware"), std::vector<std::string>{"0 2 @5,7"});
  // The test never calls DetectHardware itself. Depth 1 shows that one of the operations above
  // did.
  EXPECT_EQ(Ops("B", "DetectHardware"), std::vector<std::string>{"1 0"});

  // The simulator hands a really detected slot to the hardware path: both
  // record the call, the hardware's one level down.
  CSimulMod sim;
  ASSERT_EQ(sim.GetModuleID(5), 0x1234);
  EXPECT_EQ(Ops("S", "GetModuleID"), std::vector<std::string>{"0 4660 5"});
  // The first entry is the direct call with slot 27 from above, at depth 0. The second comes from
  // the simulator's call for slot 5 and so lies at depth 1.
  EXPECT_EQ(Ops("B", "GetModuleID"), (std::vector<std::string>{"0 0 27", "1 4660 5"}));
  EXPECT_EQ(Ops("B", "IsModuleDetected"), std::vector<std::string>{"1 1 5"});
}

// Every operation of the table written as the writer writes it and read
// back: each field under its own name, with its value.
TEST_F(TraceTest, EveryTracedOperationRoundTripsThroughTheReader) {
  using vexa6::trace::Class;
  using vexa6::trace::Field;
  // The expected texts are gathered in the order the operations are written, so the final
  // comparison checks the order of the lines too.
  std::vector<std::string> expected;
  for (const Class cls : {Class::Base, Class::Simulator})
    for (const auto& row : vexa6::trace::TRACED_OPS) {
      // A row counts for a class only if looking up its name for that class leads back to this
      // very row. Without the check, a row would also be expected under a class that does not have
      // it or that uses another row.
      if (vexa6::trace::FindOp(static_cast<char>(cls), row.name) != &row) continue;
      std::vector<std::string> names;
      // A row without fields splits into one empty name, which the check below drops.
      for (const std::string& name : Split(row.fields))
        if (!name.empty()) names.push_back(name);
      // Has to come before the loop, which writes one element of the fixed-size array for each
      // name.
      ASSERT_LE(names.size(), vexa6::trace::MAX_TRACED_FIELDS) << row.name;
      std::uint32_t values[vexa6::trace::MAX_TRACED_FIELDS];
      std::vector<Field> fields;
      std::string args, results;
      for (std::size_t i = 0; i < names.size(); ++i) {
        // Each field gets a number of its own, 100, 101 and so on, so two swapped fields cannot go
        // unnoticed.
        values[i] = static_cast<std::uint32_t>(100 + i);
        // A leading '>' marks a field the operation fills in. It is passed by address and printed
        // after the result, the others inside the brackets. For slot, reg and a filled-in value
        // the text is "(slot 100, reg 101) = 1, value 102".
        const bool out = names[i][0] == '>';
        const std::string name = out ? names[i].substr(1) : names[i];
        fields.push_back(out ? Field(vexa6::trace::TraceOut(&values[i])) : Field(values[i]));
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", values[i]);
        // Windows are shown as eight hex digits, so 100 becomes 0x00000064; other fields stay
        // decimal.
        const std::string shown = name + " " + (name == "window" ? hex : std::to_string(values[i]));
        if (out) results += ", " + shown;
        else args += (args.empty() ? "" : ", ") + shown;
      }
      {
        // The block around op ends its life before the next row begins, while the values and
        // fields it was given still exist.
        vexa6::trace::COp op(row.name);
        ASSERT_TRUE(op.On());
        op.Begin(cls, fields.data(), fields.size());
        op.Result(1);
      }
      expected.push_back(std::string(cls == Class::Base ? "CBaseMod::" : "CSimulMod::") + row.name +
                         "(" + args + ") = " + (row.windowResult ? "0x00000001" : "1") + results);
    }
  // One decoder reads the whole file, because it takes the start time from the opening line and
  // needs it for the lines after.
  CTraceDecoder decoder;
  std::vector<std::string> decoded;
  for (const std::string& line : Lines()) {
    std::string out, error;
    ASSERT_TRUE(decoder.DecodeLine(line, &out, &error)) << line << ": " << error;
    // The opening line must be decoded but is no operation, so it is skipped only after the call.
    if (line[0] == '#') continue;
    // "+0.000012 [4711] " before, "  (3 us)" after.
    const std::size_t from = out.find("] ") + 2, to = out.rfind("  (");
    ASSERT_LT(from, to) << out;
    decoded.push_back(out.substr(from, to - from));
  }
  EXPECT_EQ(decoded, expected);
}

// Lines the trace writes, written out by hand, and what `vexa trace` makes
// of them.
TEST(TraceDecoder, LinesDecodeToNamedOperationsMessagesAndBytes) {
  // The order matters: the first line sets time zero for all the others. Times are in
  // microseconds, so 2500300 against 1000000 reads +1.500300, and 999000 gives a negative time.
  // Window 305419896 is 0x12345678 in decimal.
  const struct {
    const char* line;
    const char* text;
  } CASES[] = {
      {"#vexa6-trace 1 pid 42 time 1000000", "== process 42 opens the trace\n"},
      {"1000150 4711 0 O S SendModuleCommand 35 1 3 #3E763C 0 0 0",
       "+0.000150 [4711] CSimulMod::SendModuleCommand(slot 3, frame \">v<\", timeout 0, mask 0, "
       "expected 0) = 1  (35 us)\n"
       "                     frame hex: 3E 76 3C\n"},
      {"1000200 4711 1 M 305419896 1378 0 0",
       "+0.000200 [4711]   PostMessage(window 0x12345678, WM_MOD_CMD_DONE, wParam 0, lParam 0)\n"},
      {"1000210 4711 0 M 0 1376 26 -1",
       "+0.000210 [4711] PostMessage(window 0x00000000, WM_MOD_DATA_READY, wParam 26, lParam "
       "-1)\n"},
      {"2500300 99 0 O S ReadIO 2 1 3 4 65",
       "+1.500300 [99] CSimulMod::ReadIO(slot 3, reg 4) = 1, value 65  (2 us)\n"},
      {"1000400 4711 0 O B ScanHardware 9 2 @3,5",
       "+0.000400 [4711] CBaseMod::ScanHardware() = 2, slots [3 5]  (9 us)\n"},
      {"1000500 4711 0 O S GetHandleWithModule 1 305419896 3",
       "+0.000500 [4711] CSimulMod::GetHandleWithModule(slot 3) = 0x12345678  (1 us)\n"},
      {"1000600 4711 0 O B CleanFifo 3 - 3",
       "+0.000600 [4711] CBaseMod::CleanFifo(slot 3)  (3 us)\n"},
      // A reply with bytes that are not text, and a failed read.
      {"1000700 4711 0 O S ReadStringFromModule 4 1 3 10 #3E0A225C3C",
       "+0.000700 [4711] CSimulMod::ReadStringFromModule(slot 3, capacity 10) = 1, reply "
       "\">\\x0A\\\"\\\\<\"  (4 us)\n"
       "                     reply hex: 3E 0A 22 5C 3C\n"},
      {"1000800 4711 0 O B ReadBytesFromModule 4 0 3 10 0 -",
       "+0.000800 [4711] CBaseMod::ReadBytesFromModule(slot 3, capacity 10, timeout 0) = 0, reply -"
       "  (4 us)\n"},
      {"1000900 4711 0 O S ReadBC 4 2 3 300 #4142~300",
       "+0.000900 [4711] CSimulMod::ReadBC(slot 3, count 300) = 2, data \"AB\" (300 bytes, the "
       "first 2 "
       "shown)  (4 us)\n"
       "                     data hex: 41 42\n"},
      // An operation this decoder does not know keeps its fields, unnamed.
      {"1001000 4711 0 O S Frobnicate 1 7 8",
       "+0.001000 [4711] CSimulMod::Frobnicate(field 1 8) = 7  (1 us)\n"},
      // A line from before the first opening line (another process's).
      {"999000 5 0 O S CleanBC 1 1 3", "-0.001000 [5] CSimulMod::CleanBC(slot 3) = 1  (1 us)\n"},
  };
  // Shared by all cases, since a decoder that has seen no opening line refuses the rest.
  CTraceDecoder decoder;
  for (const auto& c : CASES) {
    std::string out, error;
    EXPECT_TRUE(decoder.DecodeLine(c.line, &out, &error)) << c.line << ": " << error;
    EXPECT_EQ(out, c.text) << c.line;
  }
}

TEST(TraceDecoder, LinesTheTraceDoesNotWriteAreRefused) {
  {
    // A decoder of its own, which has not yet seen a valid opening line. That is the state both
    // refusals here depend on.
    CTraceDecoder decoder;
    std::string out, error;
    EXPECT_FALSE(decoder.DecodeLine("1000150 4711 0 O S CleanBC 1 1 3", &out, &error));
    EXPECT_NE(error.find("not a trace file"), std::string::npos) << error;
    EXPECT_FALSE(decoder.DecodeLine("#vexa6-trace 2 pid 1 time 5", &out, &error));
    EXPECT_NE(error.find("version 2"), std::string::npos) << error;
    EXPECT_TRUE(out.empty());
  }
  // Most entries are one slip away from a good line: a missing or extra token, a number too long
  // to hold, an odd count of hex digits, lower-case hex, a total of 1 after two shown bytes, or an
  // empty item in a slot list.
  const char* BAD[] = {
      "",
      "#vexa6-trace 1 pid x time 5",
      "hello world",
      "1000 4711 0",
      "1000 4711 0 X",
      "1000 4711 0 M 1 2 3",
      "1000 4711 0 M 1 2 3 x",
      "1000 4711 0 M 99999999999999999999999 2 3 4",
      "1000 4711 0 O S ReadIO 2",
      "1000 4711 0 O Q ReadIO 2 1 3",
      "1000 4711 0 O S Read-IO 2 1 3",
      "1000 4711 0 O S ReadIO x 1 3",
      "1000 4711 0 O S ReadIO 2 1 3  4",
      "1000 4711 0 O S ReadIO 2 1 3 4 ",
      "1000 4711 0 O S SendModuleCommand 2 1 3 #3E7 0 0 0",
      "1000 4711 0 O S SendModuleCommand 2 1 3 #3e76 0 0 0",
      "1000 4711 0 O S SendModuleCommand 2 1 3 #3E76~1 0 0 0",
      "1000 4711 0 O S SendModuleCommand 2 1 3 #3E76~x 0 0 0",
      "1000 4711 0 O B ScanHardware 9 2 @3,,5",
      "1000 4711 0 O B ScanHardware 9 2 3.5",
  };
  CTraceDecoder decoder;
  std::string out, error;
  // A valid opening line comes first, so that each refusal below is due to the line itself and not
  // to the missing start.
  ASSERT_TRUE(decoder.DecodeLine("#vexa6-trace 1 pid 1 time 5", &out, &error));
  for (const char* line : BAD) {
    // DecodeLine adds to the text it is given, so both strings are emptied before each line.
    // Otherwise leftovers would spoil the two checks on out and error.
    out.clear();
    error.clear();
    EXPECT_FALSE(decoder.DecodeLine(line, &out, &error)) << "'" << line << "'";
    EXPECT_TRUE(out.empty()) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

TEST_F(TraceTest, AFrameClosedByAWriteIsTracedOnlyByTheWrite) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 321);
  CSimulMod sim;
  ASSERT_EQ(sim.WriteBytesToModule(3, ">v<", 3), 1);
  // The same frame again, one byte at a time through register 4. The bytes 62, 118 and 60 in the
  // expected lines are '>', 'v' and '<'.
  for (char c : std::string(">v<")) ASSERT_EQ(sim.WriteIO(3, 4, static_cast<unsigned char>(c)), 1);
  // Each ">v<" is answered with 42 bytes, so 84 proves that both frames ran. Without this, the
  // missing SendModuleCommand lines could just mean that nothing was executed.
  ASSERT_EQ(sim.GetOutputCount(), 84u);  // both frames were executed

  EXPECT_EQ(Ops("S", "WriteBytesToModule"), std::vector<std::string>{"0 1 3 #3E763C"});
  EXPECT_EQ(Ops("S", "WriteIO"),
            (std::vector<std::string>{"0 1 3 4 62", "0 1 3 4 118", "0 1 3 4 60"}));
  EXPECT_TRUE(Ops("S", "SendModuleCommand").empty());
}

TEST_F(TraceTest, ARecordedTraceDecodesLineByLine) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 321);
  CSimulMod sim;
  unsigned slots[27];
  // Slot 3 is the only one set up, hence one slot in the scan.
  ASSERT_EQ(sim.ScanHardware(slots), 1u);
  // The closing byte executes the frame inside the write that carried it,
  // which is traced once, by the write.
  ASSERT_EQ(sim.WriteBytesToModule(3, ">i<", 3), 1);
  // A sequence's register reads lie one level below it.
  std::uint32_t table[] = {(3u << 16) | 1u, 2u, 0x000A0001u};
  char byte[1];
  ASSERT_EQ(sim.ExecSequence(3, byte, table, 1, nullptr), 1);
  char text[64];
  unsigned n = 63;
  ASSERT_EQ(sim.ReadStringFromModule(3, text, &n), 1);
  char serial[32];
  ASSERT_EQ(sim.GetModuleSerialNum(3, serial, 31), 1);
  // Posted outside any operation and with a negative lParam, which must come back as -2 and not as
  // a large unsigned number.
  PostMessage(0, WM_MOD_CMD_ERROR, 1, -2);

  CTraceDecoder decoder;
  std::string out, error;
  // The decoded text of all lines piles up in out, and the searches below run over the whole of
  // it.
  for (const std::string& line : Lines())
    ASSERT_TRUE(decoder.DecodeLine(line, &out, &error)) << line << ": " << error;
  EXPECT_NE(out.find("CSimulMod::ScanHardware() = 1, slots [3]"), std::string::npos) << out;
  EXPECT_NE(out.find("CSimulMod::WriteBytesToModule(slot 3, data \">i<\") = 1"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("SendModuleCommand"), std::string::npos) << out;
  // The two leading spaces are part of the check: a line at depth 0 has a single space after the
  // thread number, so only an indented, nested read can match.
  EXPECT_NE(out.find("  CSimulMod::ReadIO(slot 3, reg 1) = 1, value 252"), std::string::npos)
      << out;
  EXPECT_NE(out.find("CSimulMod::GetModuleSerialNum(slot 3, length 31) = 1, serial \"SIM03_0321\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PostMessage(window 0x00000000, WM_MOD_CMD_ERROR, wParam 1, lParam -2)"),
            std::string::npos)
      << out;
}

TEST_F(TraceTest, OffLeavesNoFileAndAnUnopenableFileChangesNothing) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 321);
  // Runs a send and a read and returns the reply, or a text naming the step that failed. The
  // string is built with the count n because the reply ends in a zero byte, which belongs to its
  // 18 bytes.
  auto query = [] {
    CSimulMod sim;
    if (sim.SendModuleCommand(3, ">i<", 3, 0, 0, 0) != 1) return std::string("send failed");
    char reply[64];
    unsigned n = 63;
    if (sim.ReadBytesFromModule(3, reply, &n, 0) != 1) return std::string("read failed");
    return std::string(reply, n);
  };
  Point(nullptr);
  // Taken with the trace off, this reply is the measure for the runs below.
  const std::string expected = query();
  ASSERT_EQ(expected.size(), 18u);
  EXPECT_FALSE(vexa6::trace::IsOn());
  Point("");
  EXPECT_EQ(query(), expected);
  EXPECT_FALSE(vexa6::trace::IsOn());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  // Two ways for opening to fail: a parent folder that does not exist, and a path that is itself a
  // folder.
  const std::string unopenable[] = {dir.Path() + "/missing/io.trace", dir.Path()};
  for (const std::string& file : unopenable) {
    Point(file.c_str());
    // The query comes before IsOn so that a traced call has already read the new setting and tried
    // the file.
    EXPECT_EQ(query(), expected) << file;
    EXPECT_FALSE(vexa6::trace::IsOn()) << file;
  }
  // Also shows that the missing parent folder was not created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST_F(TraceTest, LinesOfManyThreadsNeverMix) {
  ScopedDriver driver{AbsentDriver()};
  constexpr int THREADS = 8;
  constexpr int CALLS = 200;
  // Longer than the trace shows of one field, so every line is long.
  constexpr unsigned LENGTH = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value; by reference, the threads would see the loop's counter change under
    // them.
    threads.emplace_back([t] {
      CSimulMod sim;
      // Each thread writes a letter of its own, 'A' to 'H', so a line tells from its bytes alone
      // which thread wrote it.
      const std::string data(LENGTH, static_cast<char>('A' + t));
      for (int i = 0; i < CALLS; ++i) {
        sim.WriteBytesToModule(1, data.data(), LENGTH);
        // wParam carries the thread's number, which the count below reads back from token 6.
        // Alternating with the writes puts short and long lines side by side in the file.
        PostMessage(0, WM_MOD_DATA_READY, static_cast<WPARAM>(t), i);
      }
    });
  }
  // All threads must have ended before the file is read and the lines are counted.
  for (auto& th : threads) th.join();

  int writes[THREADS] = {};
  int messages[THREADS] = {};
  CTraceDecoder decoder;
  std::string out, error;
  for (const std::string& line : Lines()) {
    ASSERT_TRUE(decoder.DecodeLine(line, &out, &error)) << line << ": " << error;
    const auto f = Split(line);
    if (f[3] == "M") {
      ++messages[std::stoi(f[6])];
      continue;
    }
    if (f[3] != "O" || f[5] != "WriteBytesToModule") continue;
    ASSERT_EQ(f.size(), 10u) << line;
    const std::string bytes = f[9];
    ASSERT_GE(bytes.size(), 3u);
    // The letters 0x41 to 0x48 have only decimal digits in hex, so subtracting '0' is enough:
    // "#43" gives 4 * 16 + 3 - 65 = 2. With more than nine threads this would no longer hold.
    const int t = (bytes[1] - '0') * 16 + (bytes[2] - '0') - 'A';  // 41 to 48
    ASSERT_GE(t, 0);
    ASSERT_LT(t, THREADS);
    std::string hex = "#";
    // The trace shows the first 256 of the 300 bytes and then the full length. As all of them must
    // repeat the first pair, a single byte from another thread breaks the match.
    for (int i = 0; i < 256; ++i) hex += bytes.substr(1, 2);
    EXPECT_EQ(bytes, hex + "~300");
    ++writes[t];
  }
  for (int t = 0; t < THREADS; ++t) {
    // Exact counts, so a lost or doubled line fails as well as a mixed one.
    EXPECT_EQ(writes[t], CALLS) << t;
    EXPECT_EQ(messages[t], CALLS) << t;
  }
}

}  // namespace
