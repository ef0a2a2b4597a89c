/*
 * Parses the agent's command line by hand from the single table kOptions, which also supplies the
 * defaults and the usage text. ParseOptions walks the arguments left to right over a copy of
 * DefaultOptions, so a later occurrence overwrites an earlier one. An argument starting with "--"
 * goes to ParseLong, and any other starting with "-" goes to ParseShortGroup, which may consume
 * the argument after it. Each option's field is reached through its row's member pointer, so a new
 * option needs a row, kept in long-name order, and an Options field.
 */
#include "agent/cmd/agent/options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "platform/fmt.hpp"

namespace vantorel::agent::cmd {

namespace {

using platform::Error;
using platform::Errorf;

enum class Kind { kText, kSwitch };

// One row of the option table: the member pointer that matches kind is set and the other is null,
// and the code dereferences only the one kind selects.
struct OptionDef {
  std::string_view long_name;
  char short_name;
  Kind kind;
  std::string_view default_value;  // as text; a switch's is "false"
  std::string_view help;
  std::string Options::*text;  // the field of a text option
  bool Options::*flag;         // the field of a switch
};

// Kept in byte order of the long names: the usage text lists them in this order.
constexpr std::array<OptionDef, 5> kOptions = {{
    {"coordinator", 'c', Kind::kText, "localhost:13100", "Address of a Coordinator node",
     &Options::coordinator, nullptr},
    {"help", 'h', Kind::kSwitch, "false", "Print usage information", nullptr, &Options::help},
    {"name", 'n', Kind::kText, "", "Subject's unique name (default hostname)", &Options::name,
     nullptr},
    {"roles", 'r', Kind::kText, "default", "Comma-separated list of roles to bootstrap to",
     &Options::roles, nullptr},
    {"version", 'v', Kind::kSwitch, "false", "Print version information and exit", nullptr,
     &Options::version},
}};
// Checked at compile time, so a row added out of order breaks the build rather than the order of
// the usage text.
static_assert(std::ranges::is_sorted(kOptions, {}, &OptionDef::long_name));

const OptionDef* FindLong(std::string_view name) {
  for (const OptionDef& o : kOptions) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

const OptionDef* FindShort(char letter) {
  for (const OptionDef& o : kOptions) {
    if (o.short_name == letter) return &o;
  }
  return nullptr;
}

// The boolean texts a switch accepts after "=".
Error ParseBool(std::string_view text, bool* value) {
  // Only these six spellings each are accepted; anything else fails, including the empty text of
  // "--version=".
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) {
    *value = true;
    return Error();
  }
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) {
    *value = false;
    return Error();
  }
  return Error::New("invalid syntax for a boolean");
}

void SetText(Options& options, const OptionDef& o, std::string_view value) {
  options.*(o.text) = std::string(value);
}

// "--name", "--name=value".
Error ParseLong(const std::string& arg, Options& options) {
  // A third character of '-' or '=' (as in "---name=a" or "--=x") is rejected before any lookup,
  // so an empty or dash-led name never reaches FindLong.
  if (arg.size() >= 3 && (arg[2] == '-' || arg[2] == '=')) {
    return Errorf("bad flag syntax: %s", arg);
  }
  const std::string_view body = std::string_view(arg).substr(2);
  // Only the first '=' splits, so "--roles=a=b,c" gives the name roles and the value "a=b,c"; with
  // no '=' the whole body is the name.
  const size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  const OptionDef* o = FindLong(name);
  if (o == nullptr) return Errorf("unknown flag: --%s", name);

  if (eq == std::string_view::npos) {
    // Unlike the short form, a long text option never takes the next argument as its value.
    if (o->kind == Kind::kText) return Errorf("flag needs an argument: %s", arg);
    options.*(o->flag) = true;
    return Error();
  }
  // May be empty: "--name=" sets an empty name, which the entry point replaces by the host name.
  const std::string_view value = body.substr(eq + 1);
  if (o->kind == Kind::kText) {
    SetText(options, *o, value);
    return Error();
  }
  bool on = false;
  if (Error reason = ParseBool(value, &on); !reason.ok()) {
    return Errorf("invalid argument %q for %s: %v", value, arg, reason);
  }
  options.*(o->flag) = on;
  return Error();
}

// "-hv", "-chost:13100", "-c host:13100": args[*i] is the group; a text option's letter at its end
// consumes the next argument and advances *i past it.
Error ParseShortGroup(const std::vector<std::string>& args, size_t* i, Options& options) {
  const std::string_view group = std::string_view(args[*i]).substr(1);
  for (size_t j = 0; j < group.size(); ++j) {
    const char letter = group[j];
    const OptionDef* o = FindShort(letter);
    if (o == nullptr) return Errorf("unknown shorthand flag: %q in -%s", letter, group);
    if (o->kind == Kind::kSwitch) {
      options.*(o->flag) = true;
      continue;
    }
    // Letters after a text option's letter are its value, so "-vcv" sets version and makes the
    // coordinator "v".
    if (j + 1 < group.size()) {
      SetText(options, *o, group.substr(j + 1));
    } else if (*i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even "--" or "-v"; the caller's loop then
      // steps past it.
      ++*i;
      SetText(options, *o, args[*i]);
    } else {
      return Errorf("flag needs an argument: %q in -%s", letter, group);
    }
    return Error();
  }
  return Error();
}

}  // namespace

Options DefaultOptions() {
  Options options;
  for (const OptionDef& o : kOptions) {
    if (o.kind == Kind::kText) {
      SetText(options, o, o.default_value);
    } else {
      // The table's defaults are valid booleans (checked by the tests of the usage text).
      (void)ParseBool(o.default_value, &(options.*(o.flag)));
    }
  }
  return options;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
  // Starting from the defaults and overwriting field by field is what makes the last occurrence
  // win.
  ParseResult result{DefaultOptions(), Error()};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only a standalone "--" ends the options; one consumed as a short option's value never
    // reaches this check.
    if (arg == "--") break;  // everything after it is positional
    // "", "-" and anything not starting with "-" are positional and ignored.
    if (arg.size() < 2 || arg[0] != '-') continue;
    Error err =
        arg[1] == '-' ? ParseLong(arg, result.options) : ParseShortGroup(args, &i, result.options);
    if (!err.ok()) {
      // The first error stops parsing, so a later --help is never seen and "-x --help" still
      // fails.
      result.error = err;
      return result;
    }
  }
  return result;
}

std::string UsageText(std::string_view program) {
  std::string out =
      program.empty() ? std::string("Usage:\n") : platform::Sprintf("Usage of %s:\n", program);
  for (const OptionDef& o : kOptions) {
    out += platform::Sprintf("  -%v, --%s", o.short_name, o.long_name);
    if (o.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += o.help;
    // Empty, "0" and "false" defaults get no note, so the switches and name show none; name's help
    // text mentions the host name itself.
    if (o.default_value != "" && o.default_value != "0" && o.default_value != "false") {
      out += platform::Sprintf(" (default %q)", o.default_value);
    }
    out += "\n";
  }
  return out;
}

}  // namespace vantorel::agent::cmd
