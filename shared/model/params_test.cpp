/*
 * Tests ParamMap's copy-on-write contract: two copies share one map until either is written in any
 * of six ways, after which the written one holds the new contents and the other keeps the
 * original; reading matches std::map; checks copied along a configuration hold one large value
 * once; and copies written on many threads keep their own contents.
 */
#include "shared/model/params.hpp"

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "shared/model/model.hpp"

namespace vantorel::shared::model {
namespace {

using Map = ParamMap::Map;

TEST(ParamMapTest, CopiesShareUntilOneIsWrittenAndNeverSeeEachOthersChanges) {
  // Each way of writing, applied to one of two copies.
  struct Case {
    const char* what;
    void (*write)(ParamMap&);
    Map written;
  };
  const Case cases[] = {
      {"operator[]", [](ParamMap& p) { p["a"] = "changed"; }, {{"a", "changed"}, {"b", "2"}}},
      {"new key", [](ParamMap& p) { p["c"] = "3"; }, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"erase", [](ParamMap& p) { p.erase("a"); }, {{"b", "2"}}},
      {"clear", [](ParamMap& p) { p.clear(); }, {}},
      {"iteration",
       [](ParamMap& p) {
         // A non-const range-for calls the writing begin(), so the copy is unshared before the
         // values change.
         for (auto& [k, v] : p) v += "!";
       },
       {{"a", "1!"}, {"b", "2!"}}},
      {"assignment",
       [](ParamMap& p) {
         // The braced list builds a new ParamMap through the initializer-list constructor and
         // replaces only this copy's pointer.
         p = {{"z", "26"}};
       },
       {{"z", "26"}}},
  };
  const Map original = {{"a", "1"}, {"b", "2"}};
  for (const Case& c : cases) {
    // Each side is written in turn, so the outcome must not depend on which copy was made first.
    for (bool write_the_copy : {true, false}) {
      ParamMap first(original);
      ParamMap second = first;
      EXPECT_TRUE(second.SharesWith(first)) << c.what;
      c.write(write_the_copy ? second : first);
      const ParamMap& written = write_the_copy ? second : first;
      const ParamMap& kept = write_the_copy ? first : second;
      EXPECT_EQ(written.map(), c.written) << c.what;
      EXPECT_EQ(kept.map(), original) << c.what;
      // After clear the written copy holds no map, and a null map never shares, so this holds in
      // that case too.
      EXPECT_FALSE(kept.SharesWith(written)) << c.what;
    }
  }
}

TEST(ParamMapTest, ReadsLikeTheMap) {
  const ParamMap empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.find("a"), empty.end());
  // A default ParamMap and one built from an empty map both hold no pointer and compare equal.
  EXPECT_EQ(empty, ParamMap(Map{}));

  const ParamMap p = {{"port", "22"}, {"host", "h"}};
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(p.at("port"), "22");
  EXPECT_EQ(p.count("host"), 1u);
  EXPECT_FALSE(p.contains("url"));
  const Map& m = p;  // what the probes take
  // The conversion yields the very map object, not a copy.
  EXPECT_EQ(&m, &p.map());
  EXPECT_EQ(p, (Map{{"host", "h"}, {"port", "22"}}));
  EXPECT_NE(p, (Map{{"host", "h"}}));
}

TEST(ParamMapTest, ChecksCopiedAlongAConfigurationHoldALargeValueOnce) {
  Check check;
  check.Parameters["blob"] = std::string(1 << 20, 'x');
  AgentConfig config;
  config.Checks.assign(3, check);
  const AgentConfig copy = config;
  // Equal string data pointers prove the 1 MiB text is held once, not once per check.
  const char* data = check.Parameters.at("blob").data();
  for (const Check& c : copy.Checks) EXPECT_EQ(c.Parameters.at("blob").data(), data);

  config.Checks[1].Parameters["blob"] = "small";
  EXPECT_EQ(copy.Checks[1].Parameters.at("blob").size(), size_t{1} << 20);
  // Writing check 1 leaves check 0 of the original still sharing the large value.
  EXPECT_EQ(config.Checks[0].Parameters.at("blob").data(), data);
}

// Copies written on several threads at once, while others are dropped: each keeps its own
// contents (ThreadSanitizer checks the hand-over of a map whose last other owner let go).
TEST(ParamMapTest, CopiesOnManyThreads) {
  const ParamMap shared = {{"k", "v"}};
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ParamMap mine = shared;
        ParamMap other = mine;
        // Dropping the second copy can leave mine as sole owner, so the write below takes
        // Mutable's in-place path.
        other = ParamMap();  // the other copy lets go; mine may now write in place
        mine["k"] += std::to_string(t);
        // A thread stops early on wrong contents, leaving its seen entry empty so the final check
        // fails.
        if (mine.at("k") != "v" + std::to_string(t)) return;
      }
      seen[t] = shared.at("k");
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& s : seen) EXPECT_EQ(s, "v");
}

}  // namespace
}  // namespace vantorel::shared::model
