// The power-meter family's shared pieces (reading field, packets, rates)
// and the power meters PM1, PM4 and CPM.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "modules/PowerMeterCommon.h"
#include "powermeter_fixture.h"

namespace {

using namespace vexa6::powermeter;
using vexa6::test::Byte;
using vexa6::test::Field;
using vexa6::test::Head;
using vexa6::test::Matches;
using vexa6::test::PowerMeterTest;

// ---- Shared pieces ----

struct FieldCase {
  const SReadingModel* model;
  SReadingSettings settings;
  // Supplies the digits after the point: from 12345 the dBm rows take 345 and the watts rows 45,
  // while a draw of 7 is padded to 007 or 07.
  int r;
  const char* expected;
};

TEST(PowerMeterReading, FieldByModeResolutionAndModel) {
  // Settings are listed as mode, resolution, reference, offset. With reference -14.7 and offset
  // 0.5 a relative reading is 0.5 - 17 + 14.7 = -1.8, shown as -001 because the fraction is cut,
  // not rounded. Results wider than three digits keep the leading three: -1251 shows as -125, and
  // a reference of 4e9 gives -400, where a clamp to 32 bits would give -214. The relative
  // reflection rows fit the same formula with 61 in place of 17: 0 - 61 + 14.65 gives -46.
  const FieldCase cases[] = {
      // Watts: two random digits whatever the resolution.
      {&POWER_READING, {DISPLAY_WATTS, 3, -14.7, 0.0}, 12345, "+020.45 -06"},
      {&POWER_READING, {DISPLAY_WATTS, 0, -14.7, 0.0}, 12345, "+020.45 -06"},
      {&POWER_READING, {DISPLAY_WATTS, 3, -14.7, 0.0}, 7, "+020.07 -06"},
      // dBm: the last k of the three digits, then blanks.
      {&POWER_READING, {DISPLAY_DBM, 3, -14.7, 0.0}, 12345, "-017.345+00"},
      {&POWER_READING, {DISPLAY_DBM, 2, -14.7, 0.0}, 12345, "-017.45 +00"},
      {&POWER_READING, {DISPLAY_DBM, 1, -14.7, 0.0}, 12345, "-017.5  +00"},
      {&POWER_READING, {DISPLAY_DBM, 0, -14.7, 0.0}, 12345, "-017.   +00"},
      {&POWER_READING, {DISPLAY_DBM, 3, -14.7, 0.0}, 7, "-017.007+00"},
      {&POWER_READING, {DISPLAY_DBM, 2, -14.7, 0.0}, 32000, "-017.00 +00"},
      // Relative: offset - 17 - reference, truncated toward zero.
      {&POWER_READING, {DISPLAY_RELATIVE, 3, -14.7, 0.0}, 32767, "-002.767+00"},
      {&POWER_READING, {DISPLAY_RELATIVE, 1, -14.7, 0.5}, 999, "-001.9  +00"},
      {&POWER_READING, {DISPLAY_RELATIVE, 3, -0.5, 0.0}, 0, "-016.000+00"},
      {&POWER_READING, {DISPLAY_RELATIVE, 3, -16.5, 0.0}, 1, "+000.001+00"},    // -0.5
      {&POWER_READING, {DISPLAY_RELATIVE, 3, -2000.0, 0.0}, 1, "+198.001+00"},  // 1983
      {&POWER_READING, {DISPLAY_RELATIVE, 0, 0.0, -1234.5}, 1, "-125.   +00"},  // -1251
      {&POWER_READING, {DISPLAY_RELATIVE, 3, 4e9, 0.0}, 1, "-400.001+00"},
      {&POWER_READING, {DISPLAY_TEST, 0, -14.7, 0.0}, 5, "+123.456+78"},
      // The return-loss readings.
      {&REFLECTION_READING, {DISPLAY_WATTS, 3, -14.65, 0.0}, 12345, "+039.45 -06"},
      {&REFLECTION_READING, {DISPLAY_DBM, 0, -14.65, 0.0}, 12345, "-014.   +00"},
      {&REFLECTION_READING, {DISPLAY_RELATIVE, 3, -14.65, 0.0}, 12345, "-046.345+00"},
      {&REFLECTION_READING, {DISPLAY_RELATIVE, 3, -14.65, -0.5}, 12345, "-046.345+00"},
      {&REFLECTION_READING, {DISPLAY_RELATIVE, 3, -14.65, 47.0}, 12345, "+000.345+00"},
      {&REFLECTION_READING, {DISPLAY_RELATIVE, 2, -14.0, 0.0}, 12345, "-047.45 +00"},
  };
  for (const FieldCase& c : cases) {
    // The extra zeroed byte keeps the buffer terminated, while the comparison takes exactly
    // FIELD_SIZE characters, trailing blanks included.
    char field[FIELD_SIZE + 1] = {};
    ASSERT_TRUE(ReadingField(field, c.settings, *c.model, c.r)) << c.expected;
    EXPECT_EQ(std::string(field, FIELD_SIZE), c.expected)
        << "mode " << c.settings.displayMode << " resolution " << c.settings.resolution;
  }
  // Mode 4 is none of the modes tabled above, so the call must return false without writing; the
  // row of x would reveal a partial write.
  char untouched[FIELD_SIZE + 1] = "xxxxxxxxxxx";
  EXPECT_FALSE(ReadingField(untouched, {4, 3, 0.0, 0.0}, POWER_READING, 1));
  EXPECT_STREQ(untouched, "xxxxxxxxxxx");
}

TEST(PowerMeterReading, PacketLayout) {
  // Two bytes more than a packet: BuildPacket puts a zero at index 15, just after the 15 packet
  // bytes, and must leave the x at index 16 alone. A caller's buffer therefore needs PACKET_SIZE +
  // 1 bytes.
  char packet[PACKET_SIZE + 2];
  std::memset(packet, 'x', sizeof packet);
  // Byte 0 is the mode, byte 1 the channel byte, and bytes 2 and 3 the low 16 bits of the
  // wavelength, high byte first: 70000 is 0x11170, so 0x11 0x70 is stored.
  BuildPacket(packet, 2, 0x18, 70000, "-017.456+00", 0);
  EXPECT_EQ(std::string(packet, PACKET_SIZE + 2),
            std::string("\x02\x18\x11\x70-017.456+00\0x", 17));
  // With 1 as the last argument the first byte comes out as 0xA1, which is '!' (0x21) with the top
  // bit set. The reference packets in the streams below start with the plain '!'.
  BuildPacket(packet, REFERENCE_MARK, 0, 850, REFERENCE_FIELD, 1);
  EXPECT_EQ(std::string(packet, PACKET_SIZE + 1), std::string("\xA1\x00\x03\x52-017.456+00\0", 16));
  MinReflectionPacket(packet, 1310, 0);
  EXPECT_EQ(std::string(packet, PACKET_SIZE + 1), std::string("\x11\x00\x05\x1E-053.500+00\0", 16));
}

// An accepted rate up to 50 gives a period of 10000 / rate. Above that the period stays at 200 and
// the number of packets grows instead, so 400 means 8 packets every 200. A refused value still
// overwrites the rate but leaves the period as it was.
TEST(PowerMeterRates, BurstRatesStoreBeforeTheyAreChecked) {
  struct Case {
    std::int32_t value;
    bool accepted;
    std::uint32_t period;
    unsigned packets;
  } cases[] = {
      {1, true, 10000, 1}, {5, true, 2000, 1},     {10, true, 1000, 1},  {50, true, 200, 1},
      {100, true, 200, 2}, {200, true, 200, 4},    {400, true, 200, 8},  {7, false, 1234, 1},
      {0, false, 1234, 1}, {-100, false, 1234, 1}, {20, false, 1234, 1}, {800, false, 1234, 1},
  };
  for (const Case& c : cases) {
    std::int32_t rate = 10;
    // None of the accepted rates gives 1234, so finding it afterwards proves the period was not
    // written.
    std::uint32_t period = 1234;
    EXPECT_EQ(SetBurstRate(c.value, &rate, &period), c.accepted) << c.value;
    EXPECT_EQ(rate, c.value);
    EXPECT_EQ(period, c.period) << c.value;
    // The count is taken from the stored rate alone, so it has to cope with refused values as
    // well: 0, -100, 7 and 800 all give one packet.
    EXPECT_EQ(PacketsPerEmission(rate), c.packets) << c.value;
  }
  // This is the time per packet, not per emission: 10000 / 400 = 25, and 8 packets of 25 fill the
  // 200 checked above. A rate of 0 yields 0 instead of a division by zero.
  EXPECT_EQ(RatePeriod(400), 25u);
  EXPECT_EQ(RatePeriod(0), 0u);
}

// ---- Replies common to the three power meters ----

TEST_F(PowerMeterTest, FixedRepliesOfThePowerMeters) {
  for (unsigned slot : {PM1, PM4, CPM}) {
    EXPECT_EQ(Query(slot, ">t<"), "OK--------") << slot;
    EXPECT_EQ(Query(slot, ">v<"), "SIMUL2.0") << slot;
    // The length is spelled out because the reply starts with a zero byte, which would otherwise
    // end the string at once.
    EXPECT_EQ(Query(slot, ">Q<"), std::string("\x00\x01", 2)) << slot;
    for (const char* quiet : {">B<", ">E<", ">x<", ">!<", ">*<", ">D00<", ">C00,2<"})
      EXPECT_EQ(Message(slot, quiet), WM_MOD_CMD_DONE) << slot << quiet;
    // One look after the whole loop is enough: a reply to any of the quiet frames would still be
    // waiting here.
    EXPECT_EQ(TakeOutput(slot), "");
    for (const char* refused : {">A<", ">z<", ">~<", ">\x7F<", ">\x01<", "><"})
      EXPECT_EQ(Message(slot, refused), WM_MOD_CMD_ERROR) << slot << refused;
  }
}

TEST_F(PowerMeterTest, RejectionWithoutNotificationPostsNothing) {
  EXPECT_EQ(Query(PM1, ">A<"), "");
  // Commands run on the thread that sends them, so a notification would already be queued when
  // Query returns and a wait of 0 is enough.
  MSG m;
  EXPECT_FALSE(window.WaitMessage(m, 0));
}

TEST_F(PowerMeterTest, StatusClearKeepsOnlyTheFrameBit) {
  for (unsigned slot : {PM1, PM4, CPM}) {
    // Set again for each slot, since the previous round's T has cleared these bits. The mask 0x7F
    // below leaves bit 0x80 out of the check, as that one may stay set.
    sim.SetStatusBits(0x7C);
    Done(slot, {">T<"});
    EXPECT_EQ(sim.GetStatus() & 0x7F, 0) << slot;
  }
}

// After "e", bytes written to the module come back unchanged as its output.
TEST_F(PowerMeterTest, EchoCommandTurnsEchoModeOn) {
  Done(PM1, {">e<"});
  sim.WriteBytesToModule(PM1, "ab", 2);
  EXPECT_EQ(TakeOutput(PM1), "ab");
}

TEST_F(PowerMeterTest, StreamingThroughThePollingThread) {
  ASSERT_EQ(sim.EnableInterSrv(PM1, nullptr, 0), 1);
  // Without notification: the first packet may come before the message.
  Query(PM1, ">*<");
  MSG m{};
  // The timeout only bounds a failing run; the packet comes from the polling thread, whose timing
  // the test does not control.
  ASSERT_TRUE(window.WaitMessage(m, 10000));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  // The message carries the number of bytes ready, here one packet of 15.
  EXPECT_EQ(m.wParam, 15u);
  // The test clock stands still until moved, so this step of one default period makes exactly one
  // more packet due.
  clock->Advance(1000);
  ASSERT_TRUE(window.WaitMessage(m, 10000));
  EXPECT_EQ(m.message, WM_MOD_DATA_READY);
  Query(PM1, ">!<");
  // Room for four packets, so a surplus third one would show up as 45 bytes instead of 30.
  char data[64];
  EXPECT_EQ(sim.ReadBC(PM1, 64, data), 30);
  EXPECT_EQ(std::string(data, 4), std::string("\x00\x00\x03\x52", 4));
  EXPECT_EQ(std::string(data + 15, 4), std::string("\x00\x00\x03\x52", 4));
}

// ---- PM1 ----

TEST_F(PowerMeterTest, Pm1ReadingInTheInitialState) {
  const std::string packet = Query(PM1, ">?<");
  ASSERT_EQ(packet.size(), 15u);
  // Watts mode, channel 0 and wavelength 850, which is 0x0352.
  EXPECT_EQ(Head(packet), std::string("\x00\x00\x03\x52", 4));
  EXPECT_TRUE(Matches(Field(packet), "+020.## -06")) << Field(packet);
  // Another channel has nothing to read, and that is no error.
  EXPECT_EQ(Message(PM1, ">?01<"), WM_MOD_CMD_DONE);
  EXPECT_EQ(TakeOutput(PM1), "");
}

// Rows run in order on one interpreter, and the pattern is what a reading shows after the frame. A
// refused frame must therefore show the previous row's pattern. Resolutions 0 to 4 are taken, with
// 4 showing three digits; a number too large for 32 bits is refused rather than wrapped.
TEST_F(PowerMeterTest, Pm1ResolutionShowsInDbm) {
  struct Case {
    const char* frame;
    unsigned message;
    const char* pattern;
  } cases[] = {
      {">C00,1<", WM_MOD_CMD_DONE, "-017.#  +00"},
      {">C00,0<", WM_MOD_CMD_DONE, "-017.   +00"},
      {">C00,2<", WM_MOD_CMD_DONE, "-017.## +00"},
      {">C00,4<", WM_MOD_CMD_DONE, "-017.###+00"},
      {">C00,5<", WM_MOD_CMD_ERROR, "-017.###+00"},
      {">C00,-1<", WM_MOD_CMD_ERROR, "-017.###+00"},
      {">C01,1<", WM_MOD_CMD_ERROR, "-017.###+00"},
      {">C00,0<", WM_MOD_CMD_DONE, "-017.   +00"},
      {">C00,99999999999<", WM_MOD_CMD_ERROR, "-017.   +00"},
  };
  // Watts readings have two digits at any resolution, so the effect can be seen only after
  // switching to dBm.
  Done(PM1, {">D00<"});
  for (const Case& c : cases) {
    EXPECT_EQ(Message(PM1, c.frame), c.message) << c.frame;
    const std::string field = Field(Query(PM1, ">?<"));
    EXPECT_TRUE(Matches(field, c.pattern)) << c.frame << ": " << field;
  }
}

// Settings carry over from row to row. The offset -0.5 set in the third row still counts in the
// fourth, giving -0.5 - 17 + 0.5 = -17, and the reference -0.5 set there counts in the fifth,
// giving 3.5 and so +003. Changing the offset or reference leaves the mode alone.
TEST_F(PowerMeterTest, Pm1DisplayModesAndSignedDecimals) {
  struct Case {
    const char* frame;
    unsigned char mode;
    const char* pattern;
  } cases[] = {
      {">R00<", 2, "-002.###+00"},           // 0 - 17 + 14.7
      {">O00,+000.500<", 2, "-001.###+00"},  // 0.5 - 17 + 14.7
      {">O00,-000.500<", 2, "-002.###+00"},  // -0.5 - 17 + 14.7
      {">r00,-000.500<", 2, "-017.###+00"},  // -0.5 - 17 + 0.5
      {">O00,+020.000<", 2, "+003.###+00"},  // 20 - 17 + 0.5
      {">K00<", 3, "+123.456+78"},          {">W00<", 0, "+020.## -06"},
      {">D00<", 1, "-017.###+00"},
  };
  for (const Case& c : cases) {
    // Later rows build on this one, so a refusal ends the test instead of producing misleading
    // failures further down.
    ASSERT_EQ(Message(PM1, c.frame), WM_MOD_CMD_DONE) << c.frame;
    const std::string packet = Query(PM1, ">?<");
    EXPECT_EQ(Byte(packet, 0), c.mode) << c.frame;
    EXPECT_TRUE(Matches(Field(packet), c.pattern)) << c.frame << ": " << Field(packet);
  }
  // PM1 has channel 0 only, so the same letters that work with 00 are refused for 01, 02 or -1.
  for (const char* refused :
       {">R01<", ">K01<", ">W-1<", ">D02<", ">O01,+001.000<", ">r01,+001.000<", ">M01<",
        ">L01,1310<", ">F01<", ">S01,10<", ">c01<"})
    EXPECT_EQ(Message(PM1, refused), WM_MOD_CMD_ERROR) << refused;
  EXPECT_EQ(Byte(Query(PM1, ">?<"), 0), 1u);  // the rejections changed nothing
  EXPECT_EQ(Message(PM1, ">M00<"), WM_MOD_CMD_DONE);
}

TEST_F(PowerMeterTest, Pm1WavelengthWithoutRangeCheck) {
  // 1550 is 0x060E. The values after it are accepted too, although they fit no 16-bit field or are
  // negative; -1 travels as 0xFFFF.
  Done(PM1, {">L00,1550<"});
  EXPECT_EQ(Head(Query(PM1, ">?<")), std::string("\x00\x00\x06\x0E", 4));
  Done(PM1, {">L00,70000<"});  // 0x11170: the low 16 bits travel
  EXPECT_EQ(Head(Query(PM1, ">?<")), std::string("\x00\x00\x11\x70", 4));
  Done(PM1, {">L00,-1<"});
  EXPECT_EQ(Head(Query(PM1, ">?<")), std::string("\x00\x00\xFF\xFF", 4));
}

TEST_F(PowerMeterTest, Pm1Identity) {
  EXPECT_EQ(Query(PM1, ">i1<"),
            "006301030750-170001-061.866+00-+028.133+00-014.700+00+000.000+00003");
  EXPECT_EQ(Query(PM1, ">i2<"),
            "0119+000.000+00,0-+000.000+00,00400020001000050001000050001000000000000000000000"
            "0000000000000000000000000000000085004001011");
  for (const char* refused : {">i3<", ">i0<", ">i<", ">i-1<"})
    EXPECT_EQ(Message(PM1, refused), WM_MOD_CMD_ERROR) << refused;
  // A refused "i" must leave no partial text behind.
  EXPECT_EQ(TakeOutput(PM1), "");
}

// Rate 400 means 8 packets of 15 bytes, hence 120 bytes every 200 ms. The steps of 199 and 1 pin
// the period exactly, counted from the previous emission.
TEST_F(PowerMeterTest, Pm1RateSetsPeriodAndBurstAndKeepsARejectedRate) {
  Query(PM1, ">B<");
  Done(PM1, {">S00,400<"});
  EXPECT_EQ(Emit(PM1).size(), 120u);
  clock->Advance(199);
  EXPECT_EQ(Emit(PM1).size(), 0u);
  clock->Advance(1);
  EXPECT_EQ(Emit(PM1).size(), 120u);
  // The refused 7 replaces the rate (one packet) but not the period.
  EXPECT_EQ(Message(PM1, ">S00,7<"), WM_MOD_CMD_ERROR);
  clock->Advance(200);
  EXPECT_EQ(Emit(PM1).size(), 15u);
  // On another channel nothing is stored.
  Done(PM1, {">S00,100<"});
  // Had this 7 been stored, the next emission would shrink to one packet; the 30 bytes show that
  // rate 100 with its two packets is still in force.
  EXPECT_EQ(Message(PM1, ">S01,7<"), WM_MOD_CMD_ERROR);
  clock->Advance(200);
  EXPECT_EQ(Emit(PM1).size(), 30u);
  Done(PM1, {">S00,1<"});
  clock->Advance(9999);
  EXPECT_EQ(Emit(PM1).size(), 0u);
  clock->Advance(1);
  EXPECT_EQ(Emit(PM1).size(), 15u);
}

// "F" has two effects: it takes 17.456 as the negative reference at once, and it queues one
// reference packet that the next emission appends after the reading. Later emissions carry the
// reading alone.
TEST_F(PowerMeterTest, Pm1ReferencePacketFollowsEachFOnce) {
  Done(PM1, {">R00<", ">F00<"});
  const std::string first = Emit(PM1);
  ASSERT_EQ(first.size(), 30u);
  EXPECT_EQ(Byte(first, 0), 2u);
  EXPECT_EQ(first.substr(15), std::string("!\x00\x03\x52-017.456+00", 15));
  // The reference taken: 0 - 17 + 17.456 truncates to 0.
  EXPECT_TRUE(Matches(Field(Query(PM1, ">?<")), "+000.###+00"));
  clock->Advance(1000);
  EXPECT_EQ(Emit(PM1).size(), 15u);
}

// The test clock adds up the time that code asks to sleep, so the wait is measured without really
// lasting 15 seconds.
TEST_F(PowerMeterTest, Pm1CalibrationBlocksForFifteenSeconds) {
  const auto slept = clock->SleptMs();
  EXPECT_EQ(Message(PM1, ">c00<"), WM_MOD_CMD_DONE);
  EXPECT_EQ(clock->SleptMs() - slept, 15000u);
  EXPECT_EQ(Message(PM1, ">c01<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(clock->SleptMs() - slept, 15000u);  // refused at once
}

// The wait of "c" holds nothing that the other threads need: readings,
// settings and the stream go on meanwhile.
TEST_F(PowerMeterTest, CalibrationBlocksOnlyTheSendingThread) {
  struct Case {
    unsigned slot;
    const char* frame;
    std::uint32_t ms;
  } cases[] = {{PM1, ">c00<", 15000},
               {PM4, ">c04<", 60000},
               {CPM, ">c00<", 15000},
               {ORL, ">c00<", 10000},
               {PDL, ">c<", 10000}};
  for (const Case& c : cases) {
    Query(c.slot, ">B<");
    // With automatic advance off, the sender stays inside its sleep until the clock is moved by
    // hand, which holds the window open for the checks from this thread.
    clock->SetAutoAdvance(false);
    const auto slept = clock->SleptMs();
    // Written by the sender and read by this thread while both run, hence atomic.
    std::atomic<bool> finished{false};
    std::thread sender([&] {
      sim.SendModuleCommand(c.slot, c.frame, static_cast<unsigned>(std::strlen(c.frame)), 0, 0, 0);
      finished = true;
    });
    while (clock->SleptMs() - slept < c.ms) std::this_thread::yield();
    // The sleep is counted when it starts, so once the total has reached the expected length the
    // sender is known to be waiting, not finished.
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(Message(c.slot, ">v<"), WM_MOD_CMD_DONE);
    EXPECT_EQ(Message(c.slot, ">C00,1<"), WM_MOD_CMD_DONE);
    // The PDL case is left out of the check for streamed data; its settings and fixed replies are
    // still tried during the wait.
    if (c.slot != PDL) {
      EXPECT_GT(Emit(c.slot).size(), 0u);
    }
    // Moving the clock by the full length ends the sleep; without it the join below would wait
    // forever.
    clock->Advance(c.ms);
    sender.join();
    EXPECT_TRUE(finished.load());
    clock->SetAutoAdvance(true);
    // Message leaves the reply to "v" and the streamed packets unread, so they are drained before
    // the next round.
    TakeOutput(c.slot);
  }
}

// ---- The reference lock of PM1, PM4 and CPM ----

struct ReferenceCase {
  unsigned slot;
  const char* frame;
  std::string packet;  // the reference packet expected
  // How far the clock must move for another emission to become due: 400 ms for PM4, 1000 ms for
  // the other two.
  std::uint32_t period;
};

class ReferenceLockTest : public PowerMeterTest,
                          public ::testing::WithParamInterface<ReferenceCase> {};

// An "F" racing an emission is reported by exactly one emission: the racing
// one or the next.
TEST_P(ReferenceLockTest, EachFIsReportedExactlyOnce) {
  const ReferenceCase& c = GetParam();
  Query(c.slot, ">B<");
  // The interpreter is polled directly, so emissions happen exactly where the test asks for them.
  auto parser = sim.CurrentParser();
  ASSERT_TRUE(parser);
  // Steps from packet start to packet start, 15 bytes at a time, so that a '!' value inside a
  // packet cannot be counted as a mark.
  auto countReferences = [&](const std::string& data) {
    int n = 0;
    for (std::size_t at = 0; at + 15 <= data.size(); at += 15)
      if (data[at] == '!') {
        EXPECT_EQ(data.substr(at, 15), c.packet);
        ++n;
      }
    return n;
  };
  // The outcome of the race differs from run to run; many rounds give both orders a chance to
  // occur.
  for (int round = 0; round < 200; ++round) {
    // Makes an emission due beforehand, otherwise the racing poll would have nothing to send and
    // there would be no race.
    clock->Advance(c.period);
    // Holds the new thread back until this one is about to send, so that the two calls overlap as
    // closely as possible.
    std::atomic<bool> go{false};
    std::thread emitter([&] {
      while (!go.load()) std::this_thread::yield();
      parser->IsInterRequested();
    });
    go = true;
    sim.SendModuleCommand(c.slot, c.frame, static_cast<unsigned>(std::strlen(c.frame)), 0, 0, 0);
    // The racing poll has to be over before the clock moves again, or the second poll would not be
    // certain to follow the "F".
    emitter.join();
    clock->Advance(c.period);
    parser->IsInterRequested();
    std::string data(65535, '\0');
    data.resize(sim.ReadBC(c.slot, 65535, data.data()));
    ASSERT_EQ(countReferences(data), 1) << "round " << round;
  }
}

// Byte 1 is 0x10 for PM4 channel 2, that is 8 * 2. CPM sends its wavelength in tenths, so 850
// appears as 8500, or 0x2134. The explicit length 15 keeps the zero bytes in the text.
INSTANTIATE_TEST_SUITE_P(
    PowerMeters, ReferenceLockTest,
    ::testing::Values(ReferenceCase{PowerMeterTest::PM1, ">F00<",
                                    std::string("!\x00\x03\x52-017.456+00", 15), 1000},
                      ReferenceCase{PowerMeterTest::PM4, ">F02<",
                                    std::string("!\x10\x03\x52-017.456+00", 15), 400},
                      ReferenceCase{PowerMeterTest::CPM, ">F00<",
                                    std::string("!\x00\x21\x34-017.456+00", 15), 1000}));

// ---- PM4 ----

TEST_F(PowerMeterTest, Pm4ReadingsPerChannel) {
  const std::string two = Query(PM4, ">?02<");
  ASSERT_EQ(two.size(), 15u);
  EXPECT_EQ(Head(two), std::string("\x00\x10\x03\x52", 4));
  EXPECT_TRUE(Matches(Field(two), "+020.## -06"));
  const std::string all = Query(PM4, ">?04<");
  ASSERT_EQ(all.size(), 60u);
  for (unsigned k = 0; k < 4; ++k) {
    EXPECT_EQ(Byte(all, 15 * k + 1), 8 * k);
    EXPECT_TRUE(Matches(Field(all.substr(15 * k)), "+020.## -06"));
  }
  for (const char* refused : {">?05<", ">?-1<", ">?99999999999<"})
    EXPECT_EQ(Message(PM4, refused), WM_MOD_CMD_ERROR) << refused;
  EXPECT_EQ(TakeOutput(PM4), "");
}

TEST_F(PowerMeterTest, Pm4SettingsPerChannelOrAll) {
  // 04 puts all channels in dBm first; the frames after it then change one channel each, so an
  // effect on a neighbour would show in the combined reading.
  Done(PM4, {">D04<", ">C01,0<", ">R02<", ">O02,+003.000<", ">K03<"});
  const std::string all = Query(PM4, ">?04<");
  ASSERT_EQ(all.size(), 60u);
  EXPECT_TRUE(Matches(Field(all.substr(0)), "-017.###+00"));
  EXPECT_TRUE(Matches(Field(all.substr(15)), "-017.   +00"));
  EXPECT_TRUE(Matches(Field(all.substr(30)), "+000.###+00"));  // 3 - 17 + 14.7
  EXPECT_EQ(Field(all.substr(45)), "+123.456+78");
  for (const char* refused :
       {">D05<", ">C05,1<", ">C00,5<", ">W-1<", ">O05,+001.000<", ">r05,+001.000<"})
    EXPECT_EQ(Message(PM4, refused), WM_MOD_CMD_ERROR) << refused;
  // 3 - 17 + 2.7 = -11.3 is cut to -11. Only channel 0 returns to watts, so channel 2 still shows
  // a relative reading.
  Done(PM4, {">r04,-002.700<", ">W00<"});  // every reference: 3 - 17 + 2.7 for channel 2
  const std::string after = Query(PM4, ">?04<");
  EXPECT_EQ(Byte(after, 0), 0u);
  EXPECT_TRUE(Matches(Field(after.substr(30)), "-011.###+00"));
}

// Unlike PM1, PM4 checks the value: 700 is accepted while 699 and 2001 are refused.
TEST_F(PowerMeterTest, Pm4WavelengthRange) {
  struct Case {
    const char* frame;
    unsigned message;
  } cases[] = {{">L01,1550<", WM_MOD_CMD_DONE},
               {">L01,699<", WM_MOD_CMD_ERROR},
               {">L01,2001<", WM_MOD_CMD_ERROR},
               {">L01,700<", WM_MOD_CMD_DONE},
               {">L05,1310<", WM_MOD_CMD_ERROR}};
  for (const Case& c : cases) EXPECT_EQ(Message(PM4, c.frame), c.message) << c.frame;
  EXPECT_EQ(Head(Query(PM4, ">?01<")), std::string("\x00\x08\x02\xBC", 4));  // 700
  // 1310 is 0x051E; sent to channel 04 it has to reach all four packets.
  Done(PM4, {">L04,1310<"});
  const std::string all = Query(PM4, ">?04<");
  for (unsigned k = 0; k < 4; ++k)
    EXPECT_EQ(all.substr(15 * k + 2, 2), std::string("\x05\x1E", 2)) << k;
}

// An emission carries all four channels, and a waiting reference packet comes after them, making
// 75 bytes. "F" needs a single channel, so 04 is refused here although other letters take it as
// all.
TEST_F(PowerMeterTest, Pm4EmissionAndReferencePacket) {
  Query(PM4, ">B<");
  const std::string plain = Emit(PM4);
  ASSERT_EQ(plain.size(), 60u);
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(Byte(plain, 15 * k + 1), 8 * k);
  Done(PM4, {">F03<"});
  EXPECT_EQ(Message(PM4, ">F04<"), WM_MOD_CMD_ERROR);
  clock->Advance(399);
  EXPECT_EQ(Emit(PM4).size(), 0u);
  clock->Advance(1);
  const std::string with = Emit(PM4);
  ASSERT_EQ(with.size(), 75u);
  EXPECT_EQ(with.substr(60), std::string("!\x18\x03\x52-017.456+00", 15));
  // One report waits at a time: the last channel taken is the one reported.
  Done(PM4, {">F01<", ">F02<"});
  clock->Advance(400);
  const std::string last = Emit(PM4);
  ASSERT_EQ(last.size(), 75u);
  EXPECT_EQ(last.substr(60, 2), std::string("!\x10", 2));
  clock->Advance(400);
  EXPECT_EQ(Emit(PM4).size(), 60u);
}

// One channel takes 15000 ms and all four take 4 * 15000 = 60000, which brings the running total
// to 75000. The refused 05 adds nothing to it.
TEST_F(PowerMeterTest, Pm4CalibrationIdentityAndRefusedLetters) {
  const auto slept = clock->SleptMs();
  Done(PM4, {">c02<"});
  EXPECT_EQ(clock->SleptMs() - slept, 15000u);
  Done(PM4, {">c04<"});
  EXPECT_EQ(clock->SleptMs() - slept, 75000u);
  EXPECT_EQ(Message(PM4, ">c05<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(clock->SleptMs() - slept, 75000u);

  const std::string first = "006304000800-170001-078.540+00-+014.460+00-014.700+00+000.000+00003";
  const std::string second =
      "0119+000.000+00,0-+000.000+00,00000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000085003002516";
  // The numbers 1 to 8 make a pair for each of the four channels: odd ones give the first text,
  // even ones the second.
  for (const char* odd : {">i1<", ">i3<", ">i5<", ">i7<"}) EXPECT_EQ(Query(PM4, odd), first) << odd;
  for (const char* even : {">i2<", ">i4<", ">i6<", ">i8<"})
    EXPECT_EQ(Query(PM4, even), second) << even;
  for (const char* refused : {">i9<", ">i0<", ">S00,10<", ">M00<"})
    EXPECT_EQ(Message(PM4, refused), WM_MOD_CMD_ERROR) << refused;
}

// ---- CPM ----

TEST_F(PowerMeterTest, CpmReadingAndDecimalWavelength) {
  const std::string packet = Query(CPM, ">?<");
  ASSERT_EQ(packet.size(), 15u);
  EXPECT_EQ(Head(packet), std::string("\x00\x00\x21\x34", 4));  // 8500 tenths
  EXPECT_TRUE(Matches(Field(packet), "+020.## -06"));
  Done(CPM, {">L00,1550.500<"});
  EXPECT_EQ(Head(Query(CPM, ">?<")), std::string("\x00\x00\x3C\x91", 4));  // 15505
  Done(CPM, {">L00,1310<"});
  EXPECT_EQ(Head(Query(CPM, ">?<")), std::string("\x00\x00\x33\x2C", 4));  // 13100
  // -5 + 0.5 = -4.5, sent as -45 tenths, or 0xFFD3; a sign applied to the whole number would give
  // -55.
  Done(CPM, {">L00,-005.500<"});  // the thousandths add to a negative integer part
  EXPECT_EQ(Head(Query(CPM, ">?<")), std::string("\x00\x00\xFF\xD3", 4));  // -45
  EXPECT_EQ(Message(CPM, ">L01,1310<"), WM_MOD_CMD_ERROR);
  // Only the size is checked, since the point is that an oversized number is accepted and a
  // reading still follows.
  Done(CPM, {">L00,99999999999.999<"});  // held at the 32-bit bound, no overflow
  EXPECT_EQ(Query(CPM, ">?<").size(), 15u);
}

TEST_F(PowerMeterTest, CpmByteOneTurnsToFourAfterTwelveMinutes) {
  Query(CPM, ">B<");
  // One millisecond short of 12 * 60000 = 720000, the last moment at which byte 1 is still 0.
  clock->Advance(719999);
  EXPECT_EQ(Byte(Query(CPM, ">?<"), 1), 0u);
  Done(CPM, {">F00<"});
  const std::string before = Emit(CPM);
  ASSERT_EQ(before.size(), 30u);
  EXPECT_EQ(Byte(before, 1), 0u);
  // Index 16 is byte 1 of the second packet, so the reference packet carries the same mark as the
  // reading before it.
  EXPECT_EQ(Byte(before, 16), 0u);
  clock->Advance(1);
  EXPECT_EQ(Byte(Query(CPM, ">?<"), 1), 4u);
  Done(CPM, {">F00<"});
  clock->Advance(1000);
  const std::string after = Emit(CPM);
  ASSERT_EQ(after.size(), 30u);
  EXPECT_EQ(Head(after), std::string("\x00\x04\x21\x34", 4));
  EXPECT_EQ(after.substr(15), std::string("!\x04\x21\x34-017.456+00", 15));
  // Once set it stays, also across the wrap of the tick counter.
  clock->Advance(0xFFFFFFFFu - 720000u);
  EXPECT_EQ(Byte(Query(CPM, ">?<"), 1), 4u);
  // A new interpreter starts its twelve minutes again.
  Query(PM1, ">B<");
  EXPECT_EQ(Byte(Query(CPM, ">?<"), 1), 0u);
}

// Linux lists one directory per thread of the process under /proc/self/task, so counting the
// entries counts the threads.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

TEST_F(PowerMeterTest, CpmLeavesNothingRunningWhenDestroyed) {
  const int threads = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    Query(CPM, ">B<");  // a new CPM interpreter
    Query(PM1, ">B<");  // which this destroys before its twelve minutes
  }
  EXPECT_EQ(ThreadCount(), threads);
  // Passes the twelve-minute mark of the destroyed interpreters, so anything they had left waiting
  // would become due now.
  clock->Advance(720000);
  Query(PM1, ">?<");
  EXPECT_EQ(ThreadCount(), threads);
}

// CPM takes 20, which PM1 refuses, and refuses 100 and 400. A refused rate keeps the last accepted
// period, and the emission stays at one packet whatever was asked for.
TEST_F(PowerMeterTest, CpmRatesHaveOneReadingPerEmission) {
  struct Case {
    const char* frame;
    unsigned message;
    std::uint32_t period;
  } cases[] = {{">S00,20<", WM_MOD_CMD_DONE, 500},   {">S00,100<", WM_MOD_CMD_ERROR, 500},
               {">S00,1<", WM_MOD_CMD_DONE, 10000},  {">S00,5<", WM_MOD_CMD_DONE, 2000},
               {">S00,10<", WM_MOD_CMD_DONE, 1000},  {">S00,50<", WM_MOD_CMD_DONE, 200},
               {">S00,400<", WM_MOD_CMD_ERROR, 200}, {">S01,20<", WM_MOD_CMD_ERROR, 200},
               {">S00,7<", WM_MOD_CMD_ERROR, 200}};
  Query(CPM, ">B<");
  Emit(CPM);
  for (const Case& c : cases) {
    ASSERT_EQ(Message(CPM, c.frame), c.message) << c.frame;
    // 10000 is the longest period in the table, so an emission is due whichever rate applied
    // before, and the next period is then measured from this point.
    clock->Advance(10000);
    EXPECT_EQ(Emit(CPM).size(), 15u) << c.frame;
    clock->Advance(c.period - 1);
    EXPECT_EQ(Emit(CPM).size(), 0u) << c.frame;
    clock->Advance(1);
    EXPECT_EQ(Emit(CPM).size(), 15u) << c.frame;
  }
}

// "H" is accepted with A or D and refused with X or with nothing. The first identity text is given
// only while CPM is the registered module; registering CPM21 or PM1 selects the other one.
TEST_F(PowerMeterTest, CpmHCommandAndIdentity) {
  EXPECT_EQ(Message(CPM, ">HA<"), WM_MOD_CMD_DONE);
  EXPECT_EQ(Message(CPM, ">HD<"), WM_MOD_CMD_DONE);
  EXPECT_EQ(Message(CPM, ">HX<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(Message(CPM, ">H<"), WM_MOD_CMD_ERROR);

  const std::string id20 =
      "007101010450.0-1100.00000.1-090.000+00-+005.000+00-014.700+00+000.000+00003";
  const std::string other =
      "007101020750.0-1800.00000.1-090.000+00-+005.000+00-014.700+00+000.000+00003";
  // The text follows the registered module, whichever slot asks.
  sim.RegisterApp(CPM, window.GetHandle());
  EXPECT_EQ(Query(CPM, ">i1<"), id20);
  EXPECT_EQ(Query(CPM21, ">i1<"), id20);
  sim.RegisterApp(CPM21, window.GetHandle());
  EXPECT_EQ(Query(CPM, ">i1<"), other);
  sim.RegisterApp(PM1, window.GetHandle());
  EXPECT_EQ(Query(CPM, ">i1<"), other);
  EXPECT_EQ(Query(CPM, ">i2<"),
            "0121+000.000+00,0-+000.000+00,00050002000100005000100000000000000000000000000000"
            "00000000000000000000000000000000850.004001009");
  EXPECT_EQ(Query(CPM, ">i3<"),
            "0092030845.01310.01550.00000.00000.00000.00000.00000.00000.00000.00000.00000.00000."
            "00000.00000.0");
  EXPECT_EQ(Message(CPM, ">i4<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(Message(CPM, ">i0<"), WM_MOD_CMD_ERROR);
}

// The formula is the one used for PM1: 0.5 - 17 + 14.7 = -1.8 shows as -001, and after the
// reference changes to -0.5 the result is exactly -16.
TEST_F(PowerMeterTest, CpmKeepsThePowerMeterCommands) {
  Done(CPM, {">D00<", ">C00,0<"});
  EXPECT_EQ(Field(Query(CPM, ">?<")), "-017.   +00");
  Done(CPM, {">R00<", ">O00,+000.500<", ">C00,4<"});
  EXPECT_TRUE(Matches(Field(Query(CPM, ">?<")), "-001.###+00"));
  Done(CPM, {">r00,-000.500<"});
  EXPECT_TRUE(Matches(Field(Query(CPM, ">?<")), "-016.###+00"));  // 0.5 - 17 + 0.5
  Done(CPM, {">M00<", ">K00<"});
  EXPECT_EQ(Field(Query(CPM, ">?<")), "+123.456+78");
  const auto slept = clock->SleptMs();
  Done(CPM, {">c00<"});
  EXPECT_EQ(clock->SleptMs() - slept, 15000u);
  EXPECT_EQ(Message(CPM, ">M01<"), WM_MOD_CMD_ERROR);
  EXPECT_EQ(Message(CPM, ">F01<"), WM_MOD_CMD_ERROR);
}

// ---- Any frame at all ----

// Frames of every shape reach each interpreter of the family: nothing
// crashes or reads past the frame (the sanitizers watch), every frame is
// taken and answered.
TEST_F(PowerMeterTest, ArbitraryFramesAreHandledOrRejected) {
  const char pieces[] = "0123456789+- ,.?<>AWDRoRpZ*!\xFF";
  // A fixed seed produces the same frames in each run, so a failure can be repeated.
  unsigned seed = 12345;
  // A linear congruential generator on unsigned numbers, whose overflow wraps by definition. It
  // returns bits 16 to 30, a value from 0 to 32767.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (unsigned slot : {PM1, PM4, CPM, ORL, PDL}) {
    Query(slot, ">B<");
    for (int i = 0; i < 1500; ++i) {
      std::string frame = ">";
      // The letter can be any byte, including zero, '<' and values above 127, which is why the
      // frame is sent with its length.
      frame += static_cast<char>(next() % 256);
      const unsigned length = next() % 40;
      // The - 1 keeps the terminating zero of the array out of the choice.
      for (unsigned k = 0; k < length; ++k) frame += pieces[next() % (sizeof pieces - 1)];
      frame += '<';
      ASSERT_EQ(
          sim.SendModuleCommand(slot, frame.data(), static_cast<unsigned>(frame.size()), 0, 0, 0),
          1);
      // Random steps of up to about 33 seconds make emissions due under whatever settings the
      // frames have left behind.
      clock->Advance(next());
      if (auto parser = sim.CurrentParser()) parser->IsInterRequested();
      // Both buffers are emptied each time so that 1500 rounds of output do not pile up.
      sim.CleanFifo(slot);
      sim.CleanBC(slot);
    }
    const std::string huge = ">L00," + std::string(5000, '9') + "<";
    EXPECT_EQ(sim.SendModuleCommand(slot, huge.data(), static_cast<unsigned>(huge.size()), 0, 0, 0),
              1);
    // A correct reply after the 5000-digit number shows that the interpreter still works normally.
    EXPECT_EQ(Query(slot, ">v<"), "SIMUL2.0");
  }
}

}  // namespace
