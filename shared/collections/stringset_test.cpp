/*
 * Checks that Add collapses duplicates and accepts any mix of text types, that lookup is exact,
 * and that copies share no members.
 */
#include "shared/collections/stringset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel::shared::collections {
namespace {

TEST(StringSetTest, AddKeepsEachTextOnce) {
  StringSet set;
  EXPECT_TRUE(set.Empty());
  EXPECT_FALSE(set.Contains("a"));

  const std::string b = "b";
  // A literal, a std::string and a string_view in one call, with "a" given twice; three members
  // result.
  set.Add("a", b, std::string_view("c"), "a");
  set.Add("b");
  // An empty pack folds to nothing and leaves the set as it was.
  set.Add();
  EXPECT_EQ(set.Size(), 3u);
  EXPECT_FALSE(set.Empty());

  std::vector<std::string> members;
  for (const auto& [text, nothing] : set) members.push_back(text);
  EXPECT_EQ(members, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringSetTest, ContainsIsAnExactLookup) {
  StringSet set;
  // The three-byte text keeps its NUL, so "x" alone must not match it.
  set.Add("check-1", "", std::string("x\0y", 3));
  EXPECT_TRUE(set.Contains("check-1"));
  EXPECT_TRUE(set.Contains(""));
  EXPECT_TRUE(set.Contains(std::string("x\0y", 3)));
  EXPECT_FALSE(set.Contains("x"));
  EXPECT_FALSE(set.Contains("check-"));
  EXPECT_FALSE(set.Contains("check-10"));
  EXPECT_FALSE(set.Contains("CHECK-1"));
}

TEST(StringSetTest, CopiesAreIndependent) {
  StringSet original;
  original.Add("a");
  StringSet copy = original;
  copy.Add("b");
  EXPECT_FALSE(original.Contains("b"));
  EXPECT_EQ(original.Size(), 1u);
  EXPECT_EQ(copy.Size(), 2u);
}

}  // namespace
}  // namespace vantorel::shared::collections
