// The parameters each check type's probe reads: one table of names, meanings, units and what an
// absent parameter means, for the agent, the trial tool and the development coordinator alike.
// vantorel-agent(8) documents the same table (CHECK PARAMETERS); a probe that reads a new key
// needs it added here, or the key is reported as unknown.
//
// A key the type does not know is ignored by the probe. UnknownParams finds such keys, so that a
// misspelt threshold ("usedwarning" for usedwarn), which would silently never fire, can be
// reported. Types without a probe on the agent (AgentDown, numbers outside the enumeration) have
// no table, and none of their keys is reported.
//
// Thread-safety: constant data and functions without state.
#ifndef VANTOREL_SHARED_MODEL_CHECKPARAMS_HPP_
#define VANTOREL_SHARED_MODEL_CHECKPARAMS_HPP_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/model.hpp"

namespace vantorel::shared::model {

struct ParamSpec {
  std::string_view name;
  std::string_view unit;     // "" when the value is not a quantity
  std::string_view absent;   // what the probe does when the key is missing
  std::string_view meaning;  // one line for a person
};

struct CheckTypeParams {
  CheckType type;
  std::string_view kind;  // the type in words, with its article ("a memory check")
  std::span<const ParamSpec> params;
};

// Every type with a probe, in the order of the enumeration.
std::span<const CheckTypeParams> AllCheckParams();

// The entry of a type; null when the agent runs no probe for it.
const CheckTypeParams* CheckParamsOf(CheckType type);

// The keys of a check's Parameters that its type does not read, in the map's order; empty for a
// type without a table.
std::vector<std::string> UnknownParams(const Check& check);

// One sentence naming a check's unknown keys and the keys its type reads; "" when there are none.
//   Check "mem" has a parameter that a memory check does not know, which is ignored:
//   "usedwarning" (known: usedcrit, usedwarn, swapcrit, swapwarn).
std::string UnknownParamsNote(const Check& check);

}  // namespace vantorel::shared::model

#endif  // VANTOREL_SHARED_MODEL_CHECKPARAMS_HPP_
