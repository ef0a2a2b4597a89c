/*
 * Holds the parameter table of each check type and answers lookups over it. Each type's ParamSpec
 * array is bound by a span in kTable, so AllCheckParams and CheckParamsOf hand out views of static
 * data that live for the whole program. UnknownParams compares a check's keys with its type's
 * names, and UnknownParamsNote turns that list into a sentence for a person.
 */
#include "shared/model/checkparams.hpp"

#include "platform/fmt.hpp"

namespace vantorel::shared::model {

namespace {

// The fields follow ParamSpec order: name, unit, what happens when the key is absent, meaning.
constexpr ParamSpec kExecParams[] = {
    {"command", "", "the check reports Critical (no command to run)",
     "the program and its arguments, split into words as a shell would (quotes, no expansion)"},
};
constexpr ParamSpec kHttpParams[] = {
    {"url", "", "no result (the URL is not valid)",
     "an http:// or https:// URL; Critical when it does not answer or answers above 399"},
};
constexpr ParamSpec kPortParams[] = {
    {"port", "", "the check reports Critical (the connection fails)",
     "a TCP port number or service name, connected to on localhost"},
};
constexpr ParamSpec kMemoryParams[] = {
    {"usedcrit", "percent", "that test is not made", "Critical above this share of memory used"},
    {"usedwarn", "percent", "that test is not made", "Warning above this share of memory used"},
    {"swapcrit", "percent", "that test is not made", "Critical above this share of swap used"},
    {"swapwarn", "percent", "that test is not made", "Warning above this share of swap used"},
};
constexpr ParamSpec kCpuParams[] = {
    {"critical", "percent", "the check reports Failed",
     "Critical above this share of processor time busy over a 1 s sample"},
    {"warning", "percent", "the check reports Failed",
     "Warning above this share of processor time busy over a 1 s sample"},
};
constexpr ParamSpec kDiskParams[] = {
    {"filesystem", "", "the check reports Failed", "a path on the file system to measure"},
    {"critical", "percent", "the check reports Failed",
     "Critical above this share of the file system's space used"},
    {"warning", "percent", "the check reports Failed",
     "Warning above this share of the file system's space used"},
};

// Rows follow the enumeration order that AllCheckParams promises; each span takes its array's
// length at compile time.
constexpr CheckTypeParams kTable[] = {
    {CheckType::Exec, "a command check", kExecParams},
    {CheckType::HTTP, "an HTTP check", kHttpParams},
    {CheckType::Port, "a port check", kPortParams},
    {CheckType::Memory, "a memory check", kMemoryParams},
    {CheckType::CPU, "a processor check", kCpuParams},
    {CheckType::Disk, "a disk check", kDiskParams},
};

}  // namespace

std::span<const CheckTypeParams> AllCheckParams() { return kTable; }

const CheckTypeParams* CheckParamsOf(CheckType type) {
  // A linear scan over the rows; the pointer returned points into kTable, so callers may compare
  // it by address.
  for (const CheckTypeParams& entry : kTable) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

std::vector<std::string> UnknownParams(const Check& check) {
  std::vector<std::string> unknown;
  const CheckTypeParams* entry = CheckParamsOf(check.Type);
  // A type without a row reports nothing rather than every key it has.
  if (entry == nullptr) return unknown;
  for (const auto& [key, value] : check.Parameters) {
    bool known = false;
    // An exact, case-sensitive comparison: "Warning" is unknown to a processor check, whose key is
    // "warning".
    for (const ParamSpec& p : entry->params) known = known || p.name == key;
    if (!known) unknown.push_back(key);
  }
  return unknown;
}

std::string UnknownParamsNote(const Check& check) {
  const std::vector<std::string> unknown = UnknownParams(check);
  if (unknown.empty()) return "";
  // Dereferenced without a null check: a non-empty unknown list only comes from a type that has a
  // row.
  const CheckTypeParams& entry = *CheckParamsOf(check.Type);
  std::string keys;
  for (const std::string& key : unknown) {
    if (!keys.empty()) keys += ", ";
    // Unknown keys are quoted, with control characters escaped (a newline becomes \n), while known
    // names are listed bare in table order.
    keys += platform::Quote(key);
  }
  std::string known;
  for (const ParamSpec& p : entry.params) {
    if (!known.empty()) known += ", ";
    known += p.name;
  }
  // One unknown key selects "a parameter ... is", and several select "parameters ... are".
  const bool one = unknown.size() == 1;
  return platform::Sprintf(
      "Check %q has %s that %s does not know, which %s ignored: %s (known: %s).", check.Name,
      one ? "a parameter" : "parameters", entry.kind, one ? "is" : "are", keys, known);
}

}  // namespace vantorel::shared::model
