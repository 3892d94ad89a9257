// The simulator's inventory, identity and window registration, read from the
// settings key at every call.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;

// With the driver absent, what the tests read comes from the settings key or the simulator itself.
// The settings are written through one object and read through another, sim, with no call between
// them to announce a change.
class InventoryTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  CSimulMod sim;
};

TEST_F(InventoryTest, BitmapGivesDetectedSlotsAndUnits) {
  // 0x9 is binary 1001: bits 0 and 3, hence slots 0 and 3, listed in ascending order.
  settings.SetLong("MODULES", 0x9);
  unsigned list[27];
  ASSERT_EQ(sim.ScanHardware(list), 2u);
  EXPECT_EQ(list[0], 0u);
  EXPECT_EQ(list[1], 3u);
  // A null list is allowed and gives the count alone.
  EXPECT_EQ(sim.ScanHardware(nullptr), 2u);
  EXPECT_EQ(sim.IsModuleDetected(3), 1);
  EXPECT_EQ(sim.IsModuleDetected(1), 0);
  EXPECT_EQ(sim.IsModuleDetected(35), 1);  // bit 35 mod 32
  // Unit numbers are not slot numbers: slot 0 accounts for unit 0 and slot 3 for unit 1, while
  // further down slot 15 gives unit 3 and slot 26 unit 4.
  EXPECT_EQ(sim.IsUnit(0), 1);
  EXPECT_EQ(sim.IsUnit(1), 1);
  EXPECT_EQ(sim.IsUnit(2), 0);
  EXPECT_EQ(sim.IsUnit(5), 0);
  // IsModule does not follow the bitmap: it gives 0 for a slot that IsModuleDetected has just
  // reported.
  EXPECT_EQ(sim.IsModule(3), 0);
  // Never cached: the same object sees the key change.
  settings.SetLong("MODULES", 0x4000000 | 0x8000);
  ASSERT_EQ(sim.ScanHardware(list), 2u);
  EXPECT_EQ(list[0], 15u);
  EXPECT_EQ(list[1], 26u);
  EXPECT_EQ(sim.IsUnit(3), 1);
  EXPECT_EQ(sim.IsUnit(4), 1);
  EXPECT_EQ(sim.IsUnit(0), 0);
  // Bits above 26 are not listed.
  settings.SetLong("MODULES", static_cast<std::int32_t>(0xF8000000u));
  // 0xF8000000 sets bits 27 to 31 only, so the count is 0 although the bitmap is not.
  EXPECT_EQ(sim.ScanHardware(list), 0u);
}

TEST_F(InventoryTest, IdentityOfASimulatedSlot) {
  EXPECT_EQ(sim.GetVersion(), 0x0200);
  EXPECT_EQ(sim.GetModuleVersion(4), 0x0100);
  EXPECT_EQ(sim.DetectHardware(), 0);
  EXPECT_EQ(sim.GetNbModules(), 27u);
  EXPECT_EQ(sim.TurnModuleOn(4, 1), 1);
  EXPECT_EQ(sim.TurnModuleOff(4), 1);
  char eeprom[128];
  EXPECT_EQ(sim.WriteStandardEeprom(4, eeprom, 128), 1);
  EXPECT_EQ(sim.ReadExtendedEeprom(4, eeprom, 2048), 1);

  // A first read creates the value with 0.
  EXPECT_EQ(sim.GetModuleID(5), 0);
  // The second argument is what an absent value would give. Getting 0 and not 77 shows that the
  // read above stored the value.
  EXPECT_EQ(settings.GetLong("ID005", 77), 0);

  settings.Add(3, 321);
  EXPECT_EQ(sim.GetModuleID(3), 321);
  char serial[11];
  EXPECT_EQ(sim.GetModuleSerialNum(3, serial, 10), 1);
  // The serial number is SIM, the slot in two digits, an underscore and the ID padded to at least
  // four digits: ten characters here.
  EXPECT_STREQ(serial, "SIM03_0321");
  // The length passed excludes the terminator: 10 is enough with an 11-byte buffer, while 9 is
  // refused outright.
  EXPECT_EQ(sim.GetModuleSerialNum(3, serial, 9), 0);
  EXPECT_EQ(sim.GetModuleSerialNum(3, nullptr, 10), 0);

  settings.Add(3, 70000);
  // The ID is returned in 16 bits: 70000 - 65536 = 4464. The serial number below is made from the
  // full value and so grows to 11 characters.
  EXPECT_EQ(sim.GetModuleID(3), 4464);
  char wide[21];
  EXPECT_EQ(sim.GetModuleSerialNum(3, wide, 20), 1);
  EXPECT_STREQ(wide, "SIM03_70000");
  // Ten characters of room: cut, terminated inside the caller's 11 bytes.
  auto exact = std::make_unique<char[]>(11);
  EXPECT_EQ(sim.GetModuleSerialNum(3, exact.get(), 10), 1);
  EXPECT_STREQ(exact.get(), "SIM03_7000");
}

// A # takes the next two characters as one hexadecimal byte; other characters stand for
// themselves. A # with fewer than two characters after it makes the whole text invalid. A
// character that is no hex digit does not: conversion stops there, so #G1 gives 0 and #1G gives 1.
TEST_F(InventoryTest, AdditionalInformationDecoding) {
  settings.Add(3, 321);
  struct {
    const char* text;
    int result;
    std::vector<unsigned char> bytes;
  } const cases[] = {
      {"OK#00#FF", 1, {0x4F, 0x4B, 0x00, 0xFF}},
      {"AB#41", 1, {'A', 'B', 'A'}},
      {"AB#41#4", 0, {}},
      {"#", 0, {}},
      {"x#1", 0, {}},
      {"#G1", 1, {0x00}},
      {"#1G", 1, {0x01}},
      {"#ff#Ab", 1, {0xFF, 0xAB}},
      {"", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    settings.SetAddInfo(321, c.text);
    // The filler 0x55 occurs in none of the expected results, so a byte that still holds it was
    // not written.
    std::vector<char> buf(114, '\x55');
    ASSERT_EQ(sim.GetModuleAddInfos(3, buf.data(), 114), c.result);
    for (size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(static_cast<unsigned char>(buf[i]), c.bytes[i]) << i;
    // Nothing past the decoded bytes is written, and nothing for invalid text.
    for (size_t i = c.bytes.size(); i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x55') << i;
  }
  settings.SetAddInfo(321, "");
  char small[113];
  // 114 bytes are required whatever the length of the text: even the empty text is refused with
  // 113.
  EXPECT_EQ(sim.GetModuleAddInfos(3, small, 113), 0);
  EXPECT_EQ(sim.GetModuleAddInfos(3, nullptr, 114), 0);

  // The module ID picks the text: ID 70000 reads AI1170.
  settings.Add(4, 70000);
  // 70000 is 0x11170, and its low 16 bits, 0x1170, choose the text.
  settings.SetAddInfo(0x1170, "seventy");
  char buf[114] = {};
  ASSERT_EQ(sim.GetModuleAddInfos(4, buf, 114), 1);
  // Compared by length, because no terminator is written after the decoded bytes.
  EXPECT_EQ(std::string(buf, 7), "seventy");

  // A text longer than the buffer is cut at its end.
  settings.SetAddInfo(321, std::string(300, 'z'));
  auto exact = std::make_unique<char[]>(114);
  EXPECT_EQ(sim.GetModuleAddInfos(3, exact.get(), 114), 1);
  // The last byte belongs to the text too: a cut text is not terminated.
  EXPECT_EQ(exact[113], 'z');
}

// The image is 128 bytes: ID and version (4), serial number (10) and decoded information (114).
TEST_F(InventoryTest, StandardEepromImage) {
  settings.Add(3, 321);
  settings.SetAddInfo(321, "OK#00#FF");
  auto image = std::make_unique<char[]>(128);
  // Filled with a nonzero pattern, so that the zeros expected from byte 18 on must have been
  // written by the call.
  std::memset(image.get(), 0x55, 128);
  ASSERT_EQ(sim.GetStandardEEInfos(3, image.get(), 128), 1);
  // Two 16-bit values, low byte first: the ID 321 (0x0141) and the version 0x0100.
  const unsigned char head[] = {0x41, 0x01, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(image.get(), head, 4), 0);
  EXPECT_EQ(std::string(image.get() + 4, 10), "SIM03_0321");
  const unsigned char info[] = {0x4F, 0x4B, 0x00, 0xFF};
  EXPECT_EQ(std::memcmp(image.get() + 14, info, 4), 0);
  for (int i = 18; i < 128; ++i) EXPECT_EQ(image[i], 0) << i;

  // Invalid information still gives an image, its bytes zero.
  settings.SetAddInfo(321, "bad#");
  ASSERT_EQ(sim.ReadStandardEeprom(3, image.get(), 128), 1);
  // Bytes 14 to 17 still held the information of the first image, so this also shows that they are
  // cleared.
  for (int i = 14; i < 128; ++i) EXPECT_EQ(image[i], 0) << i;
  // A long text fills exactly bytes 14 to 127.
  settings.SetAddInfo(321, std::string(200, 'q'));
  ASSERT_EQ(sim.GetStandardEEInfos(3, image.get(), 128), 1);
  EXPECT_EQ(image[127], 'q');
  EXPECT_EQ(sim.GetStandardEEInfos(3, image.get(), 127), 0);
  EXPECT_EQ(sim.GetStandardEEInfos(3, nullptr, 128), 0);
}

TEST_F(InventoryTest, WindowRegistrationLivesInTheKey) {
  settings.Add(5, 321);
  EXPECT_EQ(sim.RegisterShell(0x1111), 1);
  // Index 27, just past the last slot, stands for the shell's window.
  EXPECT_EQ(sim.GetHandleWithModule(27), 0x1111u);
  EXPECT_EQ(sim.GetHandleWithModule(28), 0u);
  EXPECT_EQ(sim.RegisterApp(5, 0x2222), 1);
  // The value name carries the slot in three digits.
  EXPECT_EQ(settings.GetLong("HAPPL005", 0), 0x2222);
  EXPECT_EQ(sim.GetHandleWithModule(5), 0x2222u);
  // Another object, or another process, finds it in the key.
  CSimulMod other;
  EXPECT_EQ(other.GetModuleWithHandle(0x2222), 5u);
  EXPECT_EQ(other.GetModuleWithHandle(0x3333), 0xFFFFu);
  // The shell's window is not searched.
  EXPECT_EQ(other.GetModuleWithHandle(0x1111), 0xFFFFu);
  // The null window matches the first slot without a registration.
  EXPECT_EQ(other.GetModuleWithHandle(0), 0u);
  EXPECT_EQ(sim.GetRegisteredModuleID(), 321u);

  // AppendBC takes no slot. The bytes are counted under slot 5, the one this object registered.
  sim.AppendBC("abc", 3);
  EXPECT_EQ(sim.UnRegisterApp(5), 1);
  // The value is set to 0 and not deleted: an absent one would give the 1 passed here.
  EXPECT_EQ(settings.GetLong("HAPPL005", 1), 0);
  EXPECT_EQ(sim.GetRegisteredModuleID(), 0u);
  EXPECT_EQ(sim.NbBytesBC(5), 3);  // the BC buffer stays
  EXPECT_EQ(sim.UnRegisterShell(), 1);
  EXPECT_EQ(sim.GetHandleWithModule(27), 0u);
}

TEST_F(InventoryTest, CopiesOwnTheirBuffers) {
  settings.Add(3, 321);
  sim.RegisterApp(3, 1);
  sim.AppendBC("xyz", 3);
  sim.InsertFifoOut("reply", 5);
  auto copy = std::make_unique<CSimulMod>(sim);
  EXPECT_EQ(copy->NbBytesBC(3), 3);
  EXPECT_EQ(copy->GetOutputCount(), 5u);
  // Emptying the copy's BC buffer must not touch the original's, which still holds three bytes on
  // the next line.
  copy->CleanBC(3);
  EXPECT_EQ(sim.NbBytesBC(3), 3);
  CSimulMod assigned;
  assigned = *copy;
  // Destroyed before assigned is examined: if the assignment had shared the buffers, the reads
  // below would reach freed memory.
  copy.reset();
  EXPECT_EQ(assigned.GetOutputCount(), 5u);
  EXPECT_EQ(assigned.NbBytesBC(3), 0);
}

TEST(Exports, AnswerWithoutTheDriver) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(0, 1);
  // The low 16 bits are 0x0141, which is what vexa_GetModuleID returns below.
  settings.Add(3, 0x10141);
  EXPECT_EQ(vexa_IsWin95DriverPresent(), 0);
  EXPECT_EQ(vexa_IsWinNTDriverPresent(), 0);
  // Adding slots 0 and 3 to the settings has set bits 0 and 3 of the bitmap.
  EXPECT_EQ(vexa_GetModulesBitmap(), 0x9u);
  for (unsigned slot = 0; slot < 27; ++slot)
    EXPECT_EQ(vexa_GetDriverType(slot), slot == 0 || slot == 3 ? 3 : 0) << slot;
  // Like IsModuleDetected, the slot number wraps at 32 and is not refused.
  EXPECT_EQ(vexa_GetDriverType(32), 3);  // bit 0
  EXPECT_EQ(vexa_GetDriverType(33), 0);  // bit 1
  EXPECT_EQ(vexa_GetDriverType(35), 3);
  EXPECT_EQ(vexa_DetectHardware(), 0);
  EXPECT_EQ(vexa_GetModuleID(3), 0x0141);
  EXPECT_EQ(vexa_GetModuleVersion(3), 0x0100);
  char serial[32];
  EXPECT_EQ(vexa_GetModuleSerialNum(0, serial, 31), 1);
  EXPECT_STREQ(serial, "SIM00_0001");
  char info[114];
  EXPECT_EQ(vexa_GetModuleAddInfos(0, info, 114), 1);
  EXPECT_EQ(vexa_GetModuleAddInfos(0, info, 10), 0);
  settings.RegisterShell(0x4242);
  EXPECT_EQ(vexa_GetHandleWithModule(27), 0x4242u);
}

// ---- A frame of real and simulated modules ----

TEST(MixedFrame, RealSlotsReachTheDriverAndSimulatedOnesTheSimulator) {
  ScopedRegistry registry;
  auto fake = std::make_shared<CFakeDriver>();
  // Plays a driver with one module, in slot 2. The code selects the request and the answer goes
  // back in the registers; codes not listed leave them as they were sent.
  fake->SetHandler([](std::uint32_t code, DIOC_REGS& r, void*, const void*) {
    switch (code) {
      case 2: r.reg[1] = 1; break;  // frame type 1
      case 3:
        r.reg[0] = 0;
        r.reg[1] = 0x4;
        break;  // slot 2 detected
      // Register 0 brings the slot in and takes the answer out, 1 for slot 2 alone.
      case 51: r.reg[0] = r.reg[0] == 2 ? 1 : 0; break;
      case 42: r.reg[1] = 0x0065; break;
      case 44: r.reg[1] = 0x0307; break;
      default: break;
    }
    return 1;
  });
  ScopedDriver driver{fake};
  SimulatorSettings settings;
  settings.Add(3, 321);
  settings.Add(2, 999);  // also marked simulated: the real module wins

  CSimulMod sim;
  unsigned list[27];
  ASSERT_EQ(sim.ScanHardware(list), 2u);
  EXPECT_EQ(list[0], 2u);
  EXPECT_EQ(list[1], 3u);
  // The driver's ID, not the 999 of the settings, whose entry for slot 2 has no effect here.
  EXPECT_EQ(sim.GetModuleID(2), 0x65);
  EXPECT_EQ(sim.GetModuleVersion(2), 0x0307);
  EXPECT_EQ(sim.GetModuleID(3), 321);
  EXPECT_EQ(sim.GetModuleVersion(3), 0x0100);
  EXPECT_EQ(vexa_GetDriverType(2), 1);
  EXPECT_EQ(vexa_GetDriverType(3), 3);
  EXPECT_EQ(vexa_IsWin95DriverPresent(), 1);

  // Forgets the exchanges of the calls above, so that the count below covers this one command.
  fake->ClearExchanges();
  EXPECT_EQ(sim.SendModuleCommand(2, ">v<", 3, 0, 0, 0), 1);
  auto sent = fake->Exchanges(18);
  // Exactly one exchange with code 18, its register 0 naming slot 2. The simulator's own output
  // stays empty.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sent.reg[0], 2u);
  EXPECT_EQ(sim.GetOutputCount(), 0u);

  fake->ClearExchanges();
  EXPECT_EQ(sim.SendModuleCommand(3, ">v<", 3, 0, 0, 0), 1);
  EXPECT_TRUE(fake->Exchanges(18).empty());
  EXPECT_EQ(sim.GetOutputCount(), 42u);
  char reply[64];
  // On entry the room in the buffer, on return the number of bytes read.
  unsigned n = 63;
  EXPECT_EQ(sim.ReadBytesFromModule(3, reply, &n, 0), 1);
  EXPECT_EQ(n, 42u);
  // The reply came from the simulator's output: reading it caused no exchange with code 19.
  EXPECT_TRUE(fake->Exchanges(19).empty());
}

}  // namespace
