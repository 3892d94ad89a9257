// The fixture of the power-meter family's tests: one simulator with a slot
// for each of its interpreters, a window for the completion messages, and a
// test clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace vexa6::test {

class PowerMeterTest : public ::testing::Test {
 public:
  // Slots and their module IDs.
  static constexpr unsigned PM1 = 3, PM4 = 4, CPM = 5, ORL = 6, PDL = 7, CPM21 = 8;

 protected:
  ScopedRegistry registry;
  ScopedDriver driver{Absent()};
  std::shared_ptr<CTestClock> clock = std::make_shared<CTestClock>();
  SimulatorSettings sim;
  CMessageWindow window;

  static std::shared_ptr<CFakeDriver> Absent() {
    auto f = std::make_shared<CFakeDriver>();
    f->SetPresent(false);
    return f;
  }

  void SetUp() override {
    SetClock(clock);
    ASSERT_TRUE(window.IsValid());
    sim.Add(PM1, 1);
    sim.Add(PM4, 5);
    sim.Add(CPM, 20);
    sim.Add(ORL, 66);
    sim.Add(PDL, 286);
    sim.Add(CPM21, 21);
    for (unsigned slot : {CPM21, PM4, CPM, ORL, PDL, PM1})
      sim.RegisterApp(slot, window.GetHandle());
  }

  void TearDown() override {
    sim.StopPollingThread();
    SetClock(nullptr);
  }

  // Sends frame without notification and returns every reply byte waiting.
  std::string Query(unsigned slot, const std::string& frame) {
    sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, 0, 0);
    return TakeOutput(slot);
  }

  // Sends frame with notification; the message posted (WM_MOD_CMD_DONE or
  // WM_MOD_CMD_ERROR), 0 when none came.
  unsigned Send(unsigned slot, const std::string& frame) {
    EXPECT_EQ(sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0,
                                    0x80, 0x80),
              1);
    MSG m{};
    return window.WaitMessage(m, 5000) ? m.message : 0;
  }

  // Sends frames, each of which must complete with WM_MOD_CMD_DONE.
  void Done(unsigned slot, std::initializer_list<const char*> frames) {
    for (const char* f : frames) ASSERT_EQ(Send(slot, f), WM_MOD_CMD_DONE) << f;
  }

  std::string TakeOutput(unsigned slot) {
    std::string out;
    char buf[4097];
    for (;;) {
      unsigned n = sizeof buf - 1;
      if (!sim.ReadBytesFromModule(slot, buf, &n, 0) || n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  // One call of the current interpreter's emission; what it appended to the
  // BC buffer, which must be as much as it announced.
  std::string Emit(unsigned slot) {
    auto parser = sim.CurrentParser();
    EXPECT_TRUE(parser);
    if (!parser) return {};
    sim.CleanBC(slot);
    const unsigned announced = parser->IsInterRequested();
    std::vector<char> buf(65536);
    const unsigned short got = sim.ReadBC(slot, 65535, buf.data());
    EXPECT_EQ(got, announced);
    return std::string(buf.data(), got);
  }

  // The same for an interpreter that streams into the output FIFO.
  std::string EmitToFifo(unsigned slot) {
    auto parser = sim.CurrentParser();
    EXPECT_TRUE(parser);
    if (!parser) return {};
    const std::string before = TakeOutput(slot);
    EXPECT_EQ(before, "");
    const unsigned announced = parser->IsInterRequested();
    const std::string out = TakeOutput(slot);
    EXPECT_EQ(out.size(), announced);
    return out;
  }
};

// Whether text matches pattern, where "#" stands for any decimal digit.
inline bool Matches(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

// Byte i of bytes as an unsigned number.
inline unsigned Byte(const std::string& bytes, std::size_t i) {
  return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0x100;
}

// The first four bytes of a packet and its reading field.
inline std::string Head(const std::string& packet) { return packet.substr(0, 4); }
inline std::string Field(const std::string& packet) { return packet.substr(4, 11); }

}  // namespace vexa6::test
