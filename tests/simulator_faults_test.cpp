// Faults of simulated slots: the fault texts, and each fault's effect on a
// real simulator: exact, under the stepped clock of the users' fixture, where
// "nothing comes" can be shown without waiting; with a plain test clock for
// what needs a simulator of its own per slot or another process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vexa6/testing.h>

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

// The users' fixture with a power meter in slot 5 and a wavelength meter in
// slot 3, the registered slot (the one whose stream the polling thread
// posts), under its stepped clock: whatever is due has come once an Advance
// returns, so "nothing more comes" is exact.
class SteppedFaultTest : public ::testing::Test {
 protected:
  CTestFrame frame{{{OTHER, 1}, {WAVE, 322}}};
  std::string version;  // the reply to ">v<" with no fault

  void SetUp() override {
    ASSERT_TRUE(frame.IsValid());
    const STestReply r = frame.Send(WAVE, VERSION_FRAME);
    ASSERT_EQ(r.message, WM_MOD_CMD_DONE);
    ASSERT_FALSE(r.bytes.empty());
    version = r.bytes;
  }
  void TearDown() override {
    frame.Sim().DisableInterSrv(WAVE);
    // The process's table of faults outlives the frame's settings: it is
    // left with no fault, so that the next frame's first text is news.
    for (unsigned slot : {WAVE, OTHER}) {
      Fault("", slot);
      Quiet(VERSION_FRAME, slot);
    }
  }

  void Fault(const std::string& text, unsigned slot = WAVE) {
    std::string why;
    ASSERT_TRUE(SetSimulatedFault(slot, text, &why)) << why;
  }

  // A command without notification; its result.
  int Quiet(const std::string& command, unsigned slot = WAVE) {
    return frame.Sim().SendModuleCommand(slot, command.data(),
                                         static_cast<unsigned>(command.size()), 0, 0, 0x80);
  }

  std::string Output(unsigned slot = WAVE) {
    std::string out;
    char buf[1025];
    for (;;) {
      unsigned n = sizeof buf - 1;
      if (!frame.Sim().ReadBytesFromModule(slot, buf, &n, 0) || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  std::vector<std::uint32_t> Codes(unsigned slot = WAVE) {
    std::vector<std::uint32_t> codes;
    for (const MSG& m : frame.TakeMessages(slot)) codes.push_back(m.message);
    return codes;
  }

  // Nothing more comes on the slot, however long the test waits.
  void ExpectNothingMore(unsigned slot = WAVE) {
    frame.Advance(5000);
    EXPECT_TRUE(Codes(slot).empty());
    EXPECT_EQ(Output(slot), "");
  }

  // Whether echo mode is on: a byte written to register 4 comes back.
  bool EchoOn() {
    CSimulMod& sim = frame.Sim();
    sim.CleanFifo(WAVE);
    sim.WriteIO(WAVE, 4, 'x');
    const std::string out = Output();
    sim.WriteIO(WAVE, 4, 0);  // ends echo mode, or lands in the input FIFO
    return out == "x";
  }
};

// One bit of each byte flipped, none left alone.
bool OneBitOfEachByteFlipped(const std::string& got, const std::string& clean) {
  if (got.size() != clean.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const unsigned diff = static_cast<unsigned char>(got[i] ^ clean[i]);
    if (diff == 0 || (diff & (diff - 1)) != 0) return false;
  }
  return true;
}

TEST_F(SteppedFaultTest, EachFaultGivesItsReplyAndCompletionAndNothingLater) {
  enum class Bytes { SAME, NONE, FLIPPED };
  struct Case {
    const char* fault;
    Bytes bytes;
    std::uint32_t message;  // 0: none
  };
  const Case cases[] = {
      {"", Bytes::SAME, WM_MOD_CMD_DONE},
      {"drop 1", Bytes::NONE, 0},
      {"corrupt 1 9", Bytes::FLIPPED, WM_MOD_CMD_DONE},
      {"refuse", Bytes::NONE, WM_MOD_CMD_ERROR},
      {"silence", Bytes::SAME, WM_MOD_CMD_DONE},
      {"unplug", Bytes::NONE, WM_MOD_CMD_ERROR},
      {"fifo-full", Bytes::NONE, WM_MOD_CMD_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Fault(c.fault);
    const STestReply r = frame.Send(WAVE, VERSION_FRAME);
    EXPECT_EQ(r.message, c.message);
    switch (c.bytes) {
      case Bytes::SAME: EXPECT_EQ(r.bytes, version); break;
      case Bytes::NONE: EXPECT_EQ(r.bytes, ""); break;
      case Bytes::FLIPPED: EXPECT_TRUE(OneBitOfEachByteFlipped(r.bytes, version)) << r.bytes; break;
    }
    ExpectNothingMore();
    // The other slot is untouched.
    const STestReply o = frame.Send(OTHER, VERSION_FRAME);
    EXPECT_EQ(o.message, WM_MOD_CMD_DONE);
    EXPECT_NE(o.bytes, "");
    // Gone at the application's next call.
    Fault("");
    EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).bytes, version);
  }
}

TEST_F(SteppedFaultTest, DropLosesTheNextRepliesButCarriesTheCommandsOut) {
  Fault("drop 2");
  Fault("drop 1", OTHER);
  EXPECT_EQ(frame.Send(OTHER, VERSION_FRAME).bytes, "");
  const STestReply echo = frame.Send(WAVE, ">e<");
  EXPECT_EQ(echo.message, 0u);
  const STestReply lost = frame.Send(WAVE, VERSION_FRAME);
  EXPECT_EQ(lost.message, 0u);
  EXPECT_EQ(lost.bytes, "");
  ExpectNothingMore();
  EXPECT_TRUE(EchoOn());

  // The third reply comes whole; the other slot's second too.
  const STestReply third = frame.Send(WAVE, VERSION_FRAME);
  EXPECT_EQ(third.message, WM_MOD_CMD_DONE);
  EXPECT_EQ(third.bytes, version);
  EXPECT_EQ(frame.Send(OTHER, VERSION_FRAME).message, WM_MOD_CMD_DONE);

  // A new text starts the count again.
  Fault("drop 1; fifo-full");
  Fault("drop 1");
  EXPECT_EQ(Quiet(VERSION_FRAME), 1);
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).bytes, version);
}

TEST_F(SteppedFaultTest, CorruptGivesTheSameBytesForTheSameText) {
  auto run = [&](const std::string& text) {
    Fault("refuse");
    Quiet(VERSION_FRAME);
    Fault(text);
    std::string all;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(Quiet(VERSION_FRAME), 1);
      all += Output();
    }
    return all;
  };
  const std::string a = run("corrupt 0.5 42");
  ASSERT_EQ(a.size(), 20 * version.size());
  EXPECT_EQ(run("corrupt 0.5 42"), a);
  EXPECT_NE(run("corrupt 0.5 43"), a);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i) changed += a[i] != version[i % version.size()];
  EXPECT_GT(changed, a.size() / 4);
  EXPECT_LT(changed, a.size() * 3 / 4);
  Fault("corrupt 0 42");
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).bytes, version);
}

TEST_F(SteppedFaultTest, RefuseRejectsEveryCommandAndChangesNothing) {
  Fault("refuse");
  EXPECT_EQ(frame.Send(WAVE, ">e<").message, WM_MOD_CMD_ERROR);
  EXPECT_EQ(Quiet(">e<"), 0);
  const std::string bytes = ">e<";
  EXPECT_EQ(frame.Sim().WriteBytesToModule(WAVE, bytes.data(), 3), 0);
  ExpectNothingMore();
  EXPECT_EQ(frame.Sim().IsModuleDetected(WAVE), 1);
  Fault("");
  EXPECT_FALSE(EchoOn());
}

TEST_F(SteppedFaultTest, FifoFullLeavesTheFifoEmpty) {
  Fault("fifo-full");
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).message, WM_MOD_CMD_DONE);
  EXPECT_EQ(frame.Sim().IsEmptyFifo(WAVE), 1);
  EXPECT_EQ(frame.Sim().GetStatus() & 1, 0);
}

TEST_F(SteppedFaultTest, UnplugLooksLikeAnEmptySlotAndPlugBringsAFreshModule) {
  CSimulMod& sim = frame.Sim();
  EXPECT_EQ(Quiet(">e<"), 1);
  Fault("unplug");
  EXPECT_EQ(sim.IsModuleDetected(WAVE), 0);
  EXPECT_EQ(sim.GetModuleID(WAVE), 0);
  unsigned slots[27];
  const unsigned n = sim.ScanHardware(slots);
  EXPECT_EQ(std::vector<unsigned>(slots, slots + n), std::vector<unsigned>{OTHER});
  EXPECT_EQ(sim.ReadModulesBitmap(), 1u << OTHER);
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).message, WM_MOD_CMD_ERROR);
  EXPECT_EQ(Quiet(VERSION_FRAME), 0);
  ExpectNothingMore();
  EXPECT_EQ(sim.IsModuleDetected(OTHER), 1);

  Fault("plug");
  EXPECT_EQ(sim.IsModuleDetected(WAVE), 1);
  EXPECT_EQ(sim.GetModuleID(WAVE), 322);
  EXPECT_EQ(sim.ScanHardware(slots), 2u);
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).bytes, version);
  EXPECT_FALSE(EchoOn());  // a new module: echo mode off
}

TEST_F(SteppedFaultTest, DelayHandsTheReplyOverAtExactlyItsMillisecond) {
  Fault("delay 250");
  const std::uint32_t sent = VexaGetTickCount();
  const STestReply held = frame.Send(WAVE, VERSION_FRAME);
  EXPECT_EQ(held.message, 0u);
  EXPECT_EQ(held.bytes, "");
  EXPECT_EQ(Quiet(VERSION_FRAME), 1);
  // The thread that holds the replies waits on the clock without moving it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(VexaGetTickCount(), sent);
  frame.Advance(249);
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(Output(), "");
  frame.Advance(1);
  EXPECT_EQ(Codes(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_EQ(Output(), version + version);  // both, in order
  ExpectNothingMore();
  EXPECT_EQ(frame.Send(OTHER, VERSION_FRAME).message, WM_MOD_CMD_DONE);  // not held

  // A reply due sooner, held meanwhile on another slot, comes at its own
  // time; a sender's sleep that spans a reply's time hands it over too.
  Fault("delay 300");
  Fault("delay 50", OTHER);
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).message, 0u);
  frame.Advance(100);
  EXPECT_EQ(frame.Send(OTHER, VERSION_FRAME).message, 0u);
  frame.Advance(49);
  EXPECT_TRUE(Codes(OTHER).empty());
  frame.Advance(1);
  EXPECT_EQ(Codes(OTHER), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_NE(Output(OTHER), "");
  EXPECT_TRUE(Codes().empty());
  VexaSleep(149);
  EXPECT_TRUE(Codes().empty());
  VexaSleep(1);
  EXPECT_EQ(Codes(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_EQ(Output(), version);

  // Delay 0 is no delay.
  Fault("delay 0");
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).bytes, version);
}

TEST_F(SteppedFaultTest, DelayedRepliesOfADestroyedSimulatorAreForgotten) {
  Fault("delay 100");
  {
    CSimulMod shortLived;
    shortLived.RegisterApp(WAVE, frame.Window(WAVE));
    EXPECT_EQ(shortLived.SendModuleCommand(WAVE, VERSION_FRAME.data(), 3, 0, 0x80, 0x80), 1);
  }
  ExpectNothingMore();
  // The thread that held them still serves the next delay.
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).message, 0u);
  frame.Advance(100);
  EXPECT_EQ(Codes(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
}

TEST_F(SteppedFaultTest, SilenceStopsTheStreamWhileCommandsAnswer) {
  ASSERT_EQ(frame.Sim().EnableInterSrv(WAVE, nullptr, 0), 1);
  const std::vector<std::uint32_t> three(3, WM_MOD_DATA_READY);
  EXPECT_EQ(frame.Send(WAVE, ">*<").message, WM_MOD_CMD_DONE);
  frame.Advance(1500);
  EXPECT_EQ(Codes(), three);
  frame.ReadBC(WAVE);

  Fault("silence");
  frame.ReadBC(WAVE);  // the application's next call
  frame.Advance(1500);
  EXPECT_TRUE(Codes().empty());
  EXPECT_EQ(frame.ReadBC(WAVE), "");
  const STestReply r = frame.Send(WAVE, VERSION_FRAME);
  EXPECT_EQ(r.message, WM_MOD_CMD_DONE);
  EXPECT_EQ(r.bytes, version);

  Fault("");
  frame.ReadBC(WAVE);
  frame.Advance(1500);
  EXPECT_EQ(Codes(), three);
  EXPECT_EQ(frame.Send(WAVE, ">!<").message, WM_MOD_CMD_DONE);
}

TEST_F(SteppedFaultTest, DelayedRepliesComeOnTimeBesideAStream) {
  // The stream's passes and the held reply's hand-over share the clock: the
  // readings come as without the fault, the reply at its own millisecond.
  ASSERT_EQ(frame.Sim().EnableInterSrv(WAVE, nullptr, 0), 1);
  EXPECT_EQ(frame.Send(WAVE, ">*<").message, WM_MOD_CMD_DONE);
  frame.Advance(100);
  EXPECT_EQ(Codes(), std::vector<std::uint32_t>{WM_MOD_DATA_READY});
  Fault("delay 700");
  EXPECT_EQ(frame.Send(WAVE, VERSION_FRAME).message, 0u);
  frame.Advance(699);  // the reading of 501 ms
  EXPECT_EQ(Codes(), std::vector<std::uint32_t>{WM_MOD_DATA_READY});
  frame.Advance(1);
  EXPECT_EQ(Codes(), std::vector<std::uint32_t>{WM_MOD_CMD_DONE});
  EXPECT_EQ(Output(), version);
  Fault("");
  EXPECT_EQ(frame.Send(WAVE, ">!<").message, WM_MOD_CMD_DONE);
}

}  // namespace

// Fixtures one after another share no fault: the second one's drop 1 drops
// its first reply although the first fixture ended with the same text.
TEST(SteppedFaultFixtures, ASecondFrameRearmsTheSameFaultText) {
  for (int run = 0; run < 2; ++run) {
    CTestFrame frame{{{3, 322}}};
    ASSERT_TRUE(frame.IsValid());
    std::string why;
    ASSERT_TRUE(SetSimulatedFault(3, "drop 1", &why)) << why;
    EXPECT_EQ(frame.Send(3, ">v<").message, 0u) << "run " << run << ": the reply was not dropped";
    EXPECT_EQ(frame.Send(3, ">v<").message, static_cast<std::uint32_t>(WM_MOD_CMD_DONE))
        << "run " << run;
  }
}
