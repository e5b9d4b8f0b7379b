// The parser's exact behaviour: syntax forms, stop rules, value syntax and messages.
#include "internal/config/flagset.h"

#include <gtest/gtest.h>

namespace ostra::config {
namespace {

// Parsed collects every visible effect of one parse: the three switch values, the words left over,
// the text sent to the output sink, how many times usage ran, and the returned error. i starts at
// 7, the same as the registered default, so a case that never sets -i expects 7.
struct Parsed {
  bool b = false;
  std::string s;
  int64_t i = 7;
  std::vector<std::string> rest;
  std::string output;
  int usage_calls = 0;
  Error err;
};

// A fresh FlagSet is built for each call with kContinue, so a failure comes back as the returned
// Error and does not end the process. The output and usage callbacks capture p by reference, and
// they are only run during Parse.
Parsed ParseWords(std::vector<std::string> words) {
  Parsed p;
  FlagSet fs(FlagSet::OnError::kContinue);
  fs.BoolVar(&p.b, "b", false, "a bool");
  fs.StringVar(&p.s, "s", "", "a string");
  fs.Int64Var(&p.i, "i", 7, "an int");
  fs.SetOutput([&](std::string_view t) { p.output += t; });
  fs.SetUsage([&] { ++p.usage_calls; });
  p.err = fs.Parse(words);
  p.rest = fs.Args();
  return p;
}

// Worked cases: with -b false, a bool switch never takes the next word, so "false" ends parsing
// and goes to rest while b stays true. With -s -b, a string switch takes the next word even when
// it looks like a flag. The first non-flag word ("cmd") or a lone "-" ends parsing. "--" is
// dropped and also ends it. A repeated -i keeps the last value. "0x1F" gives 31.
TEST(FlagSet, SyntaxForms) {
  struct Case {
    std::vector<std::string> words;
    bool b;
    std::string s;
    int64_t i;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", 7, {}},
      {{"-b", "-s", "x", "-i", "3"}, true, "x", 3, {}},
      {{"--b", "--s=x=y", "--i=-3"}, true, "x=y", -3, {}},
      {{"-b=false", "-s="}, false, "", 7, {}},
      {{"-b", "false"}, true, "", 7, {"false"}},
      {{"-s", "-b"}, false, "-b", 7, {}},
      {{"-b", "cmd", "-s", "x"}, true, "", 7, {"cmd", "-s", "x"}},
      {{"-b", "--", "-s", "x"}, true, "", 7, {"-s", "x"}},
      {{"-", "-b"}, false, "", 7, {"-", "-b"}},
      {{"-i", "1", "-i", "2"}, false, "", 2, {}},
      {{"-b=T", "-i=0x1F"}, true, "", 31, {}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWords(c.words);
    // Labels any failure with the first word of the case, or with "" for the empty case.
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0]);
    EXPECT_FALSE(p.err) << p.err.Text();
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.i, c.i);
    EXPECT_EQ(p.rest, c.rest);
    // A parse that succeeds never runs usage.
    EXPECT_EQ(p.usage_calls, 0);
  }
}

// On each failure the message plus a newline goes to the output, the same text without the newline
// comes back as the error, and usage runs once. "--nope=1" is still reported with a single dash.
// "-b=" fails for a bool, while "-s=" is a valid empty string.
TEST(FlagSet, ErrorsPrintTheMessageThenUsage) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-i"}, "flag needs an argument: -i"},
      {{"-i", "abc"}, "invalid value \"abc\" for flag -i: parse error"},
      {{"-i=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -i: value out of range"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = ParseWords(c.words);
    EXPECT_EQ(p.output, c.message + "\n") << c.words[0];
    EXPECT_EQ(p.err.Text(), c.message);
    EXPECT_EQ(p.usage_calls, 1);
  }
}

// All four help spellings return ErrHelp and run usage, but print no message.
TEST(FlagSet, HelpCallsUsageOnly) {
  for (std::string w : {"-h", "-help", "--help", "--h"}) {
    Parsed p = ParseWords({w});
    EXPECT_TRUE(Is(p.err, ErrHelp)) << w;
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.usage_calls, 1);
  }
}

// Cases cover the 0x, 0o and 0b prefixes and a leading 0 meaning octal, so "010" gives 8 and "08"
// fails. A single underscore is allowed after a prefix or between digits, but a doubled one is
// refused. Overflow reports "value out of range" rather than "parse error".
TEST(ParseInt64, IntegerSyntax) {
  struct Case {
    std::string in;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0", 0, ""}, {"-0", 0, ""}, {"+5", 5, ""}, {"010", 8, ""}, {"0o17", 15, ""}, {"0O17", 15, ""},
      {"0b101", 5, ""}, {"0x_1f", 31, ""}, {"0XFF", 255, ""}, {"1_000", 1000, ""}, {"0x1__f", 0, "parse error"},
      {"0_10", 8, ""}, {"9223372036854775807", INT64_MAX, ""}, {"-9223372036854775808", INT64_MIN, ""},
      {"-9223372036854775809", 0, "value out of range"}, {"99999999999999999999", 0, "value out of range"},
      {"0x", 0, "parse error"}, {"08", 0, "parse error"}, {"", 0, "parse error"}, {"-", 0, "parse error"},
      {" 1", 0, "parse error"}, {"1e3", 0, "parse error"}, {"0b", 0, "parse error"}, {"0x_", 0, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.in);
    // An empty err marks a case that must succeed. ASSERT stops before *r is read from a failed
    // result.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace ostra::config
