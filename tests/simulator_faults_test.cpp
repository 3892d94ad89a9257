// Faults of simulated slots: the fault texts, and each fault's effect on a
// real simulator, with the test clock.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::ScopedTempDir;
using vexa6::test::SimulatorSettings;

constexpr unsigned WAVE = 3;
constexpr unsigned OTHER = 5;
const std::string VERSION_FRAME = ">v<";

TEST(FaultText, ValidTextsAreAccepted) {
  for (const char* text :
       {"", "  ", "delay 0", "delay 3600000", "drop 1", "corrupt 0 0", "corrupt 1 4294967295",
        "corrupt 0.015 7", "corrupt .5 1", "refuse", "silence", "unplug", "plug", "fifo-full",
        "delay 20; drop 2", " delay\t5 ;; corrupt 1. 3 ;", "refuse;silence;fifo-full"}) {
    std::string why = "untouched";
    EXPECT_TRUE(CheckFaultText(text, &why)) << "'" << text << "': " << why;
  }
}

TEST(FaultText, BadTextsAreRefusedWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"lag 5", "unknown fault 'lag'; the faults are: delay MS"},
      {"Delay 5", "unknown fault 'Delay'"},
      {"delay", "'delay' takes one number (delay MS), not 0"},
      {"delay 5 6", "not 2"},
      {"refuse 1", "'refuse' takes no number"},
      {"corrupt 0.5", "'corrupt' takes 2 numbers (corrupt P SEED), not 1"},
      {"delay 3600001", "'3600001' is not a whole number of milliseconds from 0 to 3600000"},
      {"delay -1", "'-1' is not a whole number"},
      {"delay 0x10", "'0x10' is not"},
      {"drop 0", "drop N: '0' is not a whole number from 1"},
      {"corrupt 1.5 1", "'1.5' is not a probability from 0 to 1"},
      {"corrupt 0.1.2 1", "'0.1.2' is not a probability"},
      {"corrupt . 1", "'.' is not a probability"},
      {"corrupt 0.1 4294967296", "'4294967296' is not a whole number from 0 to 4294967295"},
      {"drop 2; drop 3", "'drop' is named twice"},
      {"unplug; plug", "'unplug' and 'plug' cannot both be set"},
      {"delay 5,drop 2", "'delay' takes one number"},
      {std::string("si\x01lence"), "unknown fault 'si\\x01lence'"},
      {std::string(256, ' '), "longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(CheckFaultText(c.text, &why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " gave: " << why;
  }
  EXPECT_FALSE(CheckFaultText("drop x", nullptr));
}

TEST(FaultSettings, SetGetAndClearThroughTheStore) {
  ScopedRegistry registry;
  std::string why;
  EXPECT_EQ(GetSimulatedFault(WAVE), "");
  ASSERT_TRUE(SetSimulatedFault(WAVE, "delay 20; drop 2", &why)) << why;
  EXPECT_EQ(GetSimulatedFault(WAVE), "delay 20; drop 2");

  // A bad text or slot is refused and leaves the stored text as it was.
  EXPECT_FALSE(SetSimulatedFault(WAVE, "drop", &why));
  EXPECT_NE(why.find("'drop' takes one number"), std::string::npos) << why;
  EXPECT_FALSE(SetSimulatedFault(27, "refuse", &why));
  EXPECT_EQ(why, "no slot 27 (slots 0 to 26)");
  EXPECT_FALSE(SetSimulatedFault(WAVE, std::string("refuse\0x", 8), &why));
  EXPECT_EQ(GetSimulatedFault(WAVE), "delay 20; drop 2");

  EXPECT_TRUE(ClearSimulatedFault(WAVE));
  EXPECT_EQ(GetSimulatedFault(WAVE), "");
  EXPECT_FALSE(ClearSimulatedFault(27));
  EXPECT_EQ(GetSimulatedFault(27), "");
}

// A wavelength meter in slot 3 and a power meter in slot 5, each with a
// simulator of its own, the window registered for both; a test clock that
// moves only when the test says so.
class FaultTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>(5000);
  CSimulMod sim;
  CSimulMod other;
  CMessageWindow window;

  void SetUp() override {
    SetClock(clock);
    clock->SetAutoAdvance(false);
    settings.Add(WAVE, 322);
    settings.Add(OTHER, 1);
    ASSERT_TRUE(window.IsValid());
    other.RegisterApp(OTHER, window.GetHandle());
    sim.RegisterApp(WAVE, window.GetHandle());
  }
  void TearDown() override {
    sim.DisableInterSrv(WAVE);
    SetClock(nullptr);
  }

  void Fault(const std::string& text, unsigned slot = WAVE) {
    std::string why;
    ASSERT_TRUE(SetSimulatedFault(slot, text, &why)) << why;
  }

  // The command's result, with notification (a completion message) or not.
  int Command(const std::string& frame, bool notify, CSimulMod* s = nullptr, unsigned slot = WAVE) {
    CSimulMod& target = s ? *s : sim;
    return target.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0,
                                    notify ? 0x80 : 0, 0x80);
  }

  std::string Output(CSimulMod* s = nullptr, unsigned slot = WAVE) {
    CSimulMod& target = s ? *s : sim;
    std::string out;
    char buf[1025];
    for (;;) {
      unsigned n = sizeof buf - 1;
      if (!target.ReadBytesFromModule(slot, buf, &n, 0) || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  // The next message, waiting generously for a busy machine.
  bool Next(MSG& m) { return window.WaitMessage(m, 10000); }
  // The messages that have come by now, waiting briefly for stragglers.
  std::vector<std::uint32_t> Messages(unsigned ms = 50) {
    std::vector<std::uint32_t> codes;
    MSG m;
    while (window.WaitMessage(m, ms)) codes.push_back(m.message);
    return codes;
  }

  // The reply to ">v<" with no fault, and its completion message.
  std::string Version() {
    EXPECT_EQ(Command(VERSION_FRAME, true), 1);
    EXPECT_EQ(Messages(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
    return Output();
  }

  // Whether echo mode is on: a byte written to register 4 comes back.
  bool EchoOn() {
    sim.CleanFifo(WAVE);
    sim.WriteIO(WAVE, 4, 'x');
    const std::string out = Output();
    sim.WriteIO(WAVE, 4, 0);  // ends echo mode, or lands in the input FIFO
    return out == "x";
  }
};

TEST_F(FaultTest, NoFaultChangesNothing) {
  const std::string version = Version();
  ASSERT_FALSE(version.empty());
  Fault("");
  EXPECT_EQ(Version(), version);
  EXPECT_EQ(sim.IsModuleDetected(WAVE), 1);
  EXPECT_EQ(sim.GetModuleID(WAVE), 322);
}

TEST_F(FaultTest, DropLosesTheNextRepliesOfItsSlotOnly) {
  const std::string version = Version();
  Fault("drop 2");
  Fault("drop 1", OTHER);
  // The power meter's own fault loses its first reply, not the meter's.
  EXPECT_EQ(Command(VERSION_FRAME, true, &other, OTHER), 1);
  EXPECT_EQ(Output(&other, OTHER), "");

  // Carried out, but nothing reaches the FIFO and no completion comes.
  EXPECT_EQ(Command(">e<", true), 1);
  EXPECT_EQ(Command(VERSION_FRAME, true), 1);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(EchoOn());

  // The third reply comes whole.
  EXPECT_EQ(Version(), version);
  EXPECT_EQ(Command(VERSION_FRAME, true, &other, OTHER), 1);
  EXPECT_NE(Output(&other, OTHER), "");
  EXPECT_EQ(Messages(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});

  // A new text starts the count again.
  Fault("drop 1; fifo-full");
  Fault("drop 1");
  EXPECT_EQ(Command(VERSION_FRAME, false), 1);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(Version(), version);
}

TEST_F(FaultTest, CorruptFlipsOneBitOfBytesReproducibly) {
  const std::string version = Version();
  Fault("corrupt 1 9");
  EXPECT_EQ(Command(VERSION_FRAME, true), 1);
  EXPECT_EQ(Messages(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  const std::string flipped = Output();
  ASSERT_EQ(flipped.size(), version.size());
  for (std::size_t i = 0; i < version.size(); ++i) {
    const unsigned diff = static_cast<unsigned char>(flipped[i] ^ version[i]);
    EXPECT_TRUE(diff != 0 && (diff & (diff - 1)) == 0) << "byte " << i;
  }

  // The same text again (after another) gives the same bytes; another
  // seed others; half the bytes or so are touched.
  auto run = [&](const std::string& text) {
    Fault("refuse");
    Command(VERSION_FRAME, false);
    Fault(text);
    std::string all;
    for (int i = 0; i < 20; ++i) {
      Command(VERSION_FRAME, false);
      all += Output();
    }
    return all;
  };
  const std::string a = run("corrupt 0.5 42");
  EXPECT_EQ(run("corrupt 0.5 42"), a);
  EXPECT_NE(run("corrupt 0.5 43"), a);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != version[i % version.size()];
  EXPECT_GT(changed, a.size() / 4);
  EXPECT_LT(changed, a.size() * 3 / 4);
  Fault("corrupt 0 42");
  EXPECT_EQ(Version(), version);
}

TEST_F(FaultTest, RefuseRejectsEveryCommandAndChangesNothing) {
  Fault("refuse");
  EXPECT_EQ(Command(">e<", true), 1);
  EXPECT_EQ(Messages(), std::vector<std::uint32_t>{WM_MOD_CMD_ERROR});
  EXPECT_EQ(Command(">e<", false), 0);
  const std::string bytes = ">e<";
  EXPECT_EQ(sim.WriteBytesToModule(WAVE, bytes.data(), 3), 0);
  EXPECT_EQ(Output(), "");
  EXPECT_TRUE(Messages().empty());
  // The module is still there; echo mode was never switched on.
  EXPECT_EQ(sim.IsModuleDetected(WAVE), 1);
  ClearSimulatedFault(WAVE);
  EXPECT_FALSE(EchoOn());
}

TEST_F(FaultTest, FifoFullLosesReplyBytesButCompletes) {
  Fault("fifo-full");
  EXPECT_EQ(Command(VERSION_FRAME, true), 1);
  EXPECT_EQ(Messages(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_EQ(sim.IsEmptyFifo(WAVE), 1);
  EXPECT_EQ(sim.GetStatus() & 1, 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(FaultTest, UnplugLooksLikeAnEmptySlotAndPlugBringsAFreshModule) {
  EXPECT_EQ(Command(">e<", false), 1);
  Fault("unplug");
  EXPECT_EQ(sim.IsModuleDetected(WAVE), 0);
  EXPECT_EQ(sim.GetModuleID(WAVE), 0);
  unsigned slots[27];
  const unsigned n = sim.ScanHardware(slots);
  EXPECT_EQ(std::vector<unsigned>(slots, slots + n), std::vector<unsigned>{OTHER});
  EXPECT_EQ(sim.ReadModulesBitmap(), 1u << OTHER);
  EXPECT_EQ(Command(VERSION_FRAME, true), 1);
  EXPECT_EQ(Messages(), std::vector<std::uint32_t>{WM_MOD_CMD_ERROR});
  EXPECT_EQ(Command(VERSION_FRAME, false), 0);
  EXPECT_EQ(Output(), "");
  // The other slot is untouched.
  EXPECT_EQ(other.IsModuleDetected(OTHER), 1);

  Fault("plug");
  EXPECT_EQ(sim.IsModuleDetected(WAVE), 1);
  EXPECT_EQ(sim.GetModuleID(WAVE), 322);
  EXPECT_EQ(sim.ScanHardware(slots), 2u);
  EXPECT_NE(Version(), "");
  EXPECT_FALSE(EchoOn());  // a new module: echo mode off
}

TEST_F(FaultTest, DelayHoldsTheReplyAndItsCompletionOnTheClock) {
  const std::string version = Version();
  Fault("delay 250");
  const std::uint32_t sent = VexaGetTickCount();
  EXPECT_EQ(Command(VERSION_FRAME, true), 1);
  EXPECT_EQ(Command(VERSION_FRAME, false), 1);
  EXPECT_EQ(Output(), "");
  clock->Advance(249);
  EXPECT_TRUE(Messages(20).empty());
  EXPECT_EQ(Output(), "");
  clock->Advance(1);
  MSG m;
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_CMD_DONE);
  EXPECT_EQ(VexaGetTickCount() - sent, 250u);
  // Both replies, in order, once the second has been handed over too.
  std::string out = Output();
  for (int i = 0; i < 1000 && out.size() < 2 * version.size(); ++i) {
    MSG ignored;
    window.WaitMessage(ignored, 5);
    out += Output();
  }
  EXPECT_EQ(out, version + version);

  // Another slot's replies are not held.
  EXPECT_EQ(Command(VERSION_FRAME, true, &other, OTHER), 1);
  EXPECT_NE(Output(&other, OTHER), "");
}

TEST_F(FaultTest, DelayedRepliesOfADestroyedSimulatorAreForgotten) {
  Fault("delay 100");
  {
    CSimulMod shortLived;
    EXPECT_EQ(Command(VERSION_FRAME, true, &shortLived), 1);
  }
  clock->Advance(100);
  EXPECT_TRUE(Messages(50).empty());
}

TEST_F(FaultTest, SilenceStopsTheStreamWhileCommandsAnswer) {
  ASSERT_EQ(sim.EnableInterSrv(WAVE, nullptr, 0), 1);
  Command(">*<", false);
  MSG m;
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  char reading[64];
  sim.ReadBC(WAVE, sizeof reading, reading);

  Fault("silence");
  sim.ReadBC(WAVE, sizeof reading, reading);  // the application's next call
  clock->Advance(2000);
  EXPECT_TRUE(Messages(100).empty());
  EXPECT_EQ(sim.NbBytesBC(WAVE), 0);
  EXPECT_NE(Version(), "");

  ClearSimulatedFault(WAVE);
  sim.ReadBC(WAVE, sizeof reading, reading);
  clock->Advance(500);
  ASSERT_TRUE(Next(m));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  Command(">!<", false);
}

TEST_F(FaultTest, AChangeByAnotherProcessIsFollowedAtTheNextCall) {
  const std::string version = Version();
  EXPECT_EQ(Version(), version);  // the text is now known and kept
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(SetSimulatedFault(WAVE, "refuse") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Command(VERSION_FRAME, false), 0);
  EXPECT_EQ(Output(), "");
}

TEST_F(FaultTest, BadTextInTheStoreIsIgnoredAndTraced) {
  ScopedTempDir dir;
  const std::string path = dir.Path() + "/io.trace";
  setenv("VEXA_TRACE", path.c_str(), 1);
  vexa6::trace::ResetForTesting();
  const std::string version = Version();
  // Written by another program, past the checks of the setter.
  ASSERT_TRUE(CSettingsStore::SetString(SIM_FAULTS_KEY, "FAULT003", "drop two"));
  EXPECT_EQ(Version(), version);
  EXPECT_EQ(Version(), version);
  unsetenv("VEXA_TRACE");
  vexa6::trace::ResetForTesting();

  std::ifstream in(path);
  int ignored = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(" IgnoreFault ") != std::string::npos) {
      ++ignored;
      EXPECT_NE(line.find("3"), std::string::npos) << line;
    }
  EXPECT_EQ(ignored, 1);  // once for the text, not at every call
}

}  // namespace
