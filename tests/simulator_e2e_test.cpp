// A simulated module used as an application uses it, end to end, and the
// simulator under several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using vexa6::test::AbsentDriver;
using vexa6::test::ScopedDriver;
using vexa6::test::ScopedRegistry;
using vexa6::test::SimulatorSettings;

TEST(EndToEnd, BytesBecomeAReplyThenStreamedDataAndAMessage) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 321);
  CSimulMod sim;
  CMessageWindow window;
  ASSERT_TRUE(window.IsValid());
  ASSERT_EQ(sim.RegisterApp(3, window.GetHandle()), 1);

  // The identity query, written in two pieces as a slow writer would.
  ASSERT_EQ(sim.WriteBytesToModule(3, ">", 1), 1);
  ASSERT_EQ(sim.WriteBytesToModule(3, "i<", 2), 1);
  char reply[64];
  unsigned n = 63;
  ASSERT_EQ(sim.ReadBytesFromModule(3, reply, &n, 0), 1);
  ASSERT_EQ(n, 18u);
  EXPECT_EQ(std::string(reply + 1, 16), "0400 1100 25 740");

  ASSERT_EQ(sim.EnableInterSrv(3, nullptr, 0), 1);
  ASSERT_EQ(sim.WriteBytesToModule(3, ">*<", 3), 1);
  int readings = 0;
  MSG m;
  while (readings < 2 && window.WaitMessage(m, 10000)) {
    ASSERT_EQ(m.message, WM_MOD_DATA_READY);
    char data[128] = {};
    const unsigned short got = sim.ReadBC(3, static_cast<unsigned short>(m.wParam), data);
    ASSERT_EQ(got, m.wParam);
    double wl = 0, power = 0;
    unsigned status = 0;
    ASSERT_EQ(std::sscanf(data, "%lf %lf 0x%x", &wl, &power, &status), 3) << data;
    EXPECT_GT(wl, 1554.0);
    EXPECT_LT(wl, 1557.0);
    ++readings;
  }
  EXPECT_EQ(readings, 2);
  sim.WriteBytesToModule(3, ">!<", 3);
  EXPECT_EQ(sim.DisableInterSrv(3), 1);
}

// Two threads command two slots of one simulator (so the interpreter is
// replaced again and again under the polling thread), a third reads what
// streams in. Bounded in time; the sanitizers judge the rest.
TEST(Stress, CommandsForTwoSlotsWhileThePollingThreadStreams) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  SimulatorSettings settings;
  settings.Add(3, 321);
  settings.Add(4, 322);
  CSimulMod sim;
  CMessageWindow window;
  sim.RegisterApp(3, window.GetHandle());
  ASSERT_EQ(sim.EnableInterSrv(3, nullptr, 0), 1);

  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  auto commander = [&](unsigned slot) {
    const char* commands[] = {">*<", ">?<", ">i<", ">v<", ">t<", ">!<", ">*<", ">B<"};
    char buf[256];
    for (int i = 0; !stop.load(); ++i) {
      const char* c = commands[i % 8];
      sim.SendModuleCommand(slot, c, 3, 0, i % 3 == 0 ? 0x80 : 0, 0x80);
      sim.WriteBytesToModule(slot, c, 3);
      unsigned n = sizeof buf - 1;
      sim.ReadBytesFromModule(slot, buf, &n, 0);
      unsigned char v;
      sim.ReadIO(slot, 4, &v);
      sim.ReadIO(slot, 2, &v);
      frames.fetch_add(1);
    }
  };
  std::thread a(commander, 3u);
  std::thread b(commander, 4u);
  std::thread reader([&] {
    char buf[4096];
    MSG m;
    while (!stop.load()) {
      window.WaitMessage(m, 5);
      sim.ReadBC(3, sizeof buf, buf);
      sim.NbBytesBC(3);
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    sim.SetTruePollingMode(1);
    sim.EnablePolling(3, 0x04, 0, 0x04);
    sim.SetStatusBits(0x04);
    sim.ClearStatusBits(0x04);
    sim.SetTruePollingMode(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  a.join();
  b.join();
  reader.join();
  sim.SetInterMode(0);
  EXPECT_EQ(sim.DisableInterSrv(3), 1);
  EXPECT_GT(frames.load(), 10);
}

}  // namespace
