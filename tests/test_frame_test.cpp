// The users' test fixture: exact streams in simulated time, replies and
// completion messages, reproducible bytes for every streaming family, and
// fixtures one after another sharing nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <vexa6/testing.h>
#include <vexa6/vexa6.h>

namespace {

std::vector<std::uint32_t> Codes(const std::vector<MSG>& messages) {
  std::vector<std::uint32_t> codes;
  for (const MSG& m : messages) codes.push_back(m.message);
  return codes;
}

// The zero-terminated readings of a BC buffer's content.
std::vector<std::string> Readings(const std::string& bc) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t zero; (zero = bc.find('\0', from)) != std::string::npos; from = zero + 1)
    out.push_back(bc.substr(from, zero - from));
  return out;
}

TEST(TestFrame, StreamedReadingsComeExactlyOnTimeAndNoMore) {
  CTestFrame frame({{3, 322}});
  ASSERT_TRUE(frame.IsValid());
  ASSERT_EQ(frame.Sim().EnableInterSrv(3, nullptr, 0), 1);
  EXPECT_EQ(frame.Send(3, ">*<").message, WM_MOD_CMD_DONE);
  frame.Advance(1500);
  const std::vector<MSG> got = frame.TakeMessages(3);
  EXPECT_EQ(Codes(got), std::vector<std::uint32_t>(3, WM_MOD_DATA_READY));
  const std::vector<std::string> readings = Readings(frame.ReadBC(3));
  ASSERT_EQ(readings.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].wParam, readings[i].size() + 1);
  // The first reading came with the first pass, 1 ms after the start: the
  // fourth is due 1 ms after the advance, the fifth 500 ms after that.
  for (std::uint32_t ms : {1u, 499u, 1u}) {
    frame.Advance(ms);
    EXPECT_EQ(frame.TakeMessages().size(), ms == 1 ? 1u : 0u) << ms;
  }
  EXPECT_EQ(frame.Send(3, ">!<").message, WM_MOD_CMD_DONE);
  frame.Advance(2000);
  EXPECT_TRUE(frame.TakeMessages().empty());
}

TEST(TestFrame, ACommandThatWaitsRunsThePassesItsWaitSpans) {
  // A power meter streams while its calibration holds the sender 15 s: the
  // passes of those 15 s run during the wait, as an Advance would run them.
  auto streamed = [](bool calibrate) {
    CTestFrame frame({{2, 1}});
    EXPECT_TRUE(frame.IsValid());
    frame.Sim().EnableInterSrv(2, nullptr, 0);
    frame.Send(2, ">S00,400<");
    frame.Send(2, ">*<");
    const std::uint32_t before = frame.Clock().GetTickCount();
    if (calibrate) EXPECT_EQ(frame.Send(2, ">c0<").message, WM_MOD_CMD_DONE);
    else frame.Advance(15000);
    EXPECT_EQ(frame.Clock().GetTickCount() - before, 15000u);
    return std::make_pair(frame.TakeMessages(2).size(), frame.ReadBC(2));
  };
  const auto waited = streamed(true);
  const auto advanced = streamed(false);
  EXPECT_GT(waited.first, 10u);
  EXPECT_EQ(waited.first, advanced.first);
  EXPECT_EQ(waited.second, advanced.second);
}

TEST(TestFrame, MoreMessagesThanTheKernelQueuesAreAllThereAfterAnAdvance) {
  CTestFrame frame({{3, 322}});
  ASSERT_TRUE(frame.IsValid());
  ASSERT_EQ(frame.Sim().EnableInterSrv(3, nullptr, 0), 1);
  frame.Send(3, ">*<");
  frame.Advance(50'000);  // a hundred readings, far more than a socket queues
  EXPECT_EQ(frame.TakeMessages(3).size(), 100u);
  EXPECT_EQ(Readings(frame.ReadBC(3)).size(), 100u);
}

TEST(TestFrame, SendGivesTheReplyAndTheCompletionAndSleepsInSimulatedTime) {
  CTestFrame frame({{3, 322}, {5, 56, ""}});
  ASSERT_TRUE(frame.IsValid());
  const STestReply version = frame.Send(3, ">v<");
  EXPECT_EQ(version.message, WM_MOD_CMD_DONE);
  EXPECT_FALSE(version.bytes.empty());
  EXPECT_EQ(frame.Send(3, ">no such command<").message, WM_MOD_CMD_ERROR);
  // The attenuator's move takes simulated time: the clock moves by itself.
  const std::uint32_t before = frame.Clock().GetTickCount();
  EXPECT_EQ(frame.Send(5, ">A-10,000<").message, WM_MOD_CMD_DONE);
  EXPECT_GT(frame.Clock().GetTickCount(), before);
  EXPECT_EQ(frame.Window(4), 0u);
  EXPECT_NE(frame.Window(5), 0u);
}

// One streaming scenario of a family: what it does after its set-up frames
// over a stretch of simulated time, as bytes.
struct SScenario {
  const char* name;
  std::uint32_t id;
  std::vector<std::string> frames;
  std::uint32_t ms;
};

std::string RunScenario(const SScenario& s, std::int64_t startTime = 1'700'000'000) {
  CTestFrame frame({{2, s.id, ""}}, 1000, startTime);
  EXPECT_TRUE(frame.IsValid());
  frame.Sim().EnableInterSrv(2, nullptr, 0);
  std::string all;
  for (const std::string& f : s.frames) all += frame.Send(2, f).bytes + '|';
  for (std::uint32_t t = 0; t < s.ms; t += 100) {
    frame.Advance(100);
    for (const MSG& m : frame.TakeMessages())
      all += std::to_string(m.message) + ":" + std::to_string(m.wParam) + ";";
    all += frame.ReadBC(2);
    STestReply fifo = frame.Send(2, ">?<");  // takes what waits in the output FIFO
    all += fifo.bytes;
  }
  return all;
}

TEST(TestFrame, EveryStreamingFamilyGivesTheSameBytesInEveryRun) {
  const SScenario scenarios[] = {
      {"wavelength meter", 322, {">*<"}, 2000},
      {"multi-wavelength meter", 351, {">*<"}, 3000},
      {"power meter", 1, {">S00,400<", ">*<"}, 2000},
      {"four-channel power meter", 5, {">*<"}, 2000},
      {"CPM power meter", 20, {">S00,100<", ">F00<", ">*<"}, 1000},
      {"fast power meter 1", 358, {">*1<"}, 500},
      {"fast power meter 4", 366, {">*1<"}, 500},
      {"fast power meter 2", 362, {">*1<"}, 500},
      {"PMD analyser", 285, {">CS3<", ">*<"}, 3000},  // into the output FIFO, no message
      {"spectrum analyser", 323, {">*0<"}, 5000},
      {"return-loss meter", 66, {">*0<"}, 3000},
      {"PDL meter", 286, {">*0<"}, 11000},
  };
  for (const SScenario& s : scenarios) {
    const std::string first = RunScenario(s);
    const std::string second = RunScenario(s);
    EXPECT_TRUE(first.find(std::to_string(WM_MOD_DATA_READY) + ":") != std::string::npos ||
                first.size() > 1000)
        << s.name << ": the scenario streams nothing";
    EXPECT_EQ(first, second) << s.name;
  }
  // The values do come from the generator that the time of day seeds.
  EXPECT_NE(RunScenario(scenarios[0]), RunScenario(scenarios[0], 1'800'000'000));
}

TEST(TestFrame, FixturesOneAfterAnotherShareNothingAndPutTheProcessBack) {
  const char* registryBefore = std::getenv("VEXA_REGISTRY");
  const std::string expectRegistry = registryBefore ? registryBefore : "";
  const std::shared_ptr<CClock> clockBefore = GetClock();
  std::string firstRegistry;
  {
    CTestFrame frame({{3, 322}}, 0xFFFFFF00u);
    ASSERT_TRUE(frame.IsValid());
    firstRegistry = std::getenv("VEXA_REGISTRY");
    frame.Sim().EnableInterSrv(3, nullptr, 0);
    frame.Send(3, ">*<");
    frame.Advance(600);  // across the tick's wrap: still one reading each 500 ms
    EXPECT_EQ(frame.TakeMessages().size(), 2u);
    EXPECT_EQ(frame.Clock().GetTickCount(), 344u);
    // Left streaming on purpose: the next fixture must not see it.
  }
  EXPECT_EQ(GetClock(), clockBefore);
  EXPECT_EQ(std::string(std::getenv("VEXA_REGISTRY") ? std::getenv("VEXA_REGISTRY") : ""),
            expectRegistry);
  CTestFrame frame({{4, 322}});
  ASSERT_TRUE(frame.IsValid());
  EXPECT_NE(std::getenv("VEXA_REGISTRY"), firstRegistry);
  EXPECT_EQ(frame.Sim().GetModuleID(3), 0u) << "the earlier frame's module";
  EXPECT_EQ(frame.Sim().GetModuleID(4), 322u);
  // A fresh meter would emit at once if the earlier frame's interrupt mode
  // had survived it.
  EXPECT_EQ(frame.Send(4, ">v<").message, WM_MOD_CMD_DONE);
  ASSERT_EQ(frame.Sim().EnableInterSrv(4, nullptr, 0), 1);
  frame.Advance(1000);
  EXPECT_TRUE(frame.TakeMessages().empty());
  EXPECT_EQ(frame.Clock().GetTickCount(), 2000u);
}

// A frame that cannot make its scratch folder is not valid and leaves the
// process's own settings file alone (here no file at all: none is made).
TEST(TestFrame, WithoutAScratchFolderItTouchesNoSettingsOfTheProcess) {
  const std::string own = ::testing::TempDir() + "vexa6-own-settings.db";
  std::remove(own.c_str());
  const char* tmp = std::getenv("TMPDIR");
  const std::string oldTmp = tmp ? tmp : "";
  const char* reg = std::getenv("VEXA_REGISTRY");
  const std::string oldReg = reg ? reg : "";
  setenv("VEXA_REGISTRY", own.c_str(), 1);
  setenv("TMPDIR", "/proc", 1);  // a folder where nothing can be made
  {
    CTestFrame frame({{3, 322, ""}});
    EXPECT_FALSE(frame.IsValid());
  }
  tmp ? setenv("TMPDIR", oldTmp.c_str(), 1) : unsetenv("TMPDIR");
  reg ? setenv("VEXA_REGISTRY", oldReg.c_str(), 1) : unsetenv("VEXA_REGISTRY");
  EXPECT_FALSE(std::ifstream(own).good()) << "the frame wrote into " << own;
  std::remove(own.c_str());
}

}  // namespace
