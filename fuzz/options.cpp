// The agent's option parser over argument vectors: the input is the arguments separated by NUL
// bytes (as they would arrive from exec).
//
// Invariants:
//   - an error is one of the parser's messages, and names the argument at fault;
//   - a text option holds its default or the end of an argument (after "=", the rest of a group,
//     or a whole argument);
//   - arguments that parse, given twice over, give the same options: the last occurrence wins.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cmd/agent/options.hpp"
#include "fuzz/invariant.hpp"
#include "platform/fmt.hpp"

namespace {

using vantorel::agent::cmd::DefaultOptions;
using vantorel::agent::cmd::Options;
using vantorel::agent::cmd::ParseOptions;
using vantorel::agent::cmd::ParseResult;
using vantorel::fuzz::Require;
using vantorel::platform::Sprintf;

bool Same(const Options& a, const Options& b) {
  return a.name == b.name && a.coordinator == b.coordinator && a.roles == b.roles &&
         a.help == b.help && a.version == b.version;
}

bool EndsSomeArgument(const std::string& value, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.size() >= value.size() && a.compare(a.size() - value.size(), value.size(), value) == 0) {
      return true;
    }
  }
  return false;
}

// Whether message is one of the parser's, about one of args.
bool KnownError(const std::string& message, const std::vector<std::string>& args) {
  static constexpr std::string_view kPrefixes[] = {
      "bad flag syntax: ", "unknown flag: --",         "flag needs an argument: ",
      "invalid argument ", "unknown shorthand flag: ",
  };
  bool prefix = false;
  for (std::string_view p : kPrefixes) prefix = prefix || message.rfind(p, 0) == 0;
  if (!prefix) return false;
  for (const std::string& a : args) {
    // Long forms show the argument, or its name up to "="; short forms the group after "-".
    if (a.size() >= 2 && a[0] == '-' &&
        (message.find(a.substr(0, a.find('='))) != std::string::npos ||
         message.find(a.substr(1)) != std::string::npos)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  const ParseResult result = ParseOptions(args);
  if (!result.error.ok()) {
    Require(KnownError(result.error.message(), args), "errors are the parser's own",
            Sprintf("%q -> %q", Sprintf("%v", args), result.error.message()));
    return 0;
  }
  const Options defaults = DefaultOptions();
  const Options& o = result.options;
  for (const auto& [value, fallback] :
       {std::pair{o.name, defaults.name}, std::pair{o.coordinator, defaults.coordinator},
        std::pair{o.roles, defaults.roles}}) {
    Require(value == fallback || EndsSomeArgument(value, args),
            "a text option holds its default or the end of an argument", value);
  }

  std::vector<std::string> twice = args;
  twice.insert(twice.end(), args.begin(), args.end());
  const ParseResult again = ParseOptions(twice);
  Require(again.error.ok() && Same(again.options, o), "arguments given twice change nothing",
          again.error.message());
  return 0;
}
