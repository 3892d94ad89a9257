// One simulator under several threads at once: commanders drive several
// slots (so the shared interpreter is replaced again and again under the
// polling thread), a reader takes the streamed data and the messages, and
// the main thread switches interrupt mode and moves the test clock. Each run
// is bounded in real time and ends by itself; the sanitizers judge races,
// and what was read from the BC buffer must be whole packets, all of them.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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

struct StressPlan {
  std::vector<std::uint32_t> ids;     // one slot each, from slot 3 up
  std::vector<std::string> commands;  // sent in turn to every slot
  unsigned commanders = 3;
  std::chrono::milliseconds length{1000};
};

struct StressResult {
  std::string bc;               // everything ReadBC gave, in order
  unsigned long announced = 0;  // the sum of WM_MOD_DATA_READY sizes
  unsigned long replyBytes = 0;
  unsigned long commandsSent = 0;
};

constexpr unsigned FIRST_SLOT = 3;

// Slot k of the plan's modules gets module ID ids[k]. The main slot (the
// registered one, whose window takes the streamed-data messages) is the first.
StressResult RunStress(const StressPlan& plan) {
  ScopedRegistry registry;
  ScopedDriver driver{AbsentDriver()};
  // Auto-advance: the commands' and sweeps' waits cost no real time. The
  // main loop also moves it, so that periodic streams come due.
  auto clock = std::make_shared<CTestClock>();
  SetClock(clock);
  SimulatorSettings settings;
  const unsigned slotCount = static_cast<unsigned>(plan.ids.size());
  for (unsigned k = 0; k < slotCount; ++k) settings.Add(FIRST_SLOT + k, plan.ids[k]);

  StressResult result;
  {
    CSimulMod sim;
    CMessageWindow window;
    EXPECT_TRUE(window.IsValid());
    // Every slot's completions go to the window too; the main slot last, as
    // registration makes the BC buffer afresh.
    for (unsigned k = slotCount; k-- > 0;) sim.RegisterApp(FIRST_SLOT + k, window.GetHandle());
    EXPECT_EQ(sim.EnableInterSrv(FIRST_SLOT, nullptr, 0), 1);
    sim.SetInterMode(1);

    std::atomic<bool> stop{false};
    std::atomic<unsigned long> replyBytes{0}, sent{0};
    auto commander = [&](unsigned which) {
      char buf[70000];
      for (unsigned i = which; !stop.load(); ++i) {
        // Coprime strides through slots and commands, different per thread.
        const unsigned slot = FIRST_SLOT + (i * 7 + which) % slotCount;
        const std::string& c = plan.commands[(i * 3 + which) % plan.commands.size()];
        const auto n = static_cast<unsigned>(c.size());
        if (i % 2) sim.SendModuleCommand(slot, c.data(), n, 0, i % 3 == 0 ? 0x80 : 0, 0x80);
        else sim.WriteBytesToModule(slot, c.data(), n);
        unsigned got = sizeof buf - 1;
        if (i % 5 == 0) sim.ReadStringFromModule(slot, buf, &got);
        else sim.ReadBytesFromModule(slot, buf, &got, 0);
        replyBytes.fetch_add(got);
        unsigned char v;
        sim.ReadIO(slot, 2, &v);
        sim.ReadIO(slot, 4, &v);
        sent.fetch_add(1);
      }
    };
    // The reader drains the BC buffer in pieces of varying size, so that
    // packets are split across reads and must join up again.
    std::atomic<bool> readerStop{false};
    auto read = [&](char* buf, unsigned short want) {
      const unsigned short n = sim.ReadBC(FIRST_SLOT, want, buf);
      result.bc.append(buf, n);
    };
    auto drainMessages = [&](unsigned waitMs) {
      MSG m;
      bool any = false;
      while (window.WaitMessage(m, any ? 0 : waitMs)) {
        any = true;
        if (m.message == WM_MOD_DATA_READY) result.announced += m.wParam;
      }
    };
    std::thread reader([&] {
      std::vector<char> buf(65535);
      for (unsigned i = 0; !readerStop.load(); ++i) {
        drainMessages(1);
        sim.NbBytesBC(FIRST_SLOT);
        read(buf.data(), static_cast<unsigned short>(i % 4 == 0 ? 65535 : 1 + i % 97));
      }
    });
    std::vector<std::thread> commanders;
    for (unsigned t = 0; t < plan.commanders; ++t) commanders.emplace_back(commander, t);

    const auto end = std::chrono::steady_clock::now() + plan.length;
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
      clock->Advance(10);
      if (i % 16 == 0) {
        sim.SetInterMode(0);
        sim.SetTruePollingMode(1);
        sim.EnablePolling(FIRST_SLOT, 0x04, 0, 0x04);
        sim.SetStatusBits(0x04);
        sim.ClearStatusBits(0x04);
        sim.SetTruePollingMode(0);
      }
      sim.SetInterMode(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (std::thread& t : commanders) t.join();
    // Once the polling thread has ended, every emission is in the buffer
    // and every announcement is posted.
    EXPECT_EQ(sim.DisableInterSrv(FIRST_SLOT), 1);
    readerStop = true;
    reader.join();
    std::vector<char> rest(65535);
    read(rest.data(), 65535);
    // Announcements still on their way (a full socket defers them).
    while (result.announced < result.bc.size()) {
      const unsigned long before = result.announced;
      drainMessages(5000);
      if (result.announced == before) break;
    }
    drainMessages(0);
    result.replyBytes = replyBytes.load();
    result.commandsSent = sent.load();
  }
  SetClock(nullptr);
  return result;
}

// Matches text against a pattern: '#' a decimal digit, '+' one or more,
// '%' a lower-case hex digit, anything else itself.
bool Matches(const char* text, std::size_t length, const char* pattern) {
  std::size_t i = 0;
  for (const char* p = pattern; *p; ++p) {
    auto digit = [&](std::size_t at) { return at < length && text[at] >= '0' && text[at] <= '9'; };
    if (*p == '#') {
      if (!digit(i++)) return false;
    } else if (*p == '+') {
      if (!digit(i)) return false;
      while (digit(i)) ++i;
    } else if (*p == '%') {
      if (i >= length || !std::strchr("0123456789abcdef", text[i]) || !text[i]) return false;
      ++i;
    } else if (i >= length || text[i++] != *p) {
      return false;
    }
  }
  return i == length;
}

// A power meter's reading field: sign, three digits, point, up to three
// decimal places (blanks after them), the exponent's sign and two digits.
bool IsReadingField(const std::string& f) {
  if (f.size() != 11 || (f[0] != '+' && f[0] != '-') || (f[8] != '+' && f[8] != '-')) return false;
  for (int k = 5; k < 8; ++k)
    if (!std::isdigit(static_cast<unsigned char>(f[k])) && f[k] != ' ') return false;
  return Matches(f.data() + 1, 4, "###.") && Matches(f.data() + 9, 2, "##");
}

TEST(StressSimulator, MatcherTakesWholeTextsOnly) {
  const struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"1555.013 20.10 0x60000400", "####.### +.## 0x%%%%%%%%", true},
      {"1555.013 0.00 0x50008000", "####.### +.## 0x%%%%%%%%", true},
      {"1555.013 20.10 0x6000040", "####.### +.## 0x%%%%%%%%", false},
      {"1555.013 20.10 0x600004000", "####.### +.## 0x%%%%%%%%", false},
      {"155.013 20.10 0x60000400", "####.### +.## 0x%%%%%%%%", false},
      {"1555.013 .10 0x60000400", "####.### +.## 0x%%%%%%%%", false},
      {"1555.013 20.10 0x6000040G", "####.### +.## 0x%%%%%%%%", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Matches(c.text, std::strlen(c.text), c.pattern), c.match) << c.text;
  for (const char* good : {"-017.456+00", "+020.12 -06", "-017.   +00", "+123.456+78"})
    EXPECT_TRUE(IsReadingField(good)) << good;
  for (const char* bad : {"-017.456+0", "017.456+000", "-017,456+00", "-017.4x6+00"})
    EXPECT_FALSE(IsReadingField(bad)) << bad;
}

// Readings of the wavelength meters: text, then its zero byte. Slot ID 2
// has no interpreter, so the polling thread also meets none.
TEST(StressSimulator, WavelengthReadingsArriveWholeWhileSlotsChange) {
  StressPlan plan;
  plan.ids = {322, 321, 2};
  // "C" and "N" wait seconds, on the test clock.
  plan.commands = {">*<", ">?<", ">i<", ">v<", ">t<", ">!<", ">*<", ">B<", ">Q<", ">C<", ">N<"};
  const StressResult r = RunStress(plan);
  EXPECT_GT(r.commandsSent, 10u);
  EXPECT_GT(r.replyBytes, 0u);
  ASSERT_FALSE(r.bc.empty()) << "nothing streamed";
  EXPECT_EQ(r.bc.back(), '\0') << "the last reading is cut";
  std::size_t at = 0, readings = 0;
  while (at < r.bc.size()) {
    const std::size_t zero = r.bc.find('\0', at);
    if (zero == std::string::npos) break;
    ASSERT_TRUE(Matches(r.bc.data() + at, zero - at, "####.### +.## 0x%%%%%%%%"))
        << "reading " << readings << ": " << r.bc.substr(at, zero - at);
    at = zero + 1;
    ++readings;
  }
  EXPECT_GT(readings, 1u);
  EXPECT_EQ(r.announced, r.bc.size()) << "announced and read bytes differ: data lost";
}

// The power meters' 15-byte packets: a head byte (display mode, reference or
// minimum reflection), a second byte, the wavelength and an 11-character
// reading field.
TEST(StressSimulator, PowerMeterPacketsArriveWholeWhileSlotsChange) {
  StressPlan plan;
  plan.ids = {1, 5, 20, 66, 3};
  plan.commands = {">*<",   ">*0<",  ">?<",   ">?00<",      ">D00<",          ">W00<",
                   ">R00<", ">K00<", ">F00<", ">F01<",      ">C00,2<",        ">C00,4<",
                   ">v<",   ">t<",   ">i1<",  ">S00,400<",  ">S00,10<",       ">!<",
                   ">B<",   ">Q<",   ">T<",   ">L00,1310<", ">O00,+001.500<", ">c00<"};
  const StressResult r = RunStress(plan);
  EXPECT_GT(r.commandsSent, 10u);
  ASSERT_FALSE(r.bc.empty()) << "nothing streamed";
  ASSERT_EQ(r.bc.size() % 15, 0u) << "a packet is cut";
  for (std::size_t at = 0; at < r.bc.size(); at += 15) {
    const auto head = static_cast<unsigned char>(r.bc[at]);
    EXPECT_TRUE(head <= 3 || head == 0x11 || head == 0x21)
        << "packet at " << at << ": head " << +head;
    const std::string field = r.bc.substr(at + 4, 11);
    ASSERT_TRUE(IsReadingField(field)) << "packet at " << at << ": field \"" << field << "\"";
  }
  EXPECT_EQ(r.announced, r.bc.size()) << "announced and read bytes differ: data lost";
}

// Every streaming family in one frame, streaming into the BC buffer and the
// reply FIFO, with their starting commands and their long waits. Their
// packets do not tell one family from another, so here the run itself is
// the test: no race, no deadlock, and data came.
TEST(StressSimulator, EveryStreamingFamilyInOneFrame) {
  StressPlan plan;
  plan.ids = {322, 1, 5, 20, 66, 286, 362, 323, 351, 285};
  plan.commands = {">*<",   ">*1<",  ">*2<", ">*0<",     ">*3<", ">?<",     ">v<",
                   ">t<",   ">i<",   ">i1<", ">!<",      ">B<",  ">Q<",     ">S00,400<",
                   ">ED1<", ">CS1<", ">EF<", ">PW5000<", ">W<",  ">F<",     ">c00<",
                   ">C<",   ">N<",   ">$<",  ">#<",      ">T<",  ">M0003<", ">S0,,,,10<"};
  const StressResult r = RunStress(plan);
  EXPECT_GT(r.commandsSent, 10u);
  EXPECT_GT(r.replyBytes, 0u);
  EXPECT_FALSE(r.bc.empty()) << "nothing streamed";
}

}  // namespace
