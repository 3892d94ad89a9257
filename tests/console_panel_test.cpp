// What vexa panel stands on besides HTTP: the reader of the page's JSON
// bodies, the console lines it shows, the file names it lets a page write,
// and the per-thread output that keeps commands run side by side apart.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/console.h"
#include "tools/panel.h"

namespace {

using vexa::JsonObject;
using vexa::JsonValue;

// One body carries strings, a number, booleans and null, with blanks around the tokens and a line
// end after the brace, all of which must be accepted.
TEST(ConsolePanel, FlatJsonObjectsReadWithTheirValues) {
  JsonObject o;
  std::string why;
  ASSERT_TRUE(vexa::ParseFlatJson(
      " {\"action\":\"query\", \"slot\" : 3,\"frame\":\"\\u003ei\\u003c\",\"on\":true,"
      "\"off\":false,\"none\":null,\"x\":-1.5e+3,\"t\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\","
      "\"u\":\"\\u00e9\\ud83d\\ude00\u00e9\"}\n",
      &o, &why))
      << why;
  EXPECT_EQ(o.at("action").kind, JsonValue::STRING);
  EXPECT_EQ(o.at("action").text, "query");
  EXPECT_EQ(o.at("slot").kind, JsonValue::NUMBER);
  // A number keeps the text it was written in, and converting it is left to the caller: 3 stays
  // "3", and -1.5e+3 below is not turned into -1500.
  EXPECT_EQ(o.at("slot").text, "3");
  EXPECT_EQ(o.at("frame").text, ">i<");
  EXPECT_EQ(o.at("on").kind, JsonValue::BOOLEAN);
  EXPECT_EQ(o.at("off").text, "false");
  EXPECT_EQ(o.at("none").kind, JsonValue::NUL);
  EXPECT_EQ(o.at("x").text, "-1.5e+3");
  EXPECT_EQ(o.at("t").text, "\"\\/\b\f\n\r\t");
  // The escape for U+00E9 and the same letter unescaped both give C3 A9. The surrogate pair d83d,
  // de00 joins into the one code point U+1F600, which is the four bytes F0 9F 98 80.
  EXPECT_EQ(o.at("u").text, "\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
  // The object still holds the first body's keys here; parsing must clear them, or fields of one
  // body would show up in the next.
  ASSERT_TRUE(vexa::ParseFlatJson("{}", &o, &why));
  EXPECT_TRUE(o.empty());
}

TEST(ConsolePanel, WhatIsNoFlatJsonObjectIsRefusedWithAReason) {
  const char* const bad[] = {
      "",
      "[]",
      "{",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1}{",
      "{\"a\":1} x",
      "{\"a\":{\"b\":1}}",
      "{\"a\":[1]}",
      "{\"a\":1,\"a\":2}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":01}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":+1}",
      "{\"a\":-}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":\"unended}",
      "{\"a\":\"\\x41\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}",
      "{\"a\":\"\\ud800\\u0041\"}",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xC3\"}",
      "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF4\x90\x80\x80\"}",
      "{\"a\":\"\xFF\"}",
  };
  for (const char* text : bad) {
    JsonObject o;
    std::string why;
    const std::string body = text;
    EXPECT_FALSE(vexa::ParseFlatJson(body, &o, &why)) << body;
    EXPECT_NE(why.find("bad JSON at byte "), std::string::npos) << body << ": " << why;
  }
  // A NUL inside the text is no end of it.
  JsonObject o;
  std::string why;
  // Seven characters and the NUL make the 8 bytes. The length is given because a string built from
  // the bare literal would end before the NUL, and the case would pass as valid JSON.
  EXPECT_FALSE(vexa::ParseFlatJson(std::string("{\"a\":1}\0", 8), &o, &why));
}

TEST(ConsolePanel, ConsoleLinesReadBackAsTheSameWords) {
  struct Case {
    std::vector<std::string> words;
    const char* line;
  };
  // Words with characters a shell would act on are put in single quotes. An apostrophe closes the
  // quotes, follows escaped, and opens them again. An empty word becomes '' since it would
  // otherwise vanish from the line.
  const Case cases[] = {
      {{"vexa", "query", "3", ">i<"}, "vexa query 3 '>i<'"},
      {{"vexa", "query", "3", "hex:3E693C"}, "vexa query 3 hex:3E693C"},
      {{"vexa", "sim", "ai", "1", "it's"}, "vexa sim ai 1 'it'\\''s'"},
      {{"vexa", "sim", "fault", "3", "delay 50; drop 2"}, "vexa sim fault 3 'delay 50; drop 2'"},
      {{"vexa", "sim", "ai", "1", ""}, "vexa sim ai 1 ''"},
      {{"vexa", "x", "$(id)", "`id`", "a*"}, "vexa x '$(id)' '`id`' 'a*'"},
  };
  for (const Case& c : cases) EXPECT_EQ(vexa::ShellLine(c.words), c.line);
}

TEST(ConsolePanel, APageWritesOnlyPlainFileNamesOfTheWorkingFolder) {
  for (const char* good : {"a", "fpm.cap", "slot_9-run2.cap", "A.b.c"})
    EXPECT_TRUE(vexa::SafeFileName(good)) << good;
  // A leading dot or hyphen is refused even where the same character is allowed further in:
  // slot_9-run2.cap passes, -rf does not.
  for (const char* bad : {"", ".", "..", ".hidden", "-rf", "a/b", "/etc/passwd", "../x", "a b",
                          "a\\b", "a:b", "caf\xC3\xA9", "a\nb", "~"})
    EXPECT_FALSE(vexa::SafeFileName(bad)) << bad;
  EXPECT_TRUE(vexa::SafeFileName(std::string(100, 'a')));
  EXPECT_FALSE(vexa::SafeFileName(std::string(101, 'a')));
}

TEST(ConsolePanel, EachThreadKeepsWhatItsCommandsPrint) {
  // Two threads printing at once each find their own text, and the
  // standard streams are theirs again afterwards.
  std::string texts[2], errors[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([t, &texts, &errors] {
      // Must exist before the first print: from here to the end of the lambda, this thread's Out()
      // and Err() lead into it.
      vexa::CCommandOutput output;
      for (int i = 0; i < 1000; ++i) std::fprintf(vexa::Out(), "%d", t);
      vexa::Fail("thread " + std::to_string(t));
      // Copied out while output is still alive. Each thread writes only its own array element, so
      // no lock is needed, and the join below comes before the reads.
      texts[t] = output.OutText();
      errors[t] = output.ErrText();
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(texts[0], std::string(1000, '0'));
  EXPECT_EQ(texts[1], std::string(1000, '1'));
  EXPECT_EQ(errors[1], "vexa: thread 1\n");
  EXPECT_EQ(vexa::Out(), stdout);
  EXPECT_EQ(vexa::Err(), stderr);
  {
    vexa::CCommandOutput outer;
    std::fputs("outer ", vexa::Out());
    {
      // Captures nest: the inner one takes over until its scope ends, then the outer one goes on
      // where it stopped, without the inner text.
      vexa::CCommandOutput inner;
      std::fputs("inner", vexa::Out());
      EXPECT_EQ(inner.OutText(), "inner");
    }
    std::fputs("again", vexa::Out());
    EXPECT_EQ(outer.OutText(), "outer again");
  }
}

}  // namespace
