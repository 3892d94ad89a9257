// The console's session pieces that the shell and the captures stand on:
// how a line splits into words, how durations read, and the capture files
// read back exactly as they were written, refusing what they are not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tools/capture.h"
#include "tools/console.h"
#include "tools/session.h"

namespace {

// Quoting follows the shell only in part: outside quotes a backslash is an ordinary character, as
// registry key paths need.
TEST(ConsoleSession, LinesSplitIntoWords) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Inside double quotes a backslash escapes a quote or another backslash and is otherwise kept,
  // so \n stays two characters. Pieces that touch form one word (a'b'"c"d is abcd), '' is an empty
  // word, and # opens a comment only at the start of a word, so OK#00 survives.
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"send 3 >v<", {"send", "3", ">v<"}},
      {"  query   12\t'>L00,1550<'  ", {"query", "12", ">L00,1550<"}},
      // Key paths keep their backslashes without quotes.
      {"reg get SOFTWARE\\TARSEK\\ZR Path", {"reg", "get", "SOFTWARE\\TARSEK\\ZR", "Path"}},
      {"reg set K v 'two words'", {"reg", "set", "K", "v", "two words"}},
      {"reg set K v \"say \\\"hi\\\" \\\\ \\n\"", {"reg", "set", "K", "v", "say \"hi\" \\ \\n"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"''", {""}},
      {"send 3 >v< # the version", {"send", "3", ">v<"}},
      {"# a whole comment", {}},
      {"sim ai 322 OK#00", {"sim", "ai", "322", "OK#00"}},
      {"query 3 '#'", {"query", "3", "#"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words;
    std::string error;
    ASSERT_TRUE(vexa::SplitLine(c.line, &words, &error)) << error;
    EXPECT_EQ(words, c.words);
  }
  // In the last of these the backslash escapes the second quote, so the string it seems to close
  // is still open at the end of the line.
  for (const char* bad : {"query 3 '>v<", "reg set K v \"open", "x \"\\\""}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> words;
    std::string error;
    EXPECT_FALSE(vexa::SplitLine(bad, &words, &error));
    EXPECT_NE(error.find("without its end"), std::string::npos) << error;
  }
}

TEST(ConsoleSession, DurationsReadWithTheirUnits) {
  // A number without a unit counts as seconds, and the result is in milliseconds: 1.5s gives 1500.
  // The largest value taken is one day, 86400s.
  const std::pair<const char*, unsigned> good[] = {
      {"1", 1000}, {"2s", 2000},   {"1.5s", 1500},       {"500ms", 500},
      {"1ms", 1},  {"2m", 120000}, {"86400s", 86400000},
  };
  for (const auto& [text, ms] : good) {
    SCOPED_TRACE(text);
    unsigned got = 0;
    ASSERT_TRUE(vexa::ParseDuration(text, &got));
    EXPECT_EQ(got, ms);
  }
  for (const char* bad : {"", "0", "0s", "0.4ms", "-1s", "+1s", "1h", "s", "soon", "1 s", "nan",
                          "inf", "86401s", "1e300"}) {
    SCOPED_TRACE(bad);
    // The 7 is a marker: a refused text must leave the caller's value as it was.
    unsigned got = 7;
    EXPECT_FALSE(vexa::ParseDuration(bad, &got));
    EXPECT_EQ(got, 7u);
  }
}

std::string ReadAll(const std::string& path) {
  // Binary mode keeps line ends as they are on disk. A file that cannot be opened yields an empty
  // string, which ParseCapture refuses as empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The calls make two takes: the frame with its reply, then one announced by Take(300) without a
// frame. Reads belong to the take that was opened last.
TEST(ConsoleSession, ACaptureReadsBackAsItWasTaken) {
  vexa6::test::ScopedTempDir dir;
  const std::string path = dir.Path() + "/c.cap";
  // All 256 byte values, so NUL, CR and LF are among them; the line-based file can hold them only
  // because data is written as hex.
  const std::string everyByte = [] {
    std::string b;
    for (int c = 0; c < 256; ++c) b.push_back(static_cast<char>(c));
    return b;
  }();
  {
    // The inner scope and Close() make sure that everything is on disk before the file is read
    // back.
    vexa::CCapture capture(path, 26, 65535);
    ASSERT_TRUE(capture.Ok());
    capture.Frame(">?<");
    capture.Read(false, "reply", 5);
    capture.Take(300);
    capture.Read(true, everyByte.data(), everyByte.size());
    capture.Read(false, "", 0);  // nothing read: no line
    capture.Read(false, "\n<", 2);
    EXPECT_TRUE(capture.Close());
  }
  vexa::Capture c;
  std::string error;
  ASSERT_TRUE(vexa::ParseCapture(ReadAll(path), &c, &error)) << error;
  EXPECT_EQ(c.slot, 26u);
  EXPECT_EQ(c.id, 65535u);
  ASSERT_EQ(c.takes.size(), 2u);
  EXPECT_TRUE(c.takes[0].hasFrame);
  EXPECT_EQ(c.takes[0].frame, ">?<");
  EXPECT_EQ(c.takes[0].announced, 0u);
  ASSERT_EQ(c.takes[0].reads.size(), 1u);
  EXPECT_FALSE(c.takes[0].reads[0].bc);
  EXPECT_EQ(c.takes[0].reads[0].bytes, "reply");
  EXPECT_FALSE(c.takes[1].hasFrame);
  EXPECT_EQ(c.takes[1].announced, 300u);
  // Only the order of the times is checked, since the real time between two takes varies from run
  // to run.
  EXPECT_GE(c.takes[1].ms, c.takes[0].ms);
  ASSERT_EQ(c.takes[1].reads.size(), 2u);
  EXPECT_TRUE(c.takes[1].reads[0].bc);
  EXPECT_EQ(c.takes[1].reads[0].bytes, everyByte);
  EXPECT_EQ(c.takes[1].reads[1].bytes, "\n<");
}

TEST(ConsoleSession, WhatIsNoCaptureIsRefusedWithItsLine) {
  const std::string head = "vexa-capture 1\nmodule 3 322\n";
  // Values just past a limit are among these: slot 27, module ID 65536, and 4294967296, which no
  // longer fits 32 bits. Hex data needs an even number of digits, so 3E3 is refused. The final
  // case has good digits but no line end, so it may be the front part of a longer line.
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty: not a vexa capture"},
      {"REGEDIT4\n", "line 1: not a vexa capture"},
      {"vexa-capture 2\nmodule 3 322\n",
       "line 1: capture format version 2; this vexa reads version 1"},
      {"vexa-capture\n", "line 1: 'vexa-capture VERSION' expected"},
      {"vexa-capture 1\n", "no 'module SLOT ID' line"},
      {"vexa-capture 1\ntake 0 0\n", "line 2: 'module SLOT ID' expected before the data"},
      {"vexa-capture 1\nmodule 27 322\n", "line 2: 'module SLOT ID' expected"},
      {"vexa-capture 1\nmodule 3 65536\n", "line 2: 'module SLOT ID' expected"},
      {head + "module 3 322\n", "line 3: a second module line"},
      {head + "bc 3E\n", "line 3: 'bc' before the first take"},
      {head + "take 1 2\nbc 3E3\n", "line 4: 'bc HEX' expected"},
      {head + "take 1 2\nfifo 3G\n", "line 4: 'fifo HEX' expected"},
      {head + "take 1 2\nbc 3E 3F\n", "line 4: 'bc HEX' expected"},
      {head + "take -1 2\n", "line 3: 'take MS ANNOUNCED' expected"},
      {head + "take 1 4294967296\n", "line 3: 'take MS ANNOUNCED' expected"},
      {head + "frame \n", "line 3: 'frame HEX' expected"},
      {head + "frame 3E3F3C\n", "the last frame has no reply take"},
      {head + "sweep 1\n", "line 3: unknown line 'sweep'"},
      // What an interrupted write leaves: a last line without its end.
      {head + "take 1 2\nbc 3E3F", "line 4: cut short (the last line has no line end)"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    vexa::Capture c;
    std::string error;
    EXPECT_FALSE(vexa::ParseCapture(text, &c, &error));
    // Compares the start of the message only; text after the expected part is allowed.
    EXPECT_EQ(error.rfind(why, 0), 0u) << error;
  }
  // Comments, empty lines and CR LF line ends are allowed.
  vexa::Capture c;
  std::string error;
  EXPECT_TRUE(
      vexa::ParseCapture("# saved\r\n\r\nvexa-capture 1\r\nmodule 0 0\r\ntake 0 0\r\n"
                         "fifo 3e3C\r\n",
                         &c, &error))
      << error;
  ASSERT_EQ(c.takes.size(), 1u);
  // Hex digits are read in either case: 3e3C gives the bytes 3E and 3C.
  EXPECT_EQ(c.takes[0].reads[0].bytes, "><");
}

TEST(ConsoleSession, EveryFamilyThatPrintsAStreamPrintsItAsRecords) {
  // These modules stream nothing: their text printers print nothing either.
  const vexa6::EModuleFamily silent[] = {vexa6::EModuleFamily::VARIABLE_ATTENUATOR,
                                         vexa6::EModuleFamily::POLARIZATION_MODULE,
                                         vexa6::EModuleFamily::TUNABLE_SWEEP};
  for (const vexa::Family& family : vexa::Families()) {
    SCOPED_TRACE(family.Name());
    const bool isSilent =
        std::find(std::begin(silent), std::end(silent), family.family) != std::end(silent);
    // Works in both directions: a family missing its records printer fails, and so does a silent
    // family that has one.
    EXPECT_EQ(family.records != nullptr, !isSilent);
  }
}

TEST(ConsoleSession, PrintedTextsCannotReachTheTerminalAsControls) {
  // Valid UTF-8 passes unchanged; control characters and bytes that form no valid character are
  // written as \x and two hex digits. The literal with C2 9B is split in two because the hex
  // escape would otherwise take in the 3 and 1 that follow.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7F", "\\x7F"},
      {"\xC2\x9B"
       "31m",
       "\\xC2\\x9B31m"},                    // C1 CSI in UTF-8
      {"\xC0\xAF", "\\xC0\\xAF"},           // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xE2\x82", "\\xE2\\x82"},  // cut short
      {"\xFF", "\\xFF"},
  };
  for (const auto& [in, want] : cases) {
    // The trace goes through Printable too, so a failing case does not send its raw escape
    // sequence to the terminal.
    SCOPED_TRACE(vexa::Printable(in));
    EXPECT_EQ(vexa::Printable(in), want);
  }
  EXPECT_EQ(vexa::JsonText("a\"b\\c\x01\xFF\xC3\xA9"), "\"a\\\"b\\\\c\\u0001\\u00ff\xC3\xA9\"");
}

}  // namespace
