/*
 * Checks ParseOptions against a table of argument lists, each paired with either the field values
 * it should produce or the exact error message. It also checks the whole usage text, once for a
 * named program and once for an unnamed one. Expected values start at the defaults that
 * DefaultOptions gives, so a case names only the fields it changes. On an error case only the
 * message is compared.
 */
#include "agent/cmd/agent/options.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vantorel::agent::cmd {
namespace {

// One grammar case: the arguments and either the expected fields or, when error is not empty, the
// expected error message.
struct ParseCase {
  std::vector<std::string> args;
  // Expected on success (defaults unless changed):
  std::string name = "";
  // These three defaults must match what DefaultOptions sets, or every case that leaves them out
  // fails.
  std::string coordinator = "localhost:13100";
  std::string roles = "default";
  bool help = false;
  bool version = false;
  // Expected on failure; empty means success.
  std::string error = "";
};

// Googletest prints a parameter through this in failure messages; the brackets make empty
// arguments and trailing spaces visible.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "args:";
  for (const std::string& a : c.args) *os << " [" << a << "]";
}

class ParseOptionsTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptionsTest, Parses) {
  const ParseCase& c = GetParam();
  const ParseResult r = ParseOptions(c.args);
  // On an error case the options are not compared, since ParseResult leaves them meaningless then.
  if (!c.error.empty()) {
    EXPECT_EQ(r.error.message(), c.error);
    return;
  }
  // Stops here on an unexpected error, so the field comparisons below are not reported as well.
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.options.name, c.name);
  EXPECT_EQ(r.options.coordinator, c.coordinator);
  EXPECT_EQ(r.options.roles, c.roles);
  EXPECT_EQ(r.options.help, c.help);
  EXPECT_EQ(r.options.version, c.version);
}

// The cases cover a value given three ways, a text letter taking the next argument, each boolean
// spelling, positional arguments and "--", and each error text with its quoting. For example, "-n
// a --name=b -nc" gives the name "c" because each later occurrence overwrites the earlier one.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseOptionsTest,
    ::testing::Values(
        ParseCase{.args = {}},
        // The three ways to give a text option, and the empty value.
        ParseCase{.args = {"--coordinator=host:13100"}, .coordinator = "host:13100"},
        ParseCase{.args = {"-c", "host:13100"}, .coordinator = "host:13100"},
        ParseCase{.args = {"-chost:13100"}, .coordinator = "host:13100"},
        ParseCase{.args = {"--name="}, .name = ""},
        ParseCase{.args = {"--roles=a=b,c"}, .roles = "a=b,c"},
        // A text letter at the end of a group takes the next argument, whatever it looks like.
        ParseCase{.args = {"-n", "-v"}, .name = "-v"},
        ParseCase{.args = {"-n", "--"}, .name = "--"},
        ParseCase{.args = {"-vn", "web01"}, .name = "web01", .version = true},
        ParseCase{.args = {"-vcv"}, .coordinator = "v", .version = true},
        ParseCase{.args = {"-hv"}, .help = true, .version = true},
        // Switches and their boolean values.
        ParseCase{.args = {"--help", "--version"}, .help = true, .version = true},
        ParseCase{.args = {"--version=false"}}, ParseCase{.args = {"--version=1"}, .version = true},
        ParseCase{.args = {"--version=t"}, .version = true},
        ParseCase{.args = {"--version=T"}, .version = true},
        ParseCase{.args = {"--version=TRUE"}, .version = true},
        ParseCase{.args = {"--version=True"}, .version = true},
        ParseCase{.args = {"--version", "--version=0"}}, ParseCase{.args = {"-v", "--version=F"}},
        ParseCase{.args = {"-v", "--version=FALSE"}}, ParseCase{.args = {"-v", "--version=False"}},
        ParseCase{.args = {"-v", "--version=f"}},
        // Positional arguments anywhere, "--" ends the options, the last occurrence wins.
        ParseCase{.args = {"foo", "-n", "web01", "bar"}, .name = "web01"},
        ParseCase{.args = {"", "-", "-r", "x"}, .roles = "x"},
        ParseCase{.args = {"--", "-v", "--bogus"}},
        ParseCase{.args = {"-n", "a", "--name=b", "-nc"}, .name = "c"},
        // The six errors; the first one wins.
        ParseCase{.args = {"---name=a"}, .error = "bad flag syntax: ---name=a"},
        ParseCase{.args = {"--=x"}, .error = "bad flag syntax: --=x"},
        ParseCase{.args = {"--verbose"}, .error = "unknown flag: --verbose"},
        ParseCase{.args = {"--verbose=yes"}, .error = "unknown flag: --verbose"},
        ParseCase{.args = {"--coordinator", "host:13100"},
                  .error = "flag needs an argument: --coordinator"},
        ParseCase{.args = {"--help=maybe"},
                  .error = "invalid argument \"maybe\" for --help=maybe: "
                           "invalid syntax for a boolean"},
        ParseCase{.args = {"--version="},
                  .error = "invalid argument \"\" for --version=: invalid syntax for a boolean"},
        ParseCase{.args = {"-x"}, .error = "unknown shorthand flag: 'x' in -x"},
        ParseCase{.args = {"-vx", "-y"}, .error = "unknown shorthand flag: 'x' in -vx"},
        ParseCase{.args = {"-h=true"}, .error = "unknown shorthand flag: '=' in -h=true"},
        ParseCase{.args = {"-r"}, .error = "flag needs an argument: 'r' in -r"},
        ParseCase{.args = {"-n", "a", "-hn"}, .error = "flag needs an argument: 'n' in -hn"},
        // Quoted letters and values are escaped; the whole argument is written as it is.
        ParseCase{.args = {"-\n"}, .error = "unknown shorthand flag: '\\n' in -\n"},
        ParseCase{.args = {"--help=a\"b\n"},
                  .error = "invalid argument \"a\\\"b\\n\" for --help=a\"b\n: "
                           "invalid syntax for a boolean"}));

// Compares the full text, so a change to a help line, a default or the row order fails here; the
// switches' "false" defaults show no default note.
TEST(UsageTextTest, ListsEveryOptionInOrderOfLongNames) {
  // Shared by both headers, since only the first line depends on the program name.
  const std::string entries =
      "  -c, --coordinator string\n"
      "    \tAddress of a Coordinator node (default \"localhost:13100\")\n"
      "  -h, --help\n"
      "    \tPrint usage information\n"
      "  -n, --name string\n"
      "    \tSubject's unique name (default hostname)\n"
      "  -r, --roles string\n"
      "    \tComma-separated list of roles to bootstrap to (default \"default\")\n"
      "  -v, --version\n"
      "    \tPrint version information and exit\n";
  // The program is printed as given, its path included.
  EXPECT_EQ(UsageText("./vantorel-agent"), "Usage of ./vantorel-agent:\n" + entries);
  // An empty program name drops the "of" part of the header.
  EXPECT_EQ(UsageText(""), "Usage:\n" + entries);
}

}  // namespace
}  // namespace vantorel::agent::cmd
