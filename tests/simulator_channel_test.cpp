// The simulated command channel: frames, replies, the status byte, echo mode,
// registers, register sequences and the BC buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;

constexpr unsigned WAVE = 3;    // slot of a wavelength meter (ID 322)
constexpr unsigned NOBODY = 4;  // slot of a module ID without an interpreter

class ChannelTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  CSimulMod sim;
  CMessageWindow window;

  void SetUp() override {
    settings.Add(WAVE, 322);
    settings.Add(NOBODY, 2);
    ASSERT_TRUE(window.IsValid());
  }

  std::string ReadAll(unsigned slot) {
    char buf[70000];
    unsigned n = sizeof buf - 1;
    EXPECT_EQ(sim.ReadBytesFromModule(slot, buf, &n, 0), 1);
    return std::string(buf, n);
  }

  // Messages waiting for the window, without waiting for more.
  std::vector<MSG> Messages(unsigned waitMs = 200) {
    std::vector<MSG> out;
    MSG m;
    while (window.WaitMessage(m, waitMs)) {
      out.push_back(m);
      waitMs = 0;
    }
    return out;
  }
};

TEST_F(ChannelTest, BytesBecomeAFrameAndAReply) {
  const unsigned char before = sim.GetStatus();
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, ">v<", 3), 1);
  EXPECT_EQ(sim.GetOutputCount(), 42u);
  EXPECT_EQ(sim.GetStatus() & 0x01, 0x01);
  EXPECT_EQ((sim.GetStatus() ^ before) & 0x80, 0x80);
  EXPECT_EQ(sim.IsEmptyFifo(WAVE), 0);
  char buf[21];
  unsigned n = 20;
  EXPECT_EQ(sim.ReadBytesFromModule(WAVE, buf, &n, 0), 1);
  EXPECT_EQ(n, 20u);
  EXPECT_EQ(buf[20], 0);
  EXPECT_EQ(std::string(buf, 3), ")ZR");
  EXPECT_EQ(sim.GetStatus() & 0x01, 0x01);  // 22 still wait
  EXPECT_EQ(ReadAll(WAVE).size(), 22u);
  EXPECT_EQ(sim.GetStatus() & 0x01, 0);
  EXPECT_EQ(sim.IsEmptyFifo(WAVE), 1);
  // An empty FIFO reads as nothing, with the 0 byte.
  n = 5;
  buf[0] = 'x';
  EXPECT_EQ(sim.ReadBytesFromModule(WAVE, buf, &n, 0), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], 0);
  n = 0;
  EXPECT_EQ(sim.ReadBytesFromModule(WAVE, buf, &n, 0), 0);
  EXPECT_EQ(sim.ReadBytesFromModule(WAVE, nullptr, &n, 0), 0);
}

TEST_F(ChannelTest, FrameCutting) {
  struct {
    const char* bytes;
    int result;
    unsigned inputLeft;
    unsigned outputBytes;
  } const cases[] = {
      {">A>v<", 1, 2, 42},  // >v< runs, >A stays
      {"xyz<", 0, 0, 0},    // not a frame: refused, consumed
      {">v", 1, 2, 0},      // no "<" yet
      {"<", 0, 0, 0},       // a lone "<" is a frame of one byte, refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    CSimulMod s;
    s.SendModuleCommand(WAVE, ">B<", 3, 0, 0, 0);  // the slot's interpreter exists
    EXPECT_EQ(s.WriteBytesToModule(WAVE, c.bytes, static_cast<unsigned>(std::strlen(c.bytes))),
              c.result);
    EXPECT_EQ(s.GetInputCount(), c.inputLeft);
    EXPECT_EQ(s.GetOutputCount(), c.outputBytes);
  }
  // A refused frame stops the write: the rest stays unwritten.
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, "q<>v<", 5), 0);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, nullptr, 3), 0);
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, ">v<", 0), 0);
}

TEST_F(ChannelTest, OverlongInputNeverPassesItsBuffers) {
  // 200 bytes with no "<" fill the 101-byte FIFO; the rest is dropped.
  std::string junk(200, 'j');
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, junk.data(), static_cast<unsigned>(junk.size())), 1);
  EXPECT_EQ(sim.GetInputCount(), 101u);
  // The next "<" cuts what is held; too long for a command, it is refused
  // and the FIFO is free again.
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, "<", 1), 0);
  EXPECT_EQ(sim.GetInputCount(), 0u);
  // A frame of 66 bytes cannot be a command either.
  std::string longFrame = ">v" + std::string(63, ' ') + "<";
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, longFrame.data(), 66), 0);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  // 64 bytes still are.
  std::string fits = ">v" + std::string(61, ' ') + "<";
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, fits.data(), 64), 1);
  EXPECT_EQ(sim.GetOutputCount(), 42u);
}

TEST_F(ChannelTest, ShortFramesAreReadInsideZeroedRoom) {
  // Exact-size copies: a read past the frame would be seen by the sanitizer.
  for (const char* text : {">", "><", ">?<", ">i<", ">", "<>", "><<"}) {
    const size_t n = std::strlen(text);
    auto exact = std::make_unique<char[]>(n);
    std::memcpy(exact.get(), text, n);
    sim.SendModuleCommand(WAVE, exact.get(), static_cast<unsigned>(n), 0, 0, 0);
  }
  EXPECT_EQ(sim.SendModuleCommand(WAVE, nullptr, 3, 0, 0, 0), 0);
  EXPECT_EQ(sim.SendModuleCommand(WAVE, ">v<", 0, 0, 0, 0), 0);
}

TEST_F(ChannelTest, RefusedFramesAndNotification) {
  sim.RegisterApp(NOBODY, window.GetHandle());
  // No interpreter for module ID 2.
  EXPECT_EQ(sim.SendModuleCommand(NOBODY, ">v<", 3, 0, 0, 0), 0);
  EXPECT_EQ(sim.SendModuleCommand(NOBODY, ">v<", 3, 0, 0x04, 0), 1);
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message, WM_MOD_CMD_ERROR);
  EXPECT_EQ(msgs[0].wParam, 0u);
  EXPECT_EQ(msgs[0].hwnd, window.GetHandle());

  // A handled command notifies with DONE, a rejected letter with ERROR.
  sim.RegisterApp(WAVE, window.GetHandle());
  EXPECT_EQ(sim.SendModuleCommand(WAVE, ">t<", 3, 0, 0x80, 0x80), 1);
  EXPECT_EQ(sim.SendModuleCommand(WAVE, ">A<", 3, 0, 0x80, 0x80), 1);
  EXPECT_EQ(sim.SendModuleCommand(WAVE, "v<", 2, 0, 0x80, 0x80), 1);  // not a frame
  msgs = Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].message, WM_MOD_CMD_DONE);
  EXPECT_EQ(msgs[1].message, WM_MOD_CMD_ERROR);
  EXPECT_EQ(msgs[2].message, WM_MOD_CMD_ERROR);
  EXPECT_EQ(sim.GetOutputCount(), 16u);  // only the self test replied
}

TEST_F(ChannelTest, ACommandForAnotherSlotDiscardsTheReply) {
  settings.Add(5, 321);
  sim.SendModuleCommand(5, ">v<", 3, 0, 0, 0);
  sim.WriteBytesToModule(5, ">A", 2);
  EXPECT_EQ(sim.GetOutputCount(), 42u);
  const unsigned char status = sim.GetStatus();
  sim.SendModuleCommand(WAVE, ">B<", 3, 0, 0, 0);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.GetInputCount(), 0u);
  // The status byte is kept (apart from bit 7 of the new frame).
  EXPECT_EQ(sim.GetStatus(), status ^ 0x80);
}

TEST_F(ChannelTest, ReadStringTakesOneFrame) {
  sim.InsertFifoOut("ab>cd<", 6);
  char buf[16];
  unsigned n = 15;
  EXPECT_EQ(sim.ReadStringFromModule(WAVE, buf, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(sim.GetOutputCount(), 5u);  // the a is gone
  sim.CleanFifo(WAVE);
  sim.InsertFifoOut(">cd<ef", 6);
  n = 15;
  EXPECT_EQ(sim.ReadStringFromModule(WAVE, buf, &n), 1);
  EXPECT_EQ(std::string(buf, n), ">cd<");
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(ReadAll(WAVE), "ef");
  // A frame that runs out reads 0xFF up to the length.
  sim.InsertFifoOut(">c", 2);
  n = 4;
  EXPECT_EQ(sim.ReadStringFromModule(WAVE, buf, &n), 1);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(static_cast<unsigned char>(buf[3]), 0xFF);
  // Through the interface the hardware version runs, which without the
  // driver leaves buffer and length alone.
  CBaseMod& base = sim;
  sim.InsertFifoOut(">x<", 3);
  n = 9;
  buf[0] = 'q';
  EXPECT_EQ(base.ReadStringFromModule(WAVE, buf, &n, 100), 1);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(sim.WaitForAvailable(WAVE), 1);
}

TEST_F(ChannelTest, EchoMode) {
  sim.SetEchoMode(1);
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, "AB", 2), 1);
  const char zero = 0;
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, &zero, 1), 1);
  EXPECT_EQ(ReadAll(WAVE), "AB");
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, "CD", 2), 1);
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.GetInputCount(), 2u);
  // The interpreter's echo command turns it on.
  sim.SendModuleCommand(WAVE, ">e<", 3, 0, 0, 0);
  sim.WriteBytesToModule(WAVE, "xy", 2);
  EXPECT_EQ(ReadAll(WAVE), "xy");
}

TEST_F(ChannelTest, OutputFifoKeepsItsLimitUntilReadEmpty) {
  std::vector<char> big(65530, 'b');
  sim.InsertFifoOut(big.data(), 65530);
  EXPECT_EQ(sim.GetOutputCount(), 65530u);
  char buf[101];
  unsigned n = 100;
  sim.ReadBytesFromModule(WAVE, buf, &n, 0);
  sim.InsertFifoOut("0123456789", 10);  // 65,540 would have been written
  EXPECT_EQ(sim.GetOutputCount(), 65430u);
  sim.InsertFifoOut("012", 3);  // exactly 65,533
  sim.PushFifoOut('x');         // dropped
  EXPECT_EQ(sim.GetOutputCount(), 65433u);
  ReadAll(WAVE);
  sim.InsertFifoOut("0123456789", 10);
  EXPECT_EQ(ReadAll(WAVE), "0123456789");
  // An insert of no bytes still announces a reply.
  sim.ClearStatusBits(0x01);
  sim.InsertFifoOut("", 0);
  EXPECT_EQ(sim.GetStatus() & 0x01, 0x01);
}

TEST_F(ChannelTest, BcBufferIsReadOldestFirstAndNeverOverflows) {
  char buf[64];
  EXPECT_EQ(sim.ReadBC(WAVE, 10, buf), 0);  // no buffer before RegisterApp
  sim.AppendBC("ignored", 7);
  sim.RegisterApp(WAVE, window.GetHandle());
  EXPECT_EQ(sim.NbBytesBC(WAVE), 0);
  sim.AppendBC("0123456789abcdefghijklmno", 25);
  EXPECT_EQ(sim.ReadBC(WAVE, 10, buf), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(sim.ReadBC(WAVE, 15, buf), 15);
  EXPECT_EQ(std::string(buf, 15), "abcdefghijklmno");
  EXPECT_EQ(sim.ReadBC(WAVE, 15, buf), 0);

  std::vector<char> big(65530, 'x');
  sim.AppendBC(big.data(), 65530);
  sim.AppendBC("123456", 6);  // does not fit whole: dropped whole
  EXPECT_EQ(sim.NbBytesBC(WAVE), 65530);
  sim.AppendBC("12345", 5);
  EXPECT_EQ(sim.NbBytesBC(WAVE), 65535);
  EXPECT_EQ(sim.CleanBC(WAVE), 1);
  EXPECT_EQ(sim.NbBytesBC(WAVE), 0);
  // The count takes the low 16 bits.
  sim.AppendBC("abc", 0x10003);
  EXPECT_EQ(sim.NbBytesBC(WAVE), 3);
}

TEST_F(ChannelTest, SimulatedRegisters) {
  struct {
    unsigned short reg;
    unsigned char value;
  } const reads[] = {{0, 0xFF}, {1, 0xFC}, {3, 0x10}, {4, 0xFF}, {5, 0}, {6, 0}, {7, 0}, {200, 0}};
  for (const auto& r : reads) {
    unsigned char v = 0x5A;
    EXPECT_EQ(sim.ReadIO(WAVE, r.reg, &v), 1);
    EXPECT_EQ(v, r.value) << r.reg;
  }
  sim.SetStatusBits(0x24);
  unsigned char v = 0;
  sim.ReadIO(WAVE, 2, &v);
  EXPECT_EQ(v, sim.GetStatus());
  EXPECT_EQ(v & 0x24, 0x24);

  // A frame written byte by byte to register 4, the reply read back there.
  for (char c : std::string(">t<"))
    EXPECT_EQ(sim.WriteIO(WAVE, 4, static_cast<unsigned char>(c)), 1);
  sim.ReadIO(WAVE, 4, &v);
  EXPECT_EQ(v, 0x0F);
  EXPECT_EQ(sim.WriteIO(WAVE, 4, 'x'), 1);
  EXPECT_EQ(sim.WriteIO(WAVE, 4, '<'), 0);  // "x<" is refused

  // Blocked input ignores register 4 until 2 is written to register 5.
  sim.CleanFifo(WAVE);
  sim.SetInputBlocked(1);
  for (char c : std::string(">t<")) sim.WriteIO(WAVE, 4, static_cast<unsigned char>(c));
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.WriteIO(WAVE, 5, 3), 1);
  for (char c : std::string(">t<")) sim.WriteIO(WAVE, 4, static_cast<unsigned char>(c));
  EXPECT_EQ(sim.GetOutputCount(), 0u);
  EXPECT_EQ(sim.WriteIO(WAVE, 5, 2), 1);
  for (char c : std::string(">t<")) sim.WriteIO(WAVE, 4, static_cast<unsigned char>(c));
  EXPECT_EQ(sim.GetOutputCount(), 16u);
  // WriteBytesToModule does not look at the block.
  sim.SetInputBlocked(1);
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, ">t<", 3), 1);
  EXPECT_EQ(sim.GetOutputCount(), 32u);
  EXPECT_EQ(sim.SystIO(3, 1, 1), 0);
}

TEST_F(ChannelTest, RegisterSequences) {
  // Entry 1 writes ">v<" from the write data to register 4, then reads the
  // length-prefixed reply back from register 4 (its first byte, 41, counts
  // the rest). Entry 2 reads one status byte and stores it.
  std::vector<std::uint32_t> table = {
      (6u << 16) | 2,  // six words, two sequences
      3,
      5,
      0x00200004,  // block write to register 4
      0x00480004,  // 8-bit counted read from register 4, end
      0x000A0002,  // stored read of register 2, end
  };
  const char writeData[] = {3, 0, '>', 'v', '<'};
  char out[128] = {};
  EXPECT_EQ(sim.ExecSequence(WAVE, out, table.data(), 1, writeData), 1);
  EXPECT_EQ(std::string(out, 40), "ZR-8840 Wavelength Meter Simulator v.1.0");
  EXPECT_EQ(out[40], 0);
  unsigned char status = 0;
  sim.ReadIO(WAVE, 2, &status);
  EXPECT_EQ(sim.ExecSequence(WAVE, out, table.data(), 2, nullptr), 1);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), status);

  // Refusals touch no register: the reply stays where it is.
  sim.InsertFifoOut("R", 1);
  struct {
    const char* name;
    std::vector<std::uint32_t> table;
    unsigned short entry;
    const char* data;
    char* output;
  } const refused[] = {
      {"entry 0", {0x00030001, 2, 0x000A0004}, 0, nullptr, out},
      {"entry above N", {0x00030001, 2, 0x000A0004}, 2, nullptr, out},
      {"W is 0", {0x00000001, 2, 0x000A0004}, 1, nullptr, out},
      {"no end mark", {0x00030001, 2, 0x00020004}, 1, nullptr, out},
      {"block write without data", {0x00030001, 2, 0x00280004}, 1, nullptr, out},
      {"block write of 0 bytes", {0x00030001, 2, 0x00280004}, 1, "\0\0", out},
      {"read without output", {0x00030001, 2, 0x000A0004}, 1, nullptr, nullptr},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::vector<std::uint32_t> t = r.table;
    EXPECT_EQ(sim.ExecSequence(WAVE, r.output, t.data(), r.entry, r.data), 0);
    EXPECT_EQ(sim.GetOutputCount(), 1u);
  }
  // A word with register 4, store and end reads one byte.
  std::vector<std::uint32_t> one = {0x00030001, 2, 0x000A0004};
  EXPECT_EQ(sim.ExecSequence(WAVE, out, one.data(), 1, nullptr), 1);
  EXPECT_EQ(out[0], 'R');
  EXPECT_EQ(sim.ExecSequence(27, out, one.data(), 1, nullptr), 0);
  EXPECT_EQ(sim.ExecSequence(WAVE, out, nullptr, 1, nullptr), 0);
}

TEST_F(ChannelTest, SequenceTablesOfAnyShapeStayInsideTheTable) {
  // Headers that claim more words than the entries name, start indexes at
  // the edge, skip words: nothing reads past the declared table.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 500; ++round) {
    const unsigned words = 1 + next() % 8;
    auto table = std::make_unique<std::uint32_t[]>(words);
    for (unsigned i = 0; i < words; ++i) table[i] = next();
    table[0] = (words << 16) | (next() % 10);
    if (words > 1) table[1] = next() % words;
    char out[1 << 17];
    const char data[] = {2, 0, '>', '<', 0, 0};
    sim.ExecSequence(WAVE, out, table.get(), static_cast<unsigned short>(next() % 4), data);
  }
}

TEST_F(ChannelTest, EnablePollingWithoutTruePollingAnswersAtOnce) {
  sim.RegisterApp(WAVE, window.GetHandle());
  EXPECT_EQ(sim.EnablePolling(WAVE, 0, 0, 0), 0);
  EXPECT_EQ(sim.EnablePolling(27, 0x04, 0, 0), 0);
  EXPECT_EQ(sim.EnablePolling(WAVE, 0x04, 0, 0x04), 1);
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message, WM_MOD_CMD_DONE);
  EXPECT_EQ(sim.WaitEmptyFifoIn(WAVE), 1);
}

// With the driver present every operation first asks it whether the slot is
// really there; the frame that a write's last byte closes is executed inside
// that write, on its answer, as SendModuleCommand executes it on its own.
TEST(ChannelOnADriverFrame, AWriteThatClosesAFrameAsksForTheSlotOnce) {
  ScopedRegistry registry;
  auto fake = std::make_shared<CFakeDriver>();  // present, nothing detected
  ScopedDriver driver{fake};
  SimulatorSettings settings;
  settings.Add(WAVE, 322);
  CSimulMod sim;
  auto checks = [&](const std::function<void()>& write) {
    sim.CleanFifo(WAVE);
    fake->ClearExchanges();
    write();
    EXPECT_EQ(sim.GetOutputCount(), 42u);
    return fake->Exchanges(51).size();
  };
  // The interpreter itself may ask too: the command alone is the measure.
  const std::size_t command =
      checks([&] { EXPECT_EQ(sim.SendModuleCommand(WAVE, ">v<", 3, 0, 0, 0), 1); });
  const std::size_t written = checks([&] { EXPECT_EQ(sim.WriteBytesToModule(WAVE, ">v<", 3), 1); });
  const std::size_t byRegister = checks([&] {
    for (char c : std::string(">v<"))
      EXPECT_EQ(sim.WriteIO(WAVE, 4, static_cast<unsigned char>(c)), 1);
  });
  EXPECT_EQ(written, command);
  EXPECT_EQ(byRegister, command + 2);  // one for each byte
}

}  // namespace

namespace {

// A simulator that records the frames its SendModuleCommand is given.
class RecordingSim : public CSimulMod {
 public:
  std::vector<std::string> frames;
  int SendModuleCommand(unsigned slot, const char* command, unsigned length,
                        std::uint32_t timeoutMs, unsigned char statusMask,
                        unsigned char expectedStatus) override {
    frames.emplace_back(command, length);
    return CSimulMod::SendModuleCommand(slot, command, length, timeoutMs, statusMask,
                                        expectedStatus);
  }
};

// A derived simulator sees every frame, however it was written, and the frame
// is executed once.
TEST(ChannelDerived, AFrameClosedByAWrittenByteReachesTheVirtualSendModuleCommand) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(WAVE, 322);
  RecordingSim sim;
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, "x>v<", 4), 1);
  for (char c : std::string(">v<"))
    EXPECT_EQ(sim.WriteIO(WAVE, 4, static_cast<unsigned char>(c)), 1);
  EXPECT_EQ(sim.frames, (std::vector<std::string>{">v<", ">v<"}));
  EXPECT_EQ(sim.GetOutputCount(), 84u);  // two replies, one per frame
  // A command sent after the writes is traced and checked as ever.
  EXPECT_EQ(sim.SendModuleCommand(WAVE, ">v<", 3, 0, 0, 0), 1);
  EXPECT_EQ(sim.GetOutputCount(), 126u);
}

}  // namespace
