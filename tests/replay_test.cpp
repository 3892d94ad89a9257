// Recording the driver exchanges of a session (VEXA_RECORD) and answering a
// later run from the recording (CReplayDriver, VEXA_REPLAY): the same run
// gets the same answers, a different run is told where it went astray, and
// a damaged or foreign recording is refused with its reason.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/driver_requests.h"
#include "test_support.h"

namespace {

using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::ScopedTempDir;

// Runs CBaseMod calls against a scripted CFakeDriver while VEXA_RECORD names a file, then gives
// that file, or handwritten text in the same format, to a CReplayDriver and compares what the
// calls return. The variables that choose recording or replay are set before the ScopedDriver is
// built, and removed after it is gone. The ReplayTest fixture owns the path of the recording;
// Record() and Replay() fill it. The timing tests put a CTestClock in place of real time, so that
// the tick of an answer can be compared like any other result.
class ScopedEnv {
 public:
  // The name is kept as a pointer and not copied, so it must outlive the object, as a string
  // literal does. The final 1 lets setenv replace a value that is already there.
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    setenv(name, value.c_str(), 1);
  }
  // Removes the variable whatever it held before the scope. Two scopes for one name must therefore
  // not be nested: the inner one would take the outer one's value with it.
  ~ScopedEnv() { unsetenv(m_name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
};

// A file that cannot be opened gives an empty string and no error, so a missing recording shows up
// in the comparison that follows.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the text is in the
// file before a replay opens it. An existing file is replaced.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A final newline ends the last line and does not start an empty one: "a\nb\n" gives 2 entries.
// The comparison of line count and exchange count relies on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A frame that answers every request with words and bytes of its own, so
// that a replay which merely succeeded, or answered another request, shows.
int Script(std::uint32_t code, DIOC_REGS& r, void* buffer, const void*) {
  // The words are copied first because the answers below overwrite r.reg, while BufferBytes()
  // needs them as sent and as returned.
  std::uint32_t sent[6];
  std::memcpy(sent, r.reg, sizeof sent);
  // The words go back as they were sent, so the recording also holds an exchange that failed.
  if (code == vexa6::driver::REQ_WAIT_FOR_AVAILABLE) return 0;  // a timeout
  // The code is part of the answer: GetModuleID is request 42 and yields 142, GetModuleSerialNum
  // is 43 and yields 143.
  r.reg[1] = 100 + code;
  // These four get 1 in word 0. Other requests get the word back as sent, like the leading 3 in
  // the recorded answer to GetModuleSerialNum.
  if (code == vexa6::driver::REQ_IS_MODULE_ON || code == vexa6::driver::REQ_IS_MODULE_DETECTED ||
      code == vexa6::driver::REQ_READ_STANDARD_EEPROM ||
      code == vexa6::driver::REQ_READ_EXTENDED_EEPROM)
    r.reg[0] = 1;
  // A read that offers 64 bytes comes back with 5, so the caller must go by the returned length. A
  // request for fewer than 5 keeps its own length.
  if (code == vexa6::driver::REQ_READ_BYTES || code == vexa6::driver::REQ_READ_STRING ||
      code == vexa6::driver::REQ_READ_BC || code == vexa6::driver::REQ_READ_RAM)
    r.reg[2] = std::min<std::uint32_t>(r.reg[2], 5);
  if (code == vexa6::driver::REQ_SCAN_HARDWARE) r.reg[1] = (1u << 3) | (1u << 7);
  // Asked once the words are final, since the count may depend on the returned ones. The fill
  // starts at a letter given by the code: for 43 that is 'a' + 43 % 26 = 'r', and it wraps after
  // 'z', so 12 bytes read rstuvwxyzabc.
  const std::uint64_t n = vexa6::driver::BufferBytes(code, sent, r.reg);
  if (buffer)
    for (std::uint64_t i = 0; i < n; ++i)
      static_cast<char*>(buffer)[i] = static_cast<char>('a' + (i + code) % 26);
  return 1;
}

// One call of every request code, each result and filled buffer written
// down.
std::vector<std::string> Session() {
  CBaseMod m;
  std::vector<std::string> out;
  // What the call left is read after it (arguments have no order).
  auto note = [&](const char* what, long long v, std::function<std::string()> left = nullptr) {
    // Without a function the entry still ends in a space, which is why the test below looks for
    // "GetModuleID=142 " with one.
    out.push_back(std::string(what) + "=" + std::to_string(v) + " " + (left ? left() : ""));
  };
  // Room for the largest read, 2048 bytes, and one more. The zero fill gives bytes that no call
  // wrote the same value in both runs; later calls see what earlier ones left here.
  char buf[2049] = {};
  // The length is taken by reference and read when note() runs the function. Taken by value, it
  // could still be the 64 from before the call and not the 5 that came back.
  auto text = [&](const unsigned& n) { return [&] { return std::string(buf, n); }; };
  auto number = [](const auto& v) { return [&] { return std::to_string(v); }; };
  // five is the cap that Script puts on a read; the others are the byte counts asked for in the
  // calls below.
  const unsigned five = 5, eeprom = 128, extended = 2048, serial = 12, info = 30, ee = 20;
  note("GetVersion", m.GetVersion());
  note("DetectHardware", m.DetectHardware());
  unsigned slots[27];
  note("ScanHardware", m.ScanHardware(slots));
  note("PollProcessState", m.PollProcessState());
  note("UnMaskModuleInter", m.UnMaskModuleInter());
  note("MaskModuleInter", m.MaskModuleInter());
  DIOC_REGS regs;
  regs.reg[0] = 0x4F03;
  note("SoftInt", m.SoftInt(0x10, &regs), number(regs.reg[1]));
  // The waits are made for their requests alone, with nothing noted: the recording has to contain
  // each entry of the request table.
  m.WaitForMilli(5);
  m.WaitForMicro(7);
  note("WriteIO", m.WriteIO(3, 2, 0x55));
  unsigned char byte = 0;
  note("ReadIO", m.ReadIO(3, 2, &byte), number(byte));
  note("SystIO", m.SystIO(29, 8, 1));
  note("ReadRAM", m.ReadRAM(0x1000, buf, 16), text(five));
  note("WriteDirectIO", m.WriteDirectIO(0x3C0, 1));
  note("ReadDirectIO", m.ReadDirectIO(0x3C1, &byte), number(byte));
  std::uint32_t table[3] = {(3u << 16) | 1, 2, 0x80000 | 7};
  char seqOut[8] = {};
  note("ExecSequence", m.ExecSequence(3, seqOut, table, 1, "wd"));
  note("SendModuleCommand", m.SendModuleCommand(3, ">v<", 3, 0, 0x80, 0x80));
  unsigned length = 64;
  note("ReadBytesFromModule", m.ReadBytesFromModule(3, buf, &length, 0), text(length));
  // The call above has replaced the 64 by the length it got, so the offer must be made again.
  length = 64;
  note("ReadStringFromModule", m.ReadStringFromModule(3, buf, &length, 0), text(length));
  note("WriteBytesToModule", m.WriteBytesToModule(3, "\x01\x02", 2));
  note("EnablePolling", m.EnablePolling(3, 0x80, 0, 0x80));
  note("WaitEmptyFifoIn", m.WaitEmptyFifoIn(3));
  note("IsEmptyFifo", m.IsEmptyFifo(3));
  m.CleanFifo(3);
  note("WaitForAvailable", m.WaitForAvailable(3, 100));
  note("WriteIOWord", m.WriteIOWord(3, 4, 0x1234));
  unsigned short word = 0;
  note("ReadIOWord", m.ReadIOWord(3, 4, &word), number(word));
  unsigned trace[4] = {};
  note("XferOTDRTrace", m.XferOTDRTrace(3, trace, 4, 1, 2));
  std::uint32_t inter[2] = {1, 2};
  note("EnableInterSrv", m.EnableInterSrv(3, inter, 2));
  note("DisableInterSrv", m.DisableInterSrv(3));
  note("ReadBC", m.ReadBC(3, 32, buf), text(five));
  note("NbBytesBC", m.NbBytesBC(3));
  note("CleanBC", m.CleanBC(3));
  note("RegisterApp", m.RegisterApp(3, 0x1234));
  note("GetModuleWithHandle", m.GetModuleWithHandle(0x1234));
  note("GetHandleWithModule", static_cast<long long>(m.GetHandleWithModule(3)));
  note("ReadStandardEeprom", m.ReadStandardEeprom(3, buf, 128), text(eeprom));
  // Sends back the 128 bytes the read above left in buf. In a replay this request matches only if
  // that read was answered byte for byte; WriteExtendedEeprom below does the same with 40 of its
  // 2048 bytes.
  note("WriteStandardEeprom", m.WriteStandardEeprom(3, buf, 128));
  note("GetStandardEEInfos", m.GetStandardEEInfos(3, buf, 20), text(ee));
  note("GetModuleID", m.GetModuleID(3));
  note("GetModuleSerialNum", m.GetModuleSerialNum(3, buf, 12), text(serial));
  note("GetModuleVersion", m.GetModuleVersion(3));
  note("GetModuleAddInfos", m.GetModuleAddInfos(3, buf, 30), text(info));
  note("ReadExtendedEeprom", m.ReadExtendedEeprom(3, buf, 2048), text(extended));
  note("WriteExtendedEeprom", m.WriteExtendedEeprom(3, buf, 40));
  note("TurnModuleOn", m.TurnModuleOn(3, 0));
  note("TurnModuleOff", m.TurnModuleOff(3));
  note("IsModuleOn", m.IsModuleOn(3));
  note("IsModuleDetected", m.IsModuleDetected(3));
  note("RebootProcessor", m.RebootProcessor());
  note("GetNbModulesDetected", m.GetNbModulesDetected());
  return out;
}

// The test framework builds a new fixture for each test, so no recording is carried from one to
// the next.
class ReplayTest : public ::testing::Test {
 protected:
  ScopedRegistry registry;
  ScopedTempDir dir;
  // Uses dir, so it has to be declared after it.
  std::string rec = dir.Path() + "/session.rec";

  // The session against the scripted frame, recorded.
  std::vector<std::string> Record() {
    auto fake = std::make_shared<CFakeDriver>();
    fake->SetHandler(Script);
    // Declared before the driver, hence set when the driver is installed and unset only after the
    // driver is destroyed.
    ScopedEnv record("VEXA_RECORD", rec);
    ScopedDriver driver(fake);
    std::vector<std::string> results = Session();
    // One exchange becomes one line of the file, so this count is later compared with the number
    // of lines less the header.
    m_recordedExchanges = fake->Exchanges().size();
    return results;
  }

  std::shared_ptr<CReplayDriver> Replay(
      const std::string& text,
      CReplayDriver::Match match = CReplayDriver::Match::IN_ORDER_PER_THREAD) {
    WriteFile(rec, text);
    auto replay = std::make_shared<CReplayDriver>(rec, match);
    // Expected divergences should not fill stderr. A test that checks the printed message turns
    // reporting on again.
    replay->SetReporting(false);
    return replay;
  }

  // Stays 0 until Record() has run.
  std::size_t m_recordedExchanges = 0;
};

TEST_F(ReplayTest, RecordedSessionOfEveryRequestReplaysTheSame) {
  const std::vector<std::string> recorded = Record();
  // The frame's own answers came through (not merely successes).
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "GetModuleID=142 "), recorded.end());
  // Five bytes out of 64 offered, in the letters of the fill: the returned length and the buffer
  // must both have come through.
  EXPECT_NE(std::find(recorded.begin(), recorded.end(), "ReadBytesFromModule=1 tuvwx"),
            recorded.end());

  struct stat st {};
  ASSERT_EQ(stat(rec.c_str(), &st), 0);
  // The mask keeps the nine permission bits: the owner may read and write the recording, nobody
  // else may do either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> lines = Lines(ReadFile(rec));
  // Stops the test on a mismatch, because lines[0] and the loop below rely on the lines being
  // there.
  ASSERT_EQ(lines.size(), m_recordedExchanges + 1);
  EXPECT_EQ(lines[0].rfind("#vexa6-record 1 pid ", 0), 0u);
  // Indexed by request code, so it has to grow before a request with code 64 or more is added.
  std::vector<bool> seen(64);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Cuts the line after the code, then takes its last word: "... T1 43 GetModuleSerialNum ..."
    // becomes "... T1 43" and then 43. Session() starts no other thread, so T1 is expected on each
    // line.
    const std::string code = lines[i].substr(0, lines[i].find(' ', lines[i].find(" T1 ") + 4));
    seen[std::stoul(code.substr(code.rfind(' ') + 1))] = true;
  }
  // Goes through the library's own table, so a request added there but not called in Session()
  // fails here under its name.
  for (const auto& request : vexa6::driver::REQUESTS)
    EXPECT_TRUE(seen[request.code]) << request.name << " is not in the recording";
  // The words that name a caller's buffer are left out, so that two runs of
  // one session give the same lines but for the times.
  EXPECT_NE(ReadFile(rec).find(" T1 43 GetModuleSerialNum 3,0,12,0,@,0 ok 3,143,12,0,@,0 "
                               "buffer=#7273747576"),
            std::string::npos);

  // Built directly and not through Replay(), which would first write its text over the recording.
  auto replay = std::make_shared<CReplayDriver>(rec);
  replay->SetReporting(false);
  {
    ScopedDriver driver(replay);
    EXPECT_EQ(Session(), recorded);
  }
  for (const auto& d : replay->Divergences()) ADD_FAILURE() << d.text;
  // A run that stopped early would show no divergence; the exchanges left over give it away.
  EXPECT_EQ(replay->Remaining(), 0u);
  EXPECT_EQ(replay->Error(), "");
}

TEST_F(ReplayTest, ReplayEnvironmentOpensTheRecordingInPlaceOfTheDevice) {
  const std::vector<std::string> recorded = Record();
  // Record() has already unset VEXA_RECORD when it returns, so this replay is not recorded in
  // turn.
  ScopedEnv replay("VEXA_REPLAY", rec);
  ScopedDriver driver(nullptr);  // no device of the test's own: the environment decides
  // An opened recording counts as a present driver.
  EXPECT_EQ(IsDriverPresent(), 1);
  EXPECT_EQ(Session(), recorded);
}

// The two threads interleave differently in each run, so a single common order could not be
// replayed. Each thread's lines have to be matched among themselves.
TEST_F(ReplayTest, RecordingAndReplayKeepThePollingThreadApart) {
  {
    auto fake = std::make_shared<CFakeDriver>();
    fake->SetHandler(Script);
    ScopedEnv record("VEXA_RECORD", rec);
    ScopedDriver driver(fake);
    CBaseMod m;
    ASSERT_EQ(m.StartPollingThread(), 1);
    // At least 3 polls must have reached the frame before the application's request is made, so
    // that the recording has lines of both threads.
    while (fake->Exchanges(vexa6::driver::REQ_POLL_PROCESS_STATE).size() < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(m.GetModuleID(3), 142);
    // The thread has to end inside the block, before the module and the driver it polls are
    // destroyed.
    m.StopPollingThread();
  }
  const std::string text = ReadFile(rec);
  EXPECT_NE(text.find(" P 4 PollProcessState 0,0,0,0,0,0 ok "), std::string::npos);
  EXPECT_NE(text.find(" T1 42 GetModuleID "), std::string::npos);

  auto replay = std::make_shared<CReplayDriver>(rec);
  replay->SetReporting(false);
  ScopedDriver driver(replay);
  CBaseMod m;
  // The application's request is answered whatever the polling thread took.
  ASSERT_EQ(m.StartPollingThread(), 1);
  EXPECT_EQ(m.GetModuleID(3), 142);
  // Polls beyond those recorded diverge on their own thread only.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Live polling soon runs past the recorded polls. The deadline bounds the wait should no
  // divergence come, and the assertion on an empty list then fails.
  while (replay->Divergences().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Stopped before the list is copied, so that it no longer grows while it is checked.
  m.StopPollingThread();
  const auto divergences = replay->Divergences();
  ASSERT_FALSE(divergences.empty());
  for (const auto& d : divergences) EXPECT_EQ(d.thread, "P") << d.text;
  EXPECT_EQ(replay->Remaining(), 0u);
}

const char OPENING[] = "#vexa6-record 1 pid 77 time 5000\n";
// A frame of a simulated wavelength meter streaming in slot 3 beside a
// real module in slot 5, the driver polling thread running, all under a
// stepped clock. The frame's driver takes its time: every tenth poll keeps
// the polling thread 3 ms, and a wait for the real module's answer keeps
// the application 700 ms. A replay that answered at once would poll more
// often than recorded and see fewer readings of the simulated module.
struct SSteppedRun {
  // Each entry is name=value@tick, so a right answer at a wrong tick also fails the comparison.
  std::vector<std::string> results;
  std::vector<std::string> messages;  // what came to slot 3's window, with its tick
  std::string readings;
};

// The settings put a simulated module in SIMULATED; REAL is the one slot that SlowFrame reports as
// detected.
constexpr unsigned SIMULATED = 3, REAL = 5;

// Makes the same calls for the recording and for each replay, with only the device exchanged. The
// start tick 5000, the stepped clock and the seed 1 are set anew each time, so that two runs start
// alike.
SSteppedRun SteppedSession(std::shared_ptr<CDriverDevice> device) {
  auto clock = std::make_shared<CTestClock>(5000);
  clock->SetStepped(true);
  SetClock(clock);
  VexaSRand(1);
  SSteppedRun run;
  {
    // The block ends before the clock is taken away, so the driver, the module and the window are
    // still destroyed under the test clock.
    ScopedDriver driver(std::move(device));
    vexa6::test::SimulatorSettings settings;
    settings.Add(SIMULATED, 322);
    CSimulMod sim;
    CMessageWindow window;
    sim.RegisterApp(SIMULATED, window.GetHandle());
    // Empties the window's queue without waiting, then makes one read of the simulated module. It
    // is called after the clock has moved, so the ticks it notes show what that step brought.
    auto take = [&] {
      MSG m;
      while (window.WaitMessage(m, 0))
        run.messages.push_back(std::to_string(m.message) + "/" + std::to_string(m.wParam) + "@" +
                               std::to_string(VexaGetTickCount()));
      char bc[512];
      const int n = sim.ReadBC(SIMULATED, sizeof bc, bc);
      // A result of 0 or less adds nothing; cast to an unsigned size, a negative one would become
      // a huge length.
      if (n > 0) run.readings.append(bc, static_cast<std::size_t>(n));
    };
    auto note = [&](const char* what, long long v) {
      // The call's result is computed before this body runs, so the tick is the one at which the
      // call returned.
      run.results.push_back(std::string(what) + "=" + std::to_string(v) + "@" +
                            std::to_string(VexaGetTickCount()));
    };
    note("StartPollingThread", sim.StartPollingThread());
    note("EnableInterSrv", sim.EnableInterSrv(SIMULATED, nullptr, 0));
    sim.SendModuleCommand(SIMULATED, ">*<", 3, 0, 0, 0);
    note("GetModuleID", sim.GetModuleID(REAL));
    // These 600 ms, the 700 of the wait and the 450 further down make up the 1,750 ms against
    // which the polls are counted.
    clock->Advance(600);
    take();
    // Asks for 250 ms but is answered after 700, so its tick shows the time the device took and
    // not the timeout.
    note("WaitForAvailable", sim.WaitForAvailable(REAL, 250));
    take();
    note("GetModuleID", sim.GetModuleID(REAL));
    clock->Advance(450);
    take();
    note("StopPollingThread", sim.StopPollingThread());
    sim.SetInterMode(0);
    note("DisableInterSrv", sim.DisableInterSrv(SIMULATED));
  }
  SetClock(nullptr);
  return run;
}

int SlowFrame(std::uint32_t code, DIOC_REGS& r, void*, const void*) {
  // Atomic because the handler can be entered from the polling thread and from the application.
  static std::atomic<unsigned> polls{0};
  switch (code) {
    case vexa6::driver::REQ_POLL_PROCESS_STATE:
      if (++polls % 10 == 0) VexaSleep(3);
      return 1;
    case vexa6::driver::REQ_IS_MODULE_DETECTED: r.reg[0] = r.reg[0] == REAL; return 1;
    // The answer depends on the tick: 1000 at tick 5000, 1600 at 5600. A replay that drifted would
    // be out of step with the results noted here.
    case vexa6::driver::REQ_GET_MODULE_ID: r.reg[1] = VexaGetTickCount() - 4000; return 1;
    case vexa6::driver::REQ_WAIT_FOR_AVAILABLE: VexaSleep(700); return 1;
    default: return 1;
  }
}

TEST_F(ReplayTest, SteppedSessionWithThePollingThreadReplaysAtTheRecordedTicks) {
  auto fake = std::make_shared<CFakeDriver>();
  fake->SetHandler(SlowFrame);
  SSteppedRun recorded;
  {
    ScopedEnv record("VEXA_RECORD", rec);
    recorded = SteppedSession(fake);
  }
  const std::size_t polls = fake->Exchanges(vexa6::driver::REQ_POLL_PROCESS_STATE).size();
  // The slow polls left gaps: fewer passes than the 1,750 milliseconds.
  EXPECT_GT(polls, 1000u);
  EXPECT_LT(polls, 1700u);
  const std::string text = ReadFile(rec);
  // The +3 is the time the exchange took, here one of the slow polls.
  EXPECT_NE(text.find("+3 P 4 PollProcessState 0,0,0,0,0,0 ok 0,0,0,0,0,0\n"), std::string::npos);
  // Sent 600 ms after the start and answered 700 ms later; the 250 among the words is the timeout
  // asked for.
  EXPECT_NE(text.find(" 600+700 T1 26 WaitForAvailable 5,0,0,250,0,0 ok "), std::string::npos);
  ASSERT_GE(recorded.messages.size(), 3u);  // readings came before, during and after the wait

  // The second round starts from the same file, so it would show if a replay had changed the
  // recording or left state behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto replay = std::make_shared<CReplayDriver>(rec);
    replay->SetReporting(false);
    const SSteppedRun replayed = SteppedSession(replay);
    for (const auto& d : replay->Divergences()) ADD_FAILURE() << d.text;
    EXPECT_EQ(replay->Remaining(), 0u);
    EXPECT_EQ(replayed.results, recorded.results);
    EXPECT_EQ(replayed.messages, recorded.messages);
    EXPECT_EQ(replayed.readings, recorded.readings);
  }
}

TEST_F(ReplayTest, AnswersAreHeldOnlyUnderASteppedClock) {
  const std::string text = std::string(OPENING) +
                           "0 0+40 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,142,0,0,0,0\n"
                           "9 60 T1 42 GetModuleID 5,0,0,0,0,0 ok 5,152,0,0,0,0\n";
  for (bool stepped : {false, true}) {
    SCOPED_TRACE(stepped);
    // Starts at 7000 although the header says 5000: the times in the recording count from the
    // start of the run, not from a fixed tick.
    auto clock = std::make_shared<CTestClock>(7000);
    clock->SetStepped(stepped);
    SetClock(clock);
    {
      ScopedDriver driver(Replay(text));
      CBaseMod m;
      EXPECT_EQ(m.GetModuleID(3), 142);
      // Recorded as sent at 0 and answered 40 ms later, so the stepped clock is moved from 7000 to
      // 7040.
      EXPECT_EQ(VexaGetTickCount(), stepped ? 7040u : 7000u);
      clock->Advance(5);
      // Due at 60 ms; a caller later than that is answered at once.
      EXPECT_EQ(m.GetModuleID(5), 152);
      // The stepped run is at 7045 by now and is held until 7000 + 60; the other one is at 7005
      // and stays there.
      EXPECT_EQ(VexaGetTickCount(), stepped ? 7060u : 7005u);
    }
    SetClock(nullptr);
  }
}

const char TWO_SLOTS[] =
    "0 0 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,142,0,0,0,0\n"
    "9 0 T1 42 GetModuleID 5,0,0,0,0,0 ok 5,152,0,0,0,0\n"
    "20 0 T1 18 SendModuleCommand 3,128,3,10000,0,@ ok 3,128,3,10000,0,@ data=#3E763C\n";

TEST_F(ReplayTest, DivergenceFailsTheExchangeAndSaysWhatWasExpected) {
  auto replay = Replay(std::string(OPENING) + TWO_SLOTS);
  ScopedDriver driver(replay);
  CBaseMod m;
  EXPECT_EQ(m.GetModuleID(4), 0);  // slot 4 where slot 3 was recorded
  EXPECT_EQ(m.GetModuleVersion(3), 0);
  // The recording was not advanced by either: the recorded run goes on.
  EXPECT_EQ(m.GetModuleID(3), 142);
  EXPECT_EQ(m.GetModuleID(5), 152);
  EXPECT_EQ(m.SendModuleCommand(3, ">w<", 3, 0, 0x80, 0), 0);  // other bytes, other status
  EXPECT_EQ(m.SendModuleCommand(3, ">v<", 3, 0, 0x80, 0), 1);
  EXPECT_EQ(m.GetModuleID(3), 0);  // nothing left

  const auto d = replay->Divergences();
  // One each for the slot, the request, the data and the end of the recording. The elements are
  // read below, so a wrong count stops the test.
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].thread, "T1");
  EXPECT_EQ(d[0].code, 42u);
  EXPECT_EQ(d[0].line, 2u);
  EXPECT_NE(d[0].text.find("sent GetModuleID(slot 4) where line 2 of the recording has "
                           "GetModuleID(slot 3)"),
            std::string::npos)
      << d[0].text;
  EXPECT_NE(d[1].text.find("GetModuleVersion(slot 3)"), std::string::npos) << d[1].text;
  EXPECT_NE(d[2].text.find("data #3E773C"), std::string::npos) << d[2].text;
  EXPECT_NE(d[2].text.find("data #3E763C"), std::string::npos) << d[2].text;
  // With nothing left to compare with, there is no line to name.
  EXPECT_EQ(d[3].line, 0u);
  EXPECT_NE(d[3].text.find("no more exchanges"), std::string::npos) << d[3].text;
}

TEST_F(ReplayTest, DivergenceIsReportedOncePerThread) {
  auto replay = Replay(std::string(OPENING) + TWO_SLOTS);
  replay->SetReporting(true);
  ScopedDriver driver(replay);
  CBaseMod m;
  testing::internal::CaptureStderr();
  m.GetModuleID(9);
  m.GetModuleID(9);
  const std::string err = testing::internal::GetCapturedStderr();
  // The second divergence is not printed but still counted, as the size of 2 below shows.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("thread T1 sent GetModuleID(slot 9)"), std::string::npos) << err;
  EXPECT_EQ(replay->Divergences().size(), 2u);
}

TEST_F(ReplayTest, MatchingByCodeAndSlotIgnoresTheOrderAcrossSlots) {
  for (auto match :
       {CReplayDriver::Match::IN_ORDER_PER_THREAD, CReplayDriver::Match::BY_CODE_AND_SLOT}) {
    auto replay = Replay(std::string(OPENING) + TWO_SLOTS, match);
    ScopedDriver driver(replay);
    CBaseMod m;
    const bool bySlot = match == CReplayDriver::Match::BY_CODE_AND_SLOT;
    EXPECT_EQ(m.GetModuleID(5), bySlot ? 152 : 0);
    EXPECT_EQ(m.GetModuleID(3), 142);
    EXPECT_EQ(replay->Divergences().size(), bySlot ? 0u : 1u);
  }
  // The same choice for a replay opened by the environment.
  WriteFile(rec, std::string(OPENING) + TWO_SLOTS);
  ScopedEnv replay("VEXA_REPLAY", rec);
  struct Case {
    const char* mode;
    int first;  // GetModuleID(5) before GetModuleID(3)
    const char* said;
  } cases[] = {{"in-order", 0, ""},
               {"code-and-slot", 152, ""},
               {"by-slot", 0,
                "vexa6: VEXA_REPLAY_MATCH: 'by-slot' is not a match mode (in-order or "
                "code-and-slot); matching in order\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set before the driver is installed, because the mode is read, and an unknown one complained
    // about, at that moment.
    ScopedEnv mode("VEXA_REPLAY_MATCH", c.mode);
    testing::internal::CaptureStderr();
    ScopedDriver driver(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    CBaseMod m;
    testing::internal::CaptureStderr();  // the divergence of in-order
    EXPECT_EQ(m.GetModuleID(5), c.first);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.GetModuleID(3), 142);
  }
}

TEST_F(ReplayTest, TruncatedLastLineIsLeftOutAndSaid) {
  const std::string text = std::string(OPENING) + TWO_SLOTS;
  auto replay = Replay(text.substr(0, text.size() - 10));  // the last line cut
  // A cut last line does not refuse the file: it opens with the lines before it, and Error() says
  // what was dropped.
  ASSERT_TRUE(replay->Open());
  EXPECT_NE(replay->Error().find("line 4: cut short"), std::string::npos) << replay->Error();
  EXPECT_EQ(replay->Remaining(), 2u);
}

TEST_F(ReplayTest, RecordingThatCannotBeReadIsRefusedWithItsReason) {
  // A valid exchange, so that the cases with a wrong or absent header are refused because of the
  // header.
  const std::string line = "0 0 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,142,0,0,0,0\n";
  struct Case {
    std::string text;
    const char* reason;
  } cases[] = {
      {"#vexa6-record 2 pid 1 time 0\n" + line,
       "line 1: recording format version 2 is not known (this library reads version 1)"},
      {"#vexa6-trace 1 pid 1 time 0\n", "line 1: not a recording of driver exchanges"},
      {line, "line 1: not a recording of driver exchanges"},
      {"", "empty"},
      {OPENING + std::string("0 0 T0 42 GetModuleID 3,0,0,0,0,0 ok 3,0,0,0,0,0\n"),
       "line 2: bad thread 'T0'"},
      {OPENING + std::string("0 0 T1 42 GetModuleVersion 3,0,0,0,0,0 ok 3,0,0,0,0,0\n"),
       "line 2: request 42 is GetModuleID, not 'GetModuleVersion'"},
      {OPENING + std::string("0 0 T1 42 GetModuleID 3,0,@,0,0,0 ok 3,0,0,0,0,0\n"),
       "line 2: bad block sent"},
      {OPENING + std::string("0 0 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,0,0,0,0,0 buffer=#41\n"),
       "line 2: buffer bytes where no buffer was sent"},
      {OPENING + std::string("0 0 T1 43 GetModuleSerialNum 3,0,9,0,@,0 ok 3,0,9,0,@,0 "
                             "buffer=#41~9\n"),
       "line 2: bytes cut short"},
      {OPENING + std::string("0 0 T1 43 GetModuleSerialNum 3,0,9,0,@,0 ok 3,0,9,0,@,0 "
                             "buffer=#41\n"),
       "line 2: buffer of 1 bytes where the request has 9"},
      {OPENING + std::string("0 0 T1 21 WriteBytesToModule 3,0,2,0,0,@ ok 3,0,2,0,0,@ "
                             "data=#41\n"),
       "line 2: data of 1 bytes where the request has 2"},
      {OPENING + std::string("0 0+0 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,0,0,0,0,0\n"),
       "line 2: bad time '0 0+0'"},
      {OPENING + std::string("0 0+1+1 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,0,0,0,0,0\n"),
       "line 2: bad time '0 0+1+1'"},
      {OPENING + std::string("0 +1 T1 42 GetModuleID 3,0,0,0,0,0 ok 3,0,0,0,0,0\n"),
       "line 2: bad time '0 +1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The driver object exists even for a bad file; reading the file is left to Open(), and
    // Error() can then be asked.
    auto replay = Replay(c.text);
    EXPECT_FALSE(replay->Open());
    EXPECT_NE(replay->Error().find(c.reason), std::string::npos) << replay->Error();
  }
  // The library entry runs without the driver and says why.
  WriteFile(rec, cases[0].text);
  ScopedEnv replayEnv("VEXA_REPLAY", rec);
  // The reason is printed while the driver is being installed, so the capture has to start before
  // that.
  testing::internal::CaptureStderr();
  ScopedDriver driver(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(IsDriverPresent(), 0);
  EXPECT_NE(err.find("VEXA_REPLAY: " + rec + ": line 1: recording format version 2"),
            std::string::npos)
      << err;
}

TEST_F(ReplayTest, TraceDecoderReadsARecording) {
  Record();
  CTraceDecoder decoder;
  // DecodeLine() adds to out, so the searches after the loop cover the whole recording.
  std::string out, error;
  // One decoder gets the lines in file order, the header first, since that line settles which kind
  // of file it reads.
  for (const std::string& line : Lines(ReadFile(rec)))
    ASSERT_TRUE(decoder.DecodeLine(line, &out, &error)) << line << ": " << error;
  EXPECT_NE(out.find("opens the recording of driver exchanges"), std::string::npos);
  EXPECT_NE(out.find("[T1] GetModuleID(slot 3) -> ok: id 142\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[T1] WaitForAvailable(slot 3, timeout 100) -> failed\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("GetModuleSerialNum(slot 3, length 12, serial (buffer)) -> ok: word 1 143\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" buffer \"rstuvwxyzabc\"\n"), std::string::npos) << out;
  // A recording's line in a trace, and the other way round, are refused.
  CTraceDecoder trace;
  ASSERT_TRUE(trace.DecodeLine("#vexa6-trace 1 pid 1 time 0", &out, &error));
  EXPECT_FALSE(trace.DecodeLine(Lines(ReadFile(rec))[0], &out, &error));
}

}  // namespace
