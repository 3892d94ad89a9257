// The hardware implementation against a scripted driver: what each operation
// sends, what it takes from the answer, and what it refuses to send.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;

// Marks a word that must carry the low 32 bits of a caller's buffer address,
// with the full address beside the block.
constexpr std::uint32_t ADDR = 0xADD0ADD0;

using Words = std::array<std::uint32_t, 6>;

// One expected exchange. Words left out of an initializer are zero and are still compared, so {10,
// {26, 0xA5, 0, 7}} also demands that words 4 and 5 go out as 0.
struct Sent {
  std::uint32_t code;
  Words words;
};

// One row of the operation table. The call returns everything to be checked as a single number:
// operations without a result return 0, and rows that check both a status and an output value pack
// them as status * 1000 + value, so 1000 + 0x77 means success with 0x77 read.
struct Case {
  const char* name;
  // Takes the module object by reference because Check builds a new one for each row.
  std::function<long long(CBaseMod&)> call;
  std::vector<Sent> sent;  // empty: nothing may reach the driver
  long long result;
  // Answer of the driver: fills the block (default: success, block as sent).
  CFakeDriver::Handler answer = nullptr;
};

// Refuses the request and leaves the block as it was sent, so a failing row shows what the
// operation makes of a bare failure with no answer in the block.
int Fail(std::uint32_t, DIOC_REGS&, void*, const void*) { return 0; }

// Builds a handler that changes a single word of the block and leaves the others as sent. The
// values are captured by copy because the handler runs long after this call has returned. With ok
// = 0 the exchange fails although the block was filled, which separates operations that look at
// the status from those that read the block regardless.
CFakeDriver::Handler Answer(std::uint32_t word, std::uint32_t value, int ok = 1) {
  return [=](std::uint32_t, DIOC_REGS& r, void*, const void*) {
    r.reg[word] = value;
    return ok;
  };
}

class BaseModTest : public ::testing::Test {
 protected:
  // The order of these three members matters: driver is initialised from fake, so fake has to be
  // declared first, and at the end of a test driver is destroyed before fake and registry are.
  ScopedRegistry registry;
  std::shared_ptr<CFakeDriver> fake = std::make_shared<CFakeDriver>();
  ScopedDriver driver{fake};

  // Runs one row: installs its answer, makes the call on a new module object, then compares the
  // result and the recorded exchanges in order. The new object keeps a slot count learnt in one
  // row from changing the slot checks of the next.
  void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    // Clearing comes before the object is built, so a request sent by the constructor would count
    // as an unexpected exchange.
    fake->ClearExchanges();
    // A row without an answer passes a null handler, which also removes the one the previous row
    // installed.
    fake->SetHandler(c.answer);
    CBaseMod mod;
    EXPECT_EQ(c.call(mod), c.result);
    auto got = fake->Exchanges();
    // Has to stop here on a mismatch, because the loop below indexes c.sent by the size of got.
    // ASSERT leaves only Check, so the remaining rows still run.
    ASSERT_EQ(got.size(), c.sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].code, c.sent[i].code);
      for (int w = 0; w < 6; ++w) {
        // For a marked word the expected number is not known in advance, so it is taken from the
        // pointer recorded with the exchange: word 4 belongs to the buffer the driver fills, the
        // other marked word, 5, to the data it reads. A buffer at 0x7F0012345678 must appear in
        // word 4 as 0x12345678.
        if (c.sent[i].words[w] == ADDR) {
          const std::uint64_t full = w == 4 ? got[i].buffer : got[i].data;
          // Without this check a forgotten pointer would pass, since a zero word equals the low
          // half of a null address.
          EXPECT_NE(full, 0u) << "word " << w;
          EXPECT_EQ(got[i].sent.reg[w], static_cast<std::uint32_t>(full)) << "word " << w;
        } else {
          EXPECT_EQ(got[i].sent.reg[w], c.sent[i].words[w]) << "word " << w;
        }
      }
    }
  }
};

// At namespace scope so that the lambdas in the table can name it without a capture. It has to
// hold the longest transfer the table asks for, the 2048 bytes of ReadExtendedEeprom.
char g_buf[4096];
std::uint32_t g_table[8];

// The rows fix rules that differ between operations. Before a frame is detected slot 26 passes and
// 27 is refused without an exchange, though GetHandleWithModule sends 40 unchecked. A time-out of
// 0 becomes 10000 in SendModuleCommand and EnablePolling but stays 0 in ReadBytesFromModule and
// WaitForAvailable. Answers are cut to the width of the result, so 0xAB1234 gives version 0x1234
// and 0x1234 gives the byte 0x34. Failure values differ too: 0, 0xFF, 0xFFFF, or 1 for
// IsEmptyFifo.
TEST_F(BaseModTest, EachOperationSendsItsRequestAndTakesItsAnswer) {
  // One case a line reads as the table it is.
  // clang-format off
  const Case cases[] = {
      {"GetVersion", [](CBaseMod& m) { return m.GetVersion(); }, {{1, {}}}, 0x1234,
       Answer(0, 0xAB1234)},
      {"GetVersion fails", [](CBaseMod& m) { return m.GetVersion(); }, {{1, {}}}, 0, Fail},
      {"PollProcessState", [](CBaseMod& m) { return m.PollProcessState(); }, {{4, {}}}, 1},
      {"UnMaskModuleInter", [](CBaseMod& m) { return m.UnMaskModuleInter(); }, {{5, {}}}, 1},
      {"MaskModuleInter fails", [](CBaseMod& m) { return m.MaskModuleInter(); }, {{6, {}}}, 0,
       Fail},
      {"WaitForMilli", [](CBaseMod& m) { m.WaitForMilli(250); return 0; }, {{8, {250}}}, 0},
      {"WaitForMicro", [](CBaseMod& m) { m.WaitForMicro(70); return 0; }, {{9, {70}}}, 0},
      {"WriteIO", [](CBaseMod& m) { return m.WriteIO(26, 7, 0xA5); }, {{10, {26, 0xA5, 0, 7}}}, 1},
      {"WriteIO slot 27", [](CBaseMod& m) { return m.WriteIO(27, 7, 1); }, {}, 0},
      {"ReadIO", [](CBaseMod& m) { unsigned char v = 0; m.ReadIO(2, 9, &v); return v; },
       {{11, {2, 0, 0, 9}}}, 0x34, Answer(0, 0x1234)},
      {"ReadIO fails stores 0xFF",
       [](CBaseMod& m) { unsigned char v = 0; return m.ReadIO(2, 9, &v) * 1000 + v; },
       {{11, {2, 0, 0, 9}}}, 0xFF, Fail},
      {"ReadIO slot 27 leaves the value",
       [](CBaseMod& m) { unsigned char v = 7; return m.ReadIO(27, 9, &v) * 1000 + v; }, {}, 7},
      {"SystIO write", [](CBaseMod& m) { return m.SystIO(31, 0x42, 1); }, {{12, {0x42, 1, 0, 31}}},
       0x42},
      {"SystIO failed read gives the value passed", [](CBaseMod& m) { return m.SystIO(5, 9, 0); },
       {{12, {9, 0, 0, 5}}}, 9, Fail},
      {"SystIO register 32", [](CBaseMod& m) { return m.SystIO(32, 9, 1); }, {}, 0},
      {"WriteDirectIO", [](CBaseMod& m) { return m.WriteDirectIO(0x3F8, 0x11); },
       {{14, {0x11, 0, 0, 0x3F8}}}, 1},
      {"ReadDirectIO", [](CBaseMod& m) { unsigned char v = 0; return m.ReadDirectIO(0x60, &v) * 1000 + v; },
       {{15, {0, 0, 0, 0x60}}}, 1000 + 0x77, Answer(0, 0x77)},
      {"ReadDirectIO fails", [](CBaseMod& m) { unsigned char v = 0; return m.ReadDirectIO(0x60, &v) * 1000 + v; },
       {{15, {0, 0, 0, 0x60}}}, 0xFF, Fail},
      {"WriteIOWord", [](CBaseMod& m) { return m.WriteIOWord(1, 4, 0xBEEF); },
       {{27, {1, 0xBEEF, 0, 4}}}, 1},
      {"ReadIOWord", [](CBaseMod& m) { unsigned short v = 0; m.ReadIOWord(1, 4, &v); return v; },
       {{28, {1, 0, 0, 4}}}, 0x5678, Answer(0, 0x12345678)},
      {"ReadIOWord fails", [](CBaseMod& m) { unsigned short v = 0; m.ReadIOWord(1, 4, &v); return v; },
       {{28, {1, 0, 0, 4}}}, 0xFFFF, Fail},
      {"SendModuleCommand time-out 0 sends 10000",
       [](CBaseMod& m) { return m.SendModuleCommand(3, ">v<", 3, 0, 0x04, 0x05); },
       {{18, {3, 0x04, 3, 10000, 0x05, ADDR}}}, 1},
      {"SendModuleCommand keeps a time-out",
       [](CBaseMod& m) { return m.SendModuleCommand(3, ">v<", 3, 77, 0, 0); },
       {{18, {3, 0, 3, 77, 0, ADDR}}}, 1},
      {"SendModuleCommand null", [](CBaseMod& m) { return m.SendModuleCommand(3, nullptr, 3, 0, 0, 0); }, {}, 0},
      {"SendModuleCommand length 0", [](CBaseMod& m) { return m.SendModuleCommand(3, ">v<", 0, 0, 0, 0); }, {}, 0},
      {"ReadBytesFromModule time-out 0 sends 0",
       [](CBaseMod& m) { unsigned n = 20; m.ReadBytesFromModule(3, g_buf, &n, 0); return n; },
       {{19, {3, 0, 20, 0, ADDR, 0}}}, 8, Answer(2, 8)},
      {"ReadBytesFromModule length after a failed exchange",
       [](CBaseMod& m) { unsigned n = 20; return m.ReadBytesFromModule(3, g_buf, &n, 5) * 1000 + n; },
       {{19, {3, 0, 20, 5, ADDR, 0}}}, 4, Answer(2, 4, 0)},
      {"ReadBytesFromModule count above capacity is cut",
       [](CBaseMod& m) { unsigned n = 20; m.ReadBytesFromModule(3, g_buf, &n, 5); return n; },
       {{19, {3, 0, 20, 5, ADDR, 0}}}, 20, Answer(2, 5000)},
      {"ReadBytesFromModule capacity 0",
       [](CBaseMod& m) { unsigned n = 0; return m.ReadBytesFromModule(3, g_buf, &n, 0) * 1000 + n; }, {}, 0},
      {"ReadStringFromModule", [](CBaseMod& m) { unsigned n = 9; m.ReadStringFromModule(4, g_buf, &n, 1); return n; },
       {{20, {4, 0, 9, 1, ADDR, 0}}}, 3, Answer(2, 3)},
      {"WriteBytesToModule", [](CBaseMod& m) { return m.WriteBytesToModule(5, "abc", 3); },
       {{21, {5, 0, 3, 0, 0, ADDR}}}, 1},
      {"WriteBytesToModule length 0", [](CBaseMod& m) { return m.WriteBytesToModule(5, "abc", 0); }, {}, 0},
      {"EnablePolling", [](CBaseMod& m) { return m.EnablePolling(2, 0x80, 0, 0x80); },
       {{22, {2, 0x80, 0, 10000, 0x80, 0}}}, 1},
      {"EnablePolling mask 0", [](CBaseMod& m) { return m.EnablePolling(2, 0, 0, 0x80); }, {}, 0},
      {"WaitEmptyFifoIn", [](CBaseMod& m) { return m.WaitEmptyFifoIn(6); }, {{23, {6}}}, 1},
      {"IsEmptyFifo", [](CBaseMod& m) { return m.IsEmptyFifo(6); }, {{24, {6}}}, 0, Answer(0, 0)},
      {"IsEmptyFifo fails", [](CBaseMod& m) { return m.IsEmptyFifo(6); }, {{24, {6}}}, 1, Fail},
      {"IsEmptyFifo slot 27", [](CBaseMod& m) { return m.IsEmptyFifo(27); }, {}, 1},
      {"CleanFifo", [](CBaseMod& m) { m.CleanFifo(6); return 0; }, {{25, {6}}}, 0},
      {"WaitForAvailable passes its time-out", [](CBaseMod& m) { return m.WaitForAvailable(6, 0); },
       {{26, {6, 0, 0, 0}}}, 1},
      {"XferOTDRTrace",
       [](CBaseMod& m) { return m.XferOTDRTrace(7, reinterpret_cast<unsigned*>(g_buf), 100, 11, 22); },
       {{29, {7, 22, 100, 11, ADDR, 0}}}, 1},
      {"EnableInterSrv", [](CBaseMod& m) { return m.EnableInterSrv(8, g_table, 5); },
       {{30, {8, 0, 5, 0, 0, ADDR}}}, 1},
      {"DisableInterSrv", [](CBaseMod& m) { return m.DisableInterSrv(8); }, {{31, {8}}}, 1},
      {"ReadBC", [](CBaseMod& m) { return m.ReadBC(9, 100, g_buf); }, {{33, {9, 0, 100, 0, ADDR, 0}}},
       0x20, Answer(2, 0x10020)},
      {"ReadBC fails", [](CBaseMod& m) { return m.ReadBC(9, 100, g_buf); },
       {{33, {9, 0, 100, 0, ADDR, 0}}}, 0, Fail},
      {"NbBytesBC", [](CBaseMod& m) { return m.NbBytesBC(9); }, {{34, {9}}}, 0x4321, Answer(0, 0x54321)},
      {"CleanBC", [](CBaseMod& m) { return m.CleanBC(9); }, {{35, {9}}}, 1},
      {"RegisterShell", [](CBaseMod& m) { return m.RegisterShell(0x1234); }, {{36, {0xFFFF, 0x1234}}}, 1},
      {"RegisterShell null is UnRegisterShell", [](CBaseMod& m) { return m.RegisterShell(0); },
       {{36, {0xFFFF, 0}}}, 1},
      {"UnRegisterShell", [](CBaseMod& m) { return m.UnRegisterShell(); }, {{36, {0xFFFF, 0}}}, 1},
      {"RegisterApp", [](CBaseMod& m) { return m.RegisterApp(10, 0x99); }, {{36, {10, 0x99}}}, 1},
      {"UnRegisterApp", [](CBaseMod& m) { return m.UnRegisterApp(10); }, {{36, {10, 0}}}, 1},
      {"UnRegisterApp slot 27", [](CBaseMod& m) { return m.UnRegisterApp(27); }, {}, 0},
      {"GetModuleWithHandle", [](CBaseMod& m) { return m.GetModuleWithHandle(0x99); }, {{37, {0x99}}}, 10,
       Answer(0, 10)},
      {"GetModuleWithHandle fails", [](CBaseMod& m) { return m.GetModuleWithHandle(0x99); },
       {{37, {0x99}}}, 0xFFFF, Fail},
      {"GetHandleWithModule passes slot 40", [](CBaseMod& m) { return m.GetHandleWithModule(40); },
       {{38, {40}}}, 0x77, Answer(0, 0x77)},
      {"GetHandleWithModule fails", [](CBaseMod& m) { return m.GetHandleWithModule(1); }, {{38, {1}}}, 0, Fail},
      {"ReadStandardEeprom", [](CBaseMod& m) { return m.ReadStandardEeprom(1, g_buf, 128); },
       {{39, {1, 0, 0, 0, ADDR, 0}}}, 1, Answer(0, 1)},
      {"ReadStandardEeprom word 0 is 0", [](CBaseMod& m) { return m.ReadStandardEeprom(1, g_buf, 128); },
       {{39, {1, 0, 0, 0, ADDR, 0}}}, 0, Answer(0, 0)},
      {"ReadStandardEeprom length 127", [](CBaseMod& m) { return m.ReadStandardEeprom(1, g_buf, 127); }, {}, 0},
      {"WriteStandardEeprom", [](CBaseMod& m) { return m.WriteStandardEeprom(1, g_buf, 128); },
       {{40, {1, 0, 0, 0, 0, ADDR}}}, 1},
      {"WriteStandardEeprom null", [](CBaseMod& m) { return m.WriteStandardEeprom(1, nullptr, 128); }, {}, 0},
      {"GetStandardEEInfos", [](CBaseMod& m) { return m.GetStandardEEInfos(1, g_buf, 5); },
       {{41, {1, 0, 5, 0, ADDR, 0}}}, 1},
      {"GetModuleID", [](CBaseMod& m) { return m.GetModuleID(2); }, {{42, {2}}}, 0x0141, Answer(1, 0x30141)},
      {"GetModuleID fails", [](CBaseMod& m) { return m.GetModuleID(2); }, {{42, {2}}}, 0, Fail},
      {"GetModuleID slot 27", [](CBaseMod& m) { return m.GetModuleID(27); }, {}, 0},
      {"GetModuleVersion", [](CBaseMod& m) { return m.GetModuleVersion(2); }, {{44, {2}}}, 0x0203,
       Answer(1, 0x0203)},
      {"GetModuleSerialNum", [](CBaseMod& m) { return m.GetModuleSerialNum(2, g_buf, 10); },
       {{43, {2, 0, 10, 0, ADDR, 0}}}, 1},
      {"GetModuleAddInfos", [](CBaseMod& m) { return m.GetModuleAddInfos(2, g_buf, 114); },
       {{45, {2, 0, 114, 0, ADDR, 0}}}, 1},
      {"GetModuleAddInfos null", [](CBaseMod& m) { return m.GetModuleAddInfos(2, nullptr, 114); }, {}, 0},
      {"ReadExtendedEeprom", [](CBaseMod& m) { return m.ReadExtendedEeprom(3, g_buf, 2048); },
       {{46, {3, 0, 0, 0, ADDR, 0}}}, 1, Answer(0, 5)},
      {"ReadExtendedEeprom length 2047", [](CBaseMod& m) { return m.ReadExtendedEeprom(3, g_buf, 2047); }, {}, 0},
      {"WriteExtendedEeprom takes any length", [](CBaseMod& m) { return m.WriteExtendedEeprom(3, g_buf, 7); },
       {{47, {3, 0, 7, 0, 0, ADDR}}}, 1},
      {"IsModuleOn", [](CBaseMod& m) { return m.IsModuleOn(1); }, {{50, {1}}}, 1, Answer(0, 1)},
      {"IsModuleOn fails", [](CBaseMod& m) { return m.IsModuleOn(1); }, {{50, {1}}}, 0, Answer(0, 1, 0)},
      {"IsModuleOn word 0 is 2", [](CBaseMod& m) { return m.IsModuleOn(1); }, {{50, {1}}}, 0, Answer(0, 2)},
      {"IsModuleDetected", [](CBaseMod& m) { return m.IsModuleDetected(26); }, {{51, {26}}}, 1, Answer(0, 1)},
      {"RebootProcessor", [](CBaseMod& m) { return m.RebootProcessor(); }, {{52, {}}}, 1},
      {"GetNbModulesDetected", [](CBaseMod& m) { return m.GetNbModulesDetected(); }, {{53, {}}}, 4, Answer(0, 4)},
      {"GetNbModulesDetected fails", [](CBaseMod& m) { return m.GetNbModulesDetected(); }, {{53, {}}}, 0xFFFF, Fail},
      {"GetInterLoad", [](CBaseMod& m) { return m.GetInterLoad(); }, {}, 0},
      {"IsModule", [](CBaseMod& m) { return m.IsModule(3); }, {}, 0},
      {"SetBIOSPwrMngLevel", [](CBaseMod& m) { return m.SetBIOSPwrMngLevel(3); }, {}, 0},
      {"SoftInt null image", [](CBaseMod& m) { return m.SoftInt(0x10, nullptr); }, {}, 0},
  };
  // clang-format on
  for (const Case& c : cases) Check(c);
}

// DetectHardware takes the frame type from word 1 of the answer and sets the number of slots that
// later calls are checked against. The object must therefore be the same for the detection and for
// the calls that follow it.
TEST_F(BaseModTest, SlotChecksFollowTheFrameSize) {
  // Type 5 frames have three slots: after DetectHardware slot 3 is refused.
  fake->SetHandler(Answer(1, 5));
  CBaseMod mod;
  EXPECT_EQ(mod.DetectHardware(), 5);
  EXPECT_EQ(mod.GetNbModules(), 3u);
  // Back to the default answer, success with the block as sent, so the calls below no longer see a
  // type in word 1.
  fake->SetHandler(nullptr);
  fake->ClearExchanges();
  // Both calls return 0, the first because the slot is refused and the second because word 1 comes
  // back as the 0 that was sent. Only the exchange count below tells the two apart.
  EXPECT_EQ(mod.IsModuleDetected(3), 0);
  EXPECT_EQ(mod.GetModuleID(2), 0);
  ASSERT_EQ(fake->Exchanges().size(), 1u);  // only slot 2 reached the driver

  // Types 3, 5 and 7 give three slots and the other types listed give 27. The result is the type
  // itself, even for types such as 9 and 0 that leave the slot count at 27.
  struct {
    std::uint32_t type;
    int failed;
    unsigned slots;
    int result;
  } const types[] = {{8, 0, 27, 8}, {3, 0, 3, 3},  {7, 0, 3, 7}, {2, 0, 27, 2},
                     {9, 0, 27, 9}, {0, 0, 27, 0}, {5, 1, 3, 5}};
  for (const auto& t : types) {
    // A failed exchange whose block still names a type: the type is taken.
    fake->SetHandler(Answer(1, t.type, t.failed ? 0 : 1));
    // A new object for each type starts from 27 slots, so a count of 27 cannot be hidden by the 3
    // of an earlier row.
    CBaseMod m;
    EXPECT_EQ(m.DetectHardware(), t.result) << t.type;
    EXPECT_EQ(m.GetNbModules(), t.slots) << t.type;
  }
  // Here the failure leaves the block untouched, so there is no type to take: the result is 0 and
  // the count stays at 27. The failed row for type 5 above differs because its block was filled.
  fake->SetHandler(Fail);
  CBaseMod failed;
  EXPECT_EQ(failed.DetectHardware(), 0);
  EXPECT_EQ(failed.GetNbModules(), 27u);
}

// ScanHardware turns a bitmap of detected slots into a list of slot numbers in rising order and
// returns how many there are.
TEST_F(BaseModTest, ScanHardwareListsDetectedSlots) {
  std::uint32_t format = 0, bitmap = 0;
  int scanOk = 1;
  // Captures by reference, so each block below changes the answer by assigning to format, bitmap
  // or scanOk. Request 2 reports type 1; request 3 puts the format in word 0 and the bitmap in
  // word 1.
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
    if (code == 2) r.reg[1] = 1;
    if (code == 3) {
      r.reg[0] = format;
      r.reg[1] = bitmap;
      return scanOk;
    }
    return 1;
  });
  // One entry for each of the 27 possible slots, since a full bitmap lists them all.
  unsigned list[27];
  {
    bitmap = 0x4000009;  // slots 0, 3, 26
    CBaseMod mod;
    // The fill value is not a slot number, so an untouched list[3] shows that nothing is written
    // past the entries counted.
    std::fill(std::begin(list), std::end(list), 99u);
    ASSERT_EQ(mod.ScanHardware(list), 3u);
    EXPECT_EQ(list[0], 0u);
    EXPECT_EQ(list[1], 3u);
    EXPECT_EQ(list[2], 26u);
    EXPECT_EQ(list[3], 99u);
    // A null list is allowed and only the count is returned.
    EXPECT_EQ(mod.ScanHardware(nullptr), 3u);
  }
  {
    format = 2;  // one-slot frame
    // Bits 0 to 3 are set but the frame has a single slot, so bits 1 to 3 are dropped and the
    // count is 1, not 4.
    bitmap = 0x0F;
    CBaseMod mod;
    ASSERT_EQ(mod.ScanHardware(list), 1u);
    EXPECT_EQ(list[0], 0u);
    EXPECT_EQ(mod.GetNbModules(), 1u);
  }
  {
    // format and bitmap still hold the values of the previous block, so the failed answer does
    // name a slot. The result of 0 shows that a failed scan ignores it and leaves the list alone.
    scanOk = 0;
    CBaseMod mod;
    std::fill(std::begin(list), std::end(list), 99u);
    EXPECT_EQ(mod.ScanHardware(list), 0u);
    EXPECT_EQ(list[0], 99u);
  }
}

// ReadRAM puts its terminating zero at the length asked for, not after the bytes received, so a
// caller must provide length + 1 bytes and rely on the returned count for the end of the data.
TEST_F(BaseModTest, ReadRamStoresTheZeroAtTheLengthPassed) {
  fake->SetHandler([](std::uint32_t, DIOC_REGS& r, void* buffer, const void*) {
    std::memcpy(buffer, "ABCD", 4);
    // The count received travels in word 2 and becomes the return value.
    r.reg[2] = 4;
    return 1;
  });
  // Ten bytes asked for plus the zero at index 10.
  char buf[11];
  std::memset(buf, 'x', sizeof buf);
  CBaseMod mod;
  EXPECT_EQ(mod.ReadRAM(0xC0000, buf, 10), 4u);
  EXPECT_EQ(std::string(buf, 4), "ABCD");
  // Four bytes arrived, and the byte right after them is still the fill value: the buffer is not a
  // string of length 4.
  EXPECT_EQ(buf[4], 'x');
  EXPECT_EQ(buf[10], 0);
  auto sent = fake->Exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 13u);
  EXPECT_EQ(sent[0].sent.reg[2], 10u);
  // Word 5 carries the memory address to read here, not the low half of a data pointer, which is
  // why the exchange has no data address.
  EXPECT_EQ(sent[0].sent.reg[5], 0xC0000u);
  EXPECT_EQ(sent[0].buffer, reinterpret_cast<std::uintptr_t>(buf));
  EXPECT_EQ(sent[0].data, 0u);

  fake->SetHandler(Fail);
  // A mark that a zero would overwrite: after a failed exchange the terminator is not written
  // either.
  buf[10] = 'y';
  EXPECT_EQ(mod.ReadRAM(0, buf, 10), 0u);
  EXPECT_EQ(buf[10], 'y');
  EXPECT_EQ(mod.ReadRAM(0, nullptr, 10), 0u);
}

// The same rule as for ReadRAM: a length of 10 writes the zero at index 10, so the buffer must
// hold 11 bytes.
TEST_F(BaseModTest, SerialNumberIsTerminatedAtTheLengthPassed) {
  fake->SetHandler([](std::uint32_t, DIOC_REGS&, void* buffer, const void*) {
    std::memcpy(buffer, "SN12345678", 10);
    return 1;
  });
  // One byte more than the operation may touch, so index 11 can show that the write stops at the
  // terminator.
  char buf[12];
  std::memset(buf, 'x', sizeof buf);
  CBaseMod mod;
  EXPECT_EQ(mod.GetModuleSerialNum(1, buf, 10), 1);
  EXPECT_STREQ(buf, "SN12345678");
  EXPECT_EQ(buf[11], 'x');

  fake->SetHandler(Fail);
  // Refilled because the first call left a zero at index 10, which would hide whether the failed
  // call writes one.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(mod.GetModuleSerialNum(1, buf, 10), 0);
  EXPECT_EQ(buf[10], 'x');
}

// ExecSequence sends the write data with request 17 first and checks the table only after that.
// Request 16, which starts the chosen entry, follows only if the table passes, so a refused table
// still costs one exchange and the write data has already gone out.
TEST_F(BaseModTest, ExecSequenceChecksTheTableAfterTheFirstExchange) {
  char out[16];
  // An array and not a pointer to text, because the literal has a zero byte inside. Only its
  // address is compared.
  const char writeData[] = "\x02\x00>v";
  // Word 0 of a table holds the entry count in its low half and the table length in words in its
  // high half; word n holds the start index of entry n. In the valid row 0x00030001 means one
  // entry and three words, and entry 1 starts at word 2. In the last row five entries are declared
  // but only two words, so entry 4 has no word to read and must be refused before it is looked up.
  struct {
    const char* name;
    std::vector<std::uint32_t> table;
    unsigned short entry;
    bool second;  // request 16 expected
  } const cases[] = {
      {"valid", {0x00030001, 2, 0x000A0004}, 1, true},
      {"entry 0", {0x00030001, 2, 0x000A0004}, 0, false},
      {"entry above count", {0x00030001, 2, 0x000A0004}, 2, false},
      {"no entries", {0x00030000, 2, 0x000A0004}, 1, false},
      {"table length 0", {0x00000001, 2, 0x000A0004}, 1, false},
      {"start index past the table", {0x00030001, 3, 0x000A0004}, 1, false},
      {"no end mark", {0x00030001, 2, 0x00020004}, 1, false},
      {"entry outside the declared table", {0x00020005, 1}, 4, false},
  };
  CBaseMod mod;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->ClearExchanges();
    // A copy gives a pointer to writable words, as c is const. It has to outlive the checks below,
    // which compare its address.
    std::vector<std::uint32_t> table = c.table;
    EXPECT_EQ(mod.ExecSequence(4, out, table.data(), c.entry, writeData), c.second ? 1 : 0);
    auto sent = fake->Exchanges();
    // Two exchanges are read below when the table is valid, so a wrong count must stop the test
    // here.
    ASSERT_EQ(sent.size(), c.second ? 2u : 1u);
    EXPECT_EQ(sent[0].code, 17u);
    EXPECT_EQ(sent[0].sent.reg[0], 4u);
    EXPECT_EQ(sent[0].data, reinterpret_cast<std::uintptr_t>(writeData));
    if (c.second) {
      EXPECT_EQ(sent[1].code, 16u);
      EXPECT_EQ(sent[1].sent.reg[0], 4u);
      EXPECT_EQ(sent[1].sent.reg[1], c.entry);
      EXPECT_EQ(sent[1].buffer, reinterpret_cast<std::uintptr_t>(out));
      EXPECT_EQ(sent[1].data, reinterpret_cast<std::uintptr_t>(table.data()));
    }
  }
  fake->ClearExchanges();
  // A null table is refused at the same point as a bad one, after request 17 has been sent.
  EXPECT_EQ(mod.ExecSequence(4, out, nullptr, 1, writeData), 0);
  EXPECT_EQ(fake->Exchanges().size(), 1u);
  // The slot is checked before anything is sent, so the count stays at the 1 of the call before.
  EXPECT_EQ(mod.ExecSequence(27, out, nullptr, 1, writeData), 0);
  EXPECT_EQ(fake->Exchanges().size(), 1u);
  // A failed first exchange ends the operation.
  fake->SetHandler(Fail);
  std::vector<std::uint32_t> table = cases[0].table;
  EXPECT_EQ(mod.ExecSequence(4, out, table.data(), 1, writeData), 0);
  // The list was not cleared since the null table call: one exchange from there and one from this
  // call. Request 16 would have made it three.
  EXPECT_EQ(fake->Exchanges().size(), 2u);
}

// SoftInt sends words 0 to 3 of the image, puts the interrupt number in word 5, and copies words 0
// to 3 of the answer back.
TEST_F(BaseModTest, SoftIntCopiesFourWordsEachWay) {
  fake->SetHandler([](std::uint32_t, DIOC_REGS& r, void*, const void*) {
    // Changes all six words, so a copy that went too far would show in words 4 and 5 of the image.
    for (int i = 0; i < 6; ++i) r.reg[i] += 100;
    return 1;
  });
  CBaseMod mod;
  DIOC_REGS image;
  for (int i = 0; i < 6; ++i) image.reg[i] = static_cast<std::uint32_t>(i + 1);
  EXPECT_EQ(mod.SoftInt(0x10, &image), 1);
  auto sent = fake->Exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 7u);
  // Word 4 goes out as 0 although the image holds 5 there, and word 5 is the interrupt number
  // although the image holds 6.
  const Words expected{1, 2, 3, 4, 0, 0x10};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[0].sent.reg[i], expected[i]);
  // Words 0 to 3 come back with 100 added; 5 and 6 are the caller's own values, left in place.
  const Words after{101, 102, 103, 104, 5, 6};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.reg[i], after[i]);

  fake->SetHandler(Fail);
  EXPECT_EQ(mod.SoftInt(0x10, &image), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.reg[i], after[i]);
}

// ---- Composed operations ----

TEST_F(BaseModTest, IsUnitSelectsAndReadsBack) {
  // Plays the register: a write through request 12 (word 1 set to 1) stores the value, a read
  // (word 1 set to 0) returns it.
  std::uint32_t selected = 0;
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
    if (code == 12 && r.reg[1] == 1) selected = r.reg[0];
    if (code == 12 && r.reg[1] == 0) r.reg[0] = selected | 0xC0;  // high bits ignored
    return 1;
  });
  CBaseMod mod;
  EXPECT_EQ(mod.IsUnit(2), 1);
  auto sent = fake->Exchanges();
  ASSERT_EQ(sent.size(), 2u);
  // Unit 2 is written as 0x10 to register 29. The read gives 0xD0 and still matches, because the
  // 0xC0 added by the handler is not compared.
  EXPECT_EQ(sent[0].sent.reg[0], 0x10u);
  EXPECT_EQ(sent[0].sent.reg[3], 29u);
  EXPECT_EQ(sent[1].sent.reg[1], 0u);
  fake->ClearExchanges();
  // A unit number that is out of range is refused before the write, so the current selection is
  // not disturbed.
  EXPECT_EQ(mod.IsUnit(5), 0);
  EXPECT_TRUE(fake->Exchanges().empty());

  // A frame that answers another unit.
  fake->SetHandler([](std::uint32_t, DIOC_REGS& r, void*, const void*) {
    r.reg[0] = 0x08;
    return 1;
  });
  EXPECT_EQ(mod.IsUnit(3), 0);
}

TEST_F(BaseModTest, LedsAndReset) {
  // Eight registers of one module. Register 3 starts as 0xEF, every bit but the LED's, so a write
  // that kept the old bits would give 0xFF and not 0x10.
  std::uint8_t reg[8] = {0, 0, 0, 0xEF, 0, 0, 0, 0};
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
    // Word 3 is the register address; the mask keeps the index inside the array whatever address
    // arrives.
    if (code == 11) r.reg[0] = reg[r.reg[3] & 7];
    if (code == 10) reg[r.reg[3] & 7] = static_cast<std::uint8_t>(r.reg[1]);
    return 1;
  });
  CBaseMod mod;
  EXPECT_EQ(mod.SetLEDModule(1, 1), 1);
  EXPECT_EQ(reg[3], 0x10);  // the other bits are cleared
  EXPECT_EQ(mod.SetLEDModule(1, 0), 1);
  EXPECT_EQ(reg[3], 0x00);
  EXPECT_EQ(mod.SetLEDModule(27, 1), 0);

  // Bit 0 is clear and other bits are set, to show that reset reads the register and changes only
  // that bit: 0x42 becomes 0x43 and then 0x42 again. SetLEDModule, in contrast, replaces the whole
  // byte.
  reg[0] = 0x42;
  EXPECT_EQ(mod.StartResetModule(1), 1);
  EXPECT_EQ(reg[0], 0x43);
  EXPECT_EQ(mod.StopResetModule(1), 1);
  EXPECT_EQ(reg[0], 0x42);
  EXPECT_EQ(mod.StartResetModule(27), 0);

  fake->ClearExchanges();
  mod.SetLEDsUnits(1);
  mod.SetLEDsUnits(0);
  auto sent = fake->Exchanges(12);
  ASSERT_EQ(sent.size(), 2u);
  // The sense is inverted: switching the unit LEDs on writes 0 to system register 31, switching
  // them off writes 1.
  EXPECT_EQ(sent[0].sent.reg[0], 0u);
  EXPECT_EQ(sent[1].sent.reg[0], 1u);
  EXPECT_EQ(sent[0].sent.reg[3], 31u);

  // A failed read writes back 0xFF with the bit changed, and still reports 1.
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
    if (code == 10) reg[r.reg[3] & 7] = static_cast<std::uint8_t>(r.reg[1]);
    return code == 11 ? 0 : 1;
  });
  EXPECT_EQ(mod.StopResetModule(1), 1);
  // ReadIO stores 0xFF when it fails; clearing bit 0 of that gives 0xFE.
  EXPECT_EQ(reg[0], 0xFE);
}

// One object serves every row while the reported type changes, so each display operation must ask
// for the type again; a type remembered from an earlier row would pick the wrong interrupt.
TEST_F(BaseModTest, DisplayOperationsFollowTheHardwareType) {
  std::uint32_t type = 0;
  std::uint32_t answerBx = 0;
  std::vector<Words> interrupts;
  fake->SetHandler([&](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
    if (code == 2) r.reg[1] = type;
    if (code == 7) {
      // Recorded before word 1 is overwritten with the answer, otherwise the value sent would be
      // lost.
      interrupts.push_back({r.reg[0], r.reg[1], r.reg[2], r.reg[3], r.reg[4], r.reg[5]});
      r.reg[1] = answerBx;
    }
    return 1;
  });
  CBaseMod mod;
  // The expected words 0 and 1 of each interrupt; an empty list means none may be issued. For type
  // 8 the value goes in word 1, with backlight on as 0 and modes 0 and 1 exchanged. For type 2 the
  // mode is in the low byte of word 0 (0x1200, 0x1201). A mode other than 0 or 1 is sent as 2.
  // Type 0 issues nothing, yet SetDisplayMode still returns 1.
  struct {
    std::uint32_t type;
    std::function<void()> call;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> axbx;
  } const cases[] = {
      {0, [&] { mod.SetLCDBackLight(1); }, {}},
      {8, [&] { mod.SetLCDBackLight(1); }, {{0x5F54, 0}}},
      {8, [&] { mod.SetLCDBackLight(0); }, {{0x5F54, 1}}},
      {1, [&] { mod.SetLCDBackLight(1); }, {{0x1200, 0x94}}},
      {1, [&] { mod.SetLCDBackLight(0); }, {{0x1208, 0x94}}},
      {8, [&] { EXPECT_EQ(mod.SetDisplayMode(0), 1); }, {{0x5F51, 1}}},
      {8, [&] { mod.SetDisplayMode(1); }, {{0x5F51, 0}}},
      {8, [&] { mod.SetDisplayMode(7); }, {{0x5F51, 2}}},
      {2, [&] { mod.SetDisplayMode(0); }, {{0x1200, 0x92}}},
      {2, [&] { mod.SetDisplayMode(1); }, {{0x1201, 0x92}}},
      {2, [&] { mod.SetDisplayMode(9); }, {{0x1202, 0x92}}},
      {0, [&] { EXPECT_EQ(mod.SetDisplayMode(9), 1); }, {}},
  };
  for (const auto& c : cases) {
    type = c.type;
    interrupts.clear();
    c.call();
    // Stops on a mismatch because the loop below indexes both lists.
    ASSERT_EQ(interrupts.size(), c.axbx.size()) << c.type;
    for (size_t i = 0; i < interrupts.size(); ++i) {
      EXPECT_EQ(interrupts[i][0], c.axbx[i].first);
      EXPECT_EQ(interrupts[i][1], c.axbx[i].second);
      EXPECT_EQ(interrupts[i][5], 0x10u);  // video BIOS
    }
  }

  // The identifier comes from word 1 of the answer, without its upper bits: 0x306 on type 8 and
  // 0x10006 on type 1 both give 6. An answer of 0 is reported as 1, and so is type 0. DetectCRT is
  // 0 for identifier 6 and 1 for the others listed.
  struct {
    std::uint32_t type, bx;
    unsigned short id;
    int crt;
  } const monitors[] = {
      {0, 0, 1, 1},       {8, 0, 1, 1}, {8, 0x306, 6, 0}, {8, 3, 3, 1},
      {1, 0x10006, 6, 0}, {1, 0, 0, 1}, {1, 1, 1, 1},     {1, 3, 3, 1},
  };
  for (const auto& m : monitors) {
    type = m.type;
    answerBx = m.bx;
    // A value no row expects, so a call that returns 1 without storing an identifier is noticed.
    unsigned short id = 0xAAAA;
    EXPECT_EQ(mod.GetMonitorID(&id), 1);
    EXPECT_EQ(id, m.id) << m.type << " " << m.bx;
    EXPECT_EQ(mod.DetectCRT(), m.crt) << m.type << " " << m.bx;
  }
}

// ---- Without the driver ----

class NoDriverTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  // Replaces the scripted driver with one that is not there. It is declared before driver, which
  // is initialised from it.
  std::shared_ptr<CFakeDriver> fake = vexa6::test::AbsentDriver();
  ScopedDriver driver{fake};
};

// Simple requests return their failure values. Composed operations do not pass the failure on:
// reset, display mode and monitor queries still return 1, so a caller cannot tell from them that
// the hardware was reached.
TEST_F(NoDriverTest, EveryRequestFailsAndComposedOperationsKeepTheirResults) {
  EXPECT_EQ(IsDriverPresent(), 0);
  CBaseMod mod;
  char buf[256] = {};
  unsigned n = 10;
  EXPECT_EQ(mod.GetVersion(), 0);
  EXPECT_EQ(mod.DetectHardware(), 0);
  EXPECT_EQ(mod.ScanHardware(nullptr), 0u);
  EXPECT_EQ(mod.GetModuleID(0), 0);
  EXPECT_EQ(mod.SendModuleCommand(0, ">v<", 3, 0, 0, 0), 0);
  EXPECT_EQ(mod.ReadBytesFromModule(0, buf, &n, 0), 0);
  EXPECT_EQ(mod.IsEmptyFifo(0), 1);
  EXPECT_EQ(mod.GetNbModulesDetected(), 0xFFFFu);
  EXPECT_EQ(mod.GetModuleWithHandle(5), 0xFFFFu);
  EXPECT_EQ(mod.GetHandleWithModule(5), 0u);
  EXPECT_EQ(mod.StartResetModule(0), 1);
  EXPECT_EQ(mod.StopResetModule(0), 1);
  unsigned short id = 0;
  EXPECT_EQ(mod.GetMonitorID(&id), 1);
  EXPECT_EQ(mod.SetDisplayMode(1), 1);
  EXPECT_EQ(mod.DetectCRT(), 1);
  // A write returns the value passed whether or not the request succeeded.
  EXPECT_EQ(mod.SystIO(3, 0x5A, 1), 0x5A);
  // With nothing to read back the comparison comes out as unit 0, so unit 0 seems present and unit
  // 1 does not.
  EXPECT_EQ(mod.IsUnit(0), 1);
  EXPECT_EQ(mod.IsUnit(1), 0);
  // The calls fail before an exchange is recorded, unlike a driver that answers with a failure.
  EXPECT_TRUE(fake->Exchanges().empty());
}

}  // namespace
