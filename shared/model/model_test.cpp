/*
 * Tests the model's texts and constructors: enum names including undefined values, the
 * SubjectCheckID form and how a CheckResult prints, the fields NewCheckResult fills and the clock
 * stamp inside its ID, the %v record text of a full and an empty configuration, and the identity
 * of ErrNotFound. MustUuid and MustTime parse fixed texts and record a test failure rather than
 * aborting when parsing fails.
 */
#include "shared/model/model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fmt.hpp"
#include "shared/model/repos.hpp"

namespace vantorel::shared::model {
namespace {

using platform::Sprintf;

Uuid MustUuid(std::string_view text) {
  Uuid u;
  EXPECT_TRUE(platform::ParseUuid(text, &u).ok()) << text;
  return u;
}

Time MustTime(std::string_view text) {
  Time t;
  EXPECT_TRUE(platform::ParseRFC3339(text, &t).ok()) << text;
  return t;
}

TEST(EnumTextTest, CheckType) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // 0, 8 and -1 lie outside the enumerators and must all print None.
  const Case cases[] = {{0, "None"},   {1, "Exec"}, {2, "HTTP"}, {3, "Port"}, {4, "AgentDown"},
                        {5, "Memory"}, {6, "CPU"},  {7, "Disk"}, {8, "None"}, {-1, "None"}};
  for (const Case& c : cases) {
    auto t = static_cast<CheckType>(c.value);
    EXPECT_EQ(String(t), c.text) << c.value;
    EXPECT_EQ(Sprintf("%v", t), c.text) << c.value;
  }
  // %d still prints the underlying number; only %v goes through FormatValue's text.
  EXPECT_EQ(Sprintf("%d", CheckType::Disk), "7");
}

TEST(EnumTextTest, CheckStatus) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {{-2, "None"},   {-1, "Failed"},  {0, "None"}, {1, "OK"},
                        {2, "Warning"}, {3, "Critical"}, {4, "None"}};
  for (const Case& c : cases) {
    auto s = static_cast<CheckStatus>(c.value);
    EXPECT_EQ(String(s), c.text) << c.value;
    EXPECT_EQ(Sprintf("%v", s), c.text) << c.value;
  }
}

TEST(SubjectCheckIDTest, TextIsSubjectSlashCheck) {
  SubjectCheckID id{MustUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                    MustUuid("00000000-0000-0000-0000-0000000000ff")};
  const std::string want =
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8/00000000-0000-0000-0000-0000000000ff";
  EXPECT_EQ(id.String(), want);
  EXPECT_EQ(id.String().size(), 73u);

  // A result prints as the text of its SubjectCheckID alone.
  CheckResult r =
      NewCheckResult(id.SubjectID, id.CheckID, MustTime("2016-09-01T12:00:00Z"), CheckStatus::OK);
  EXPECT_EQ(Sprintf("%v", r), want);
  EXPECT_EQ(Sprintf("%s", r), want);
}

TEST(NewCheckResultTest, FillsEveryFieldWithAFreshTimeBasedID) {
  Uuid subject = MustUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  Uuid check = MustUuid("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
  Time when = MustTime("2016-09-01T12:00:00.5+02:00");

  // Clock readings taken around both calls bound the stamp embedded in the first ID.
  int64_t before = platform::Now().UnixNano();
  CheckResult a = NewCheckResult(subject, check, when, CheckStatus::Warning);
  CheckResult b = NewCheckResult(subject, check, when, CheckStatus::Warning);
  int64_t after = platform::Now().UnixNano();

  EXPECT_EQ(a.SubjectID, subject);
  EXPECT_EQ(a.CheckID, check);
  EXPECT_EQ(a.Time, when);
  // The +02:00 offset is kept as 7200 seconds, so NewCheckResult keeps the caller's zone instead
  // of converting to UTC.
  EXPECT_EQ(a.Time.offset, 7200);
  EXPECT_EQ(a.Status, CheckStatus::Warning);
  EXPECT_NE(a.ID, b.ID);
  // The identifier's first eight bytes are the clock reading at the call.
  int64_t stamp = 0;
  for (int i = 0; i < 8; ++i)
    stamp = static_cast<int64_t>(static_cast<uint64_t>(stamp) << 8 | a.ID.bytes[i]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST(RecordTextTest, Configuration) {
  Check check;
  check.ID = MustUuid("00000000-0000-0000-0000-000000000001");
  check.Name = "root disk";
  check.Type = CheckType::Disk;
  check.Parameters = {{"filesystem", "/"}, {"warn", "80"}};
  check.Interval = 60;
  check.Roles = {"default", "db"};
  check.Modified = MustTime("2016-09-01T12:00:00Z");

  Check other;
  // Type 9 is undefined, so this check prints as None, with a zero ID, empty name, map[], zero
  // interval and the zero time.
  other.Type = static_cast<CheckType>(9);

  AgentConfig config;
  config.ID = MustUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  config.Name = "web01";
  config.Coordinators = {"c1:13100", "c2"};
  config.Checks = {check, other};
  config.Modified = MustTime("2016-09-01T12:00:00.250Z");

  EXPECT_EQ(Sprintf("%v", config),
            "{6ba7b810-9dad-11d1-80b4-00c04fd430c8 web01 [c1:13100 c2] "
            "[{00000000-0000-0000-0000-000000000001 root disk Disk map[filesystem:/ warn:80] 60 "
            "[default db] [] 2016-09-01 12:00:00 +0000 UTC} "
            "{00000000-0000-0000-0000-000000000000  None map[] 0 [] [] "
            "0001-01-01 00:00:00 +0000 UTC}] "
            "2016-09-01 12:00:00.25 +0000 UTC}");
  // Two spaces in a row appear because Name is empty.
  EXPECT_EQ(Sprintf("%v", AgentConfig{}),
            "{00000000-0000-0000-0000-000000000000  [] [] 0001-01-01 00:00:00 +0000 UTC}");
}

TEST(ReposTest, ErrNotFoundIsOneValueComparedByIdentity) {
  EXPECT_EQ(ErrNotFound.message(), "The requested object could not be found");
  platform::Error copy = ErrNotFound;
  EXPECT_TRUE(copy == ErrNotFound);
  // A new error with the same message is not equal, so comparison goes by identity, not by text.
  EXPECT_FALSE(platform::Error::New("The requested object could not be found") == ErrNotFound);
}

}  // namespace
}  // namespace vantorel::shared::model
