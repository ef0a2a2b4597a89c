#include "shared/utils/utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantorel::shared::utils {
namespace {

using Args = std::vector<std::string>;

TEST(HumanReadableBytesSITest, WorkedTable) {
  struct Case {
    int64_t bytes;
    int sigdig;
    const char* want;
  };
  const Case cases[] = {
      {0, 3, "0B"},
      {1023, 3, "1023B"},
      {-5, 3, "-5B"},
      {std::numeric_limits<int64_t>::min(), 3, "-9223372036854775808B"},
      {1024, 3, "1.00KiB"},
      {1536, 3, "1.50KiB"},
      {10239, 3, "10.00KiB"},  // digits counted on 9.999..., before rounding
      {10240, 3, "10.0KiB"},
      {102400, 3, "100KiB"},
      {1048575, 3, "1024KiB"},
      {1048576, 3, "1.00MiB"},
      {123456789, 3, "118MiB"},
      {4000000000, 3, "3.73GiB"},
      {17179869184, 3, "16.0GiB"},
      {1125899906842624, 3, "1.00PiB"},
      {std::numeric_limits<int64_t>::max(), 3, "8.00EiB"},
      {1536, 1, "2KiB"},
      {2560, 0, "2KiB"},  // 2.5 is a tie and goes to the even 2
      {3584, 0, "4KiB"},  // 3.5 goes to the even 4
      {1536, 5, "1.5000KiB"},
      {1536, -7, "2KiB"},
      {1536, std::numeric_limits<int>::min(), "2KiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HumanReadableBytesSI(c.bytes, c.sigdig), c.want)
        << "bytes " << c.bytes << " sigdig " << c.sigdig;
  }
}

TEST(HumanReadableBytesSITest, HugeSigdigStaysBounded) {
  const std::string text = HumanReadableBytesSI(1536, std::numeric_limits<int>::max());
  EXPECT_EQ(text.substr(0, 6), "1.5000");
  EXPECT_EQ(text.substr(text.size() - 3), "KiB");
  EXPECT_LT(text.size(), 2000u);
}

TEST(StringToArgsTest, WorkedExamples) {
  struct Case {
    std::string in;
    Args want;
  };
  const Case cases[] = {
      {"ls -l /tmp", {"ls", "-l", "/tmp"}},
      {"", {}},
      {"    ", {}},
      {"echo \"hello world\"", {"echo", "hello world"}},
      {"sh -c 'exit 3'", {"sh", "-c", "exit 3"}},
      {"a\"b c\"d", {"a", "b c", "d"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"a\"\"b\"", {"a", "b"}},
      {"a\\ b", {"a b"}},
      {"'a\\'b'", {"a'b"}},
      {"echo 'it\"s'", {"echo", "it\"s"}},
      {"\"abc", {"abc"}},
      {"x\\", {"x"}},
      {"a\tb", {"a\tb"}},
      // Beyond the worked examples: runs of spaces, line feeds, escapes of quotes and spaces.
      {"  a   b  ", {"a", "b"}},
      {"a\nb c", {"a\nb", "c"}},
      {"\\\"a b\\\"", {"\"a", "b\""}},
      {"''", {""}},
      {"\"it's\" x", {"it's", "x"}},
      {"'open  ", {"open  "}},
      {"\\\\", {"\\"}},
      {"grüße 'ü x'", {"grüße", "ü x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringToArgs(c.in), c.want) << "input [" << c.in << "]";
  }
}

TEST(StringToArgsTest, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(StringToArgs("a\xFF"
                         "b"),
            Args{"a\xEF\xBF\xBD"
                 "b"});
  // A truncated sequence and a lone continuation byte, each byte on its own.
  EXPECT_EQ(StringToArgs("\xC3 \x80\x80"), (Args{"\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}));
  // An escaped invalid byte is taken literally, as the replacement character.
  EXPECT_EQ(StringToArgs("\\\xFE"), Args{"\xEF\xBF\xBD"});
}

}  // namespace
}  // namespace vantorel::shared::utils
