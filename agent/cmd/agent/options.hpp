// The agent's command line: the five options, their parser and the usage text.
//
// The grammar is the agent's own interface, so it is parsed here by hand from one table of
// options: long names after "--" (a value only after "="), groups of one-letter names after "-"
// (a text option's letter takes the rest of the group or the next argument), "--" ends the
// options, positional arguments are ignored wherever they stand, and the last occurrence of an
// option wins. ParseOptions never prints and never exits; the entry point decides what to do
// with its result.
//
// Thread-safety: stateless functions over values.
#ifndef VANTOREL_AGENT_CMD_AGENT_OPTIONS_HPP_
#define VANTOREL_AGENT_CMD_AGENT_OPTIONS_HPP_

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace vantorel::agent::cmd {

struct Options {
  std::string name;         // --name, -n: the subject's name; empty means the host name
  std::string coordinator;  // --coordinator, -c: host:port of the first coordinator
  std::string roles;        // --roles, -r: comma-separated roles, passed on as one text
  bool help = false;        // --help, -h
  bool version = false;     // --version, -v
};

struct ParseResult {
  Options options;        // every option at its default or its last given value
  platform::Error error;  // the first command-line error; options are then meaningless
};

// The options with their defaults (coordinator "localhost:13100", roles "default").
Options DefaultOptions();

// Parses the arguments that follow the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text: a header naming program ("Usage:" when program is empty), then two lines per
// option in byte order of the long names.
std::string UsageText(std::string_view program);

}  // namespace vantorel::agent::cmd

#endif  // VANTOREL_AGENT_CMD_AGENT_OPTIONS_HPP_
