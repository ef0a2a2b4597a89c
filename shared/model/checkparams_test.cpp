/*
 * Tests that the table covers exactly the probe types with well-formed entries, and that
 * UnknownParams and its note report the right keys in the right words.
 */
#include "shared/model/checkparams.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vantorel::shared::model {
namespace {

// Every case uses the name "c1", which the expected notes quote.
Check MakeCheck(CheckType type, ParamMap params) {
  Check c;
  c.Name = "c1";
  c.Type = type;
  c.Parameters = std::move(params);
  return c;
}

TEST(CheckParams, EveryProbeTypeHasDistinctNamedKeys) {
  const std::set<CheckType> want = {CheckType::Exec,   CheckType::HTTP, CheckType::Port,
                                    CheckType::Memory, CheckType::CPU,  CheckType::Disk};
  std::set<CheckType> got;
  for (const CheckTypeParams& entry : AllCheckParams()) {
    got.insert(entry.type);
    // CheckParamsOf must return the very row, not a copy of it.
    EXPECT_EQ(CheckParamsOf(entry.type), &entry);
    EXPECT_FALSE(entry.params.empty()) << String(entry.type);
    std::set<std::string_view> names;
    for (const ParamSpec& p : entry.params) {
      EXPECT_TRUE(names.insert(p.name).second) << String(entry.type) << " lists " << p.name;
      // A unit may be empty, but every parameter needs a meaning and an absent behaviour.
      EXPECT_FALSE(p.meaning.empty() || p.absent.empty()) << p.name;
    }
  }
  // got must equal want, so a table row for a new type fails until want lists that type.
  EXPECT_EQ(got, want);
  EXPECT_EQ(CheckParamsOf(CheckType::AgentDown), nullptr);
  // A number outside the enumeration has no row either.
  EXPECT_EQ(CheckParamsOf(static_cast<CheckType>(99)), nullptr);
}

TEST(CheckParams, UnknownKeysAndTheirNote) {
  struct Case {
    const char* name;
    Check check;
    std::vector<std::string> unknown;
    std::string note;
  };
  // The expected keys follow the map's order, which puts "Warning" before "filesystem" in the
  // fourth case.
  const Case cases[] = {
      {"known keys only",
       MakeCheck(CheckType::Memory, {{"usedwarn", "80"}, {"swapcrit", "50"}}),
       {},
       ""},
      {"no parameters", MakeCheck(CheckType::Disk, {}), {}, ""},
      {"a misspelt threshold",
       MakeCheck(CheckType::Memory, {{"usedwarning", "80"}, {"usedcrit", "90"}}),
       {"usedwarning"},
       "Check \"c1\" has a parameter that a memory check does not know, which is ignored: "
       "\"usedwarning\" (known: usedcrit, usedwarn, swapcrit, swapwarn)."},
      {"a key of another type",
       MakeCheck(CheckType::CPU, {{"critical", "90"}, {"filesystem", "/"}, {"Warning", "80"}}),
       {"Warning", "filesystem"},
       "Check \"c1\" has parameters that a processor check does not know, which are ignored: "
       "\"Warning\", \"filesystem\" (known: critical, warning)."},
      {"a key with a control character is escaped",
       MakeCheck(CheckType::HTTP, {{"url", "http://h/"}, {"u\nrl", "x"}}),
       {"u\nrl"},
       "Check \"c1\" has a parameter that an HTTP check does not know, which is ignored: "
       "\"u\\nrl\" (known: url)."},
      {"a type without a probe reports nothing",
       MakeCheck(CheckType::AgentDown, {{"anything", "1"}}),
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list and the note are checked on the same check, so they must agree on its keys.
    EXPECT_EQ(UnknownParams(c.check), c.unknown);
    EXPECT_EQ(UnknownParamsNote(c.check), c.note);
  }
}

}  // namespace
}  // namespace vantorel::shared::model
