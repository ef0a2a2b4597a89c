/*
 * Checks the formatting helpers through tables of cases and single expectations: duration texts,
 * quoting, control-character escaping, the verbs, the default forms of lists, maps and records,
 * argument filters, the markers for mismatched verbs and arguments, space-joined operands and
 * formatted errors. Each table test loops over a local Case array and streams its input into any
 * failure message, so a failing row can be found. Rec and Named are small local types that reach
 * the FormatValue branch and the String() branch of AppendValue.
 */
#include "platform/fmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace vantorel::platform {
namespace {

TEST(DurationText, Table) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {40, "40ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {250000, "250µs"},
      {1500, "1.5µs"},
      {1500000, "1.5ms"},
      {1000000, "1ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {2500000000, "2.5s"},
      {59998000000, "59.998s"},
      {60000000000, "1m0s"},
      {61000000000, "1m1s"},
      {3600000000000, "1h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {-1500000000, "-1.5s"},
      {-40, "-40ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // Each row is checked through DurationString and through %v, so both routes must give the same
  // text; the int64 minimum's magnitude is one more than the maximum's, so its text ends in 808
  // rather than 807.
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(Duration(c.ns)), c.text) << c.ns;
    EXPECT_EQ(Sprintf("%v", Duration(c.ns)), c.text) << c.ns;
  }
}

TEST(Quote, EscapesKeepOneLine) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"maybe", "\"maybe\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII stays
      {"bad\xff", "\"bad\\xff\""},         // invalid byte escaped
      {"\xc2\x85", "\"\\u0085\""},         // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},     // line separator
      {"'single'", "\"'single'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(EscapeControlCharacters, OneLineThatMovesNoCursor) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain text: 12:30 (50.0%) µs", "plain text: 12:30 (50.0%) µs"},
      {"", ""},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x1b]0;title\a", "\\x1b[2J\\x1b]0;title\\a"},
      {std::string("nul\0\x7f", 5), "nul\\x00\\x7f"},
      {"\xc2\x9bK", "\\u009bK"},      // C1 control in UTF-8
      {"\x9bK \xff", "\\x9bK \xff"},  // a lone C1 byte; other bytes that are not UTF-8 stay
      {"caf\xc3\xa9 \xe2\x82\xac \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x82\xac \xe2\x80\xa8"},
      {"quote \" and \\ stay", "quote \" and \\ stay"},
  };
  // A second pass over the result must leave it unchanged: escaping writes only printable
  // backslash sequences, so a text that was already escaped has nothing left to escape.
  for (const auto& c : cases) {
    std::string text = c.in;
    EscapeControlCharacters(text);
    EXPECT_EQ(text, c.out) << Quote(c.in);
    std::string again = text;
    EscapeControlCharacters(again);
    EXPECT_EQ(again, text) << Quote(c.in);
  }
  // Index 5 is the ':' after "kept\n", so the first line feed, before from, stays raw and only the
  // one in ":x\ny" is escaped.
  std::string head = "kept\n:x\ny";
  EscapeControlCharacters(head, 5);
  EXPECT_EQ(head, "kept\n:x\\ny");
  std::string lines = "a\nb\rc";
  // keep_line_feeds spares only '\n'; the '\r' is still escaped.
  EscapeControlCharacters(lines, 0, /*keep_line_feeds=*/true);
  EXPECT_EQ(lines, "a\nb\\rc");
}

TEST(Quote, Char) {
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('"'), "'\"'");
  EXPECT_EQ(QuoteChar('\n'), "'\\n'");
  EXPECT_EQ(QuoteChar(0x01), "'\\x01'");
  // A char argument under %q takes the QuoteChar route and prints single-quoted, while %s prints
  // the text "x" as it is.
  EXPECT_EQ(Sprintf("unknown shorthand flag: %q in -%s", 'x', "x"),
            "unknown shorthand flag: 'x' in -x");
}

struct Rec {
  int a;
  std::string b;
};
// Declared in the same namespace as Rec, so the unqualified FormatValue call inside AppendValue
// finds it by argument-dependent lookup; it writes "{a b}", using AppendValue for each field.
void FormatValue(std::string& out, const Rec& r) {
  out.push_back('{');
  AppendValue(out, r.a);
  out.push_back(' ');
  AppendValue(out, r.b);
  out.push_back('}');
}

// Named has no FormatValue and is not a text, so %s reaches AppendValue's String() branch.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s and %d", std::string("text"), 42), "text and 42");
  EXPECT_EQ(Sprintf("%d", int64_t{-7}), "-7");
  EXPECT_EQ(Sprintf("%.1f%%", 45.0), "45.0%");
  EXPECT_EQ(Sprintf("%.1f", 10.05), "10.1");  // the binary value lies just above 10.05
  EXPECT_EQ(Sprintf("%.1f", std::nan("")), "NaN");
  // The 2 before 1.0 is taken as the precision of %.* rather than as a value, so the three
  // arguments fill two verbs.
  EXPECT_EQ(Sprintf("%.*f%s", 2, 1.0, "KiB"), "1.00KiB");
  EXPECT_EQ(Sprintf("%.*f%s", 0, 2.5, "KiB"), "2KiB");  // ties to even
  EXPECT_EQ(Sprintf("%f", 1.5), "1.500000");
  EXPECT_EQ(Sprintf("%q", "a b"), "\"a b\"");
  EXPECT_EQ(Sprintf("%s", Named{}), "named");
  EXPECT_EQ(Sprintf("%v", Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("%v", true), "true");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
}

TEST(Sprintf, DefaultForms) {
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"-l", "/tmp"}), "[-l /tmp]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}),
            "map[a:1 b:2]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::string>{}), "map[]");
  EXPECT_EQ(Sprintf("%v", Rec{1, "x"}), "{1 x}");
  EXPECT_EQ(Sprintf("%v", std::vector<Rec>{{1, "x"}, {2, "y"}}), "[{1 x} {2 y}]");
  EXPECT_EQ(Sprintf("%v", std::vector<Duration>{kSecond, kMinute}), "[1s 1m0s]");
}

// Whatever texts a list, a map or a record holds, its default form is one line.
TEST(Sprintf, CompositesAreOneLine) {
  // The line feed inside a list element comes out as "\\n" because AppendValue escapes everything
  // appended from the list's opening bracket onward.
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"-c", "echo a\necho b"}),
            "[-c echo a\\necho b]");
  EXPECT_EQ(Sprintf("%v", std::map<std::string, std::string>{{"k\r", "v\n2026/01/01 x"}}),
            "map[k\\r:v\\n2026/01/01 x]");
  // Each Rec text is escaped by its own record branch and again by the enclosing list; the second
  // pass changes nothing, as the idempotence check above requires.
  EXPECT_EQ(Sprintf("%v", std::vector<Rec>{{1, "x\ny"}, {2, "\x1b[31m"}}),
            "[{1 x\\ny} {2 \\x1b[31m}]");
  // The texts themselves, and the format, are left as they are.
  EXPECT_EQ(Sprintf("a\n%s %v", "b\nc", 1), "a\nb\nc 1");
}

// A filter sees each argument's text, never the format's.
TEST(Sprintf, FilterRewritesEachArgument) {
  // A capture-less lambda converts to the plain function pointer that ArgFilter is.
  const fmt_internal::ArgFilter upper = [](std::string& out, size_t from) {
    for (size_t i = from; i < out.size(); ++i) {
      if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  };
  // The filter sees the whole text an argument appended, quotes included, and uppercases only its
  // letters; " and " and ": " come from the format and stay lower-case.
  EXPECT_EQ(fmt_internal::SprintfEach(upper, "%s and %q: %v", "x", "y", std::vector<int>{1}),
            "X and \"Y\": [1]");
  // The surplus argument's text passes through the filter ("C"), but the "%!(EXTRA " marker around
  // it does not.
  EXPECT_EQ(fmt_internal::SprintfEach(upper, "a %s", "b", "c"), "a B%!(EXTRA C)");
  EXPECT_EQ(fmt_internal::SprintEach(upper, "got", Error::New("it")), "GOT IT");
}

TEST(Sprintf, MismatchesStayReadable) {
  // A verb that fits no argument type falls through to AppendBadVerb with the %v text of the
  // value.
  EXPECT_EQ(Sprintf("%d", std::string("x")), "%!d(x)");
  EXPECT_EQ(Sprintf("%s %s", "a"), "a %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "a", 3), "a%!(EXTRA 3)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(1)");
}

TEST(Sprint, OperandsSeparatedBySpaces) {
  // A space is put between every two operands even when the first already ends in one, which gives
  // two spaces here.
  EXPECT_EQ(Sprint("Got signal: ", "interrupt"), "Got signal:  interrupt");
  EXPECT_EQ(Sprint("Error creating StdoutPipe for Cmd", Error::New("too many open files")),
            "Error creating StdoutPipe for Cmd too many open files");
  EXPECT_EQ(Sprint(Error::New("alone")), "alone");
}

TEST(Errorf, FormatsMessage) {
  Error e = Errorf("%d: %s", 404, "404 Not Found");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "404: 404 Not Found");
  // Equality is by identity: two errors with the same text differ, a copy equals its source, and
  // two default errors are equal.
  EXPECT_FALSE(e == Errorf("%d: %s", 404, "404 Not Found"));  // identity, not text
  Error copy = e;
  EXPECT_TRUE(copy == e);
  EXPECT_TRUE(Error() == Error());
}

}  // namespace
}  // namespace vantorel::platform
