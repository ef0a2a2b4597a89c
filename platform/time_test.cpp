#include "platform/time.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace vantorel::platform {
namespace {

// Sets the host zone for one test and restores the previous one.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Central European time without needing the zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

Time MustParse(std::string_view text) {
  Time t;
  Error err = ParseRFC3339(text, &t);
  EXPECT_TRUE(err.ok()) << text << ": " << err.message();
  return t;
}

std::string MustFormat(const Time& t) {
  std::string s;
  Error err = FormatRFC3339(t, &s);
  EXPECT_TRUE(err.ok()) << err.message();
  return s;
}

TEST(RFC3339Test, RoundTripsAndInstants) {
  ScopedTZ tz("UTC0");
  struct Case {
    const char* text;
    int64_t unix_nano;
    int32_t offset;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2016-10-01T12:00:00.25Z", 1475323200250000000, 0},
      {"2016-09-01T12:00:00.5Z", 1472731200500000000, 0},
      {"2016-09-01T14:00:00.123456789+02:00", 1472731200123456789, 7200},
      {"2016-09-01T04:30:00-07:30", 1472731200000000000, -27000},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"2016-02-29T00:00:00Z", 1456704000000000000, 0},
      {"2000-03-01T00:00:00.000000001Z", 951868800000000001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Time t = MustParse(c.text);
    EXPECT_EQ(t.UnixNano(), c.unix_nano);
    EXPECT_EQ(t.offset, c.offset);
    EXPECT_EQ(MustFormat(t), c.text);
  }
}

TEST(RFC3339Test, WritesShortestFractionAndZAtOffsetZero) {
  Time t = TimeFromUnixNano(1472731200000000000);
  EXPECT_EQ(MustFormat(t), "2016-09-01T12:00:00Z");
  t.nsec = 500000000;
  EXPECT_EQ(MustFormat(t), "2016-09-01T12:00:00.5Z");
  t.nsec = 120;
  EXPECT_EQ(MustFormat(t), "2016-09-01T12:00:00.00000012Z");
  // "+00:00" reads as offset zero and is written back with Z.
  EXPECT_EQ(MustFormat(MustParse("2016-09-01T12:00:00+00:00")), "2016-09-01T12:00:00Z");
}

TEST(RFC3339Test, YearRangeForWriting) {
  Time last = MustParse("9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(MustFormat(last), "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(MustFormat(MustParse("0000-01-01T00:00:00Z")), "0000-01-01T00:00:00Z");

  std::string out = "untouched";
  Error err = FormatRFC3339(Add(last, kNanosecond), &out);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("year outside of range"), std::string::npos) << err.message();
  EXPECT_EQ(out, "untouched");

  EXPECT_FALSE(FormatRFC3339(Add(MustParse("0000-01-01T00:00:00Z"), -kNanosecond), &out).ok());
  // The year counts in the zone the instant carries.
  Time ahead = MustParse("9999-12-31T23:00:00Z");
  ahead.offset = 7200;
  ahead.zone = "+0200";
  EXPECT_FALSE(FormatRFC3339(ahead, &out).ok());
}

TEST(RFC3339Test, RejectsOtherForms) {
  const char* bad[] = {
      "",
      "2016-09-01",
      "2016-09-01T12:00:00",              // no zone
      "2016-09-01 12:00:00Z",             // space for T
      "2016-09-01t12:00:00Z",             // lower-case t
      "2016-09-01T12:00:00z",             // lower-case z
      "2016-09-01T12:00:00.Z",            // point without digits
      "2016-09-01T12:00:00.1234567891Z",  // ten fraction digits
      "2016-9-01T12:00:00Z",
      "16-09-01T12:00:00Z",
      "2016-09-01T12:00Z",
      "2016-09-01T12:00:00+0200",
      "2016-09-01T12:00:00+2:00",
      "2016-09-01T12:00:00Z ",
      "2016-13-01T12:00:00Z",
      "2016-00-01T12:00:00Z",
      "2016-02-30T12:00:00Z",
      "2015-02-29T12:00:00Z",
      "2016-09-31T12:00:00Z",
      "2016-09-01T24:00:00Z",
      "2016-09-01T12:60:00Z",
      "2016-09-01T12:00:60Z",
      "2016-09-01T12:00:00+24:00",
      "\"2016-09-01T12:00:00Z\"",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Time t = TimeFromUnixNano(42);
    Error err = ParseRFC3339(text, &t);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(std::string("\"") + text + "\""), std::string::npos)
        << err.message();
    EXPECT_EQ(t.UnixNano(), 42);
  }
}

TEST(RFC3339Test, ZoneNameOfParsedTimes) {
  ScopedTZ tz(kBerlin);
  struct Case {
    const char* text;
    const char* zone;
  };
  const Case cases[] = {
      {"2016-07-01T12:00:00Z", "UTC"},
      {"2016-07-01T12:00:00+00:00", "UTC"},
      {"2016-07-01T12:00:00+02:00", "CEST"},  // the host's zone has +02:00 in summer
      {"2016-01-01T12:00:00+01:00", "CET"},
      {"2016-07-01T12:00:00+01:00", "+0100"},  // but not +01:00
      {"2016-07-01T12:00:00+05:30", "+0530"},
      {"2016-07-01T12:00:00-03:00", "-0300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MustParse(c.text).zone, c.zone);
  }
}

TEST(TimeTest, StringForm) {
  ScopedTZ tz("UTC0");
  EXPECT_EQ(Time{}.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(MustParse("2016-09-01T12:00:00Z").String(), "2016-09-01 12:00:00 +0000 UTC");
  EXPECT_EQ(MustParse("2016-09-01T12:00:00.120Z").String(), "2016-09-01 12:00:00.12 +0000 UTC");
  EXPECT_EQ(MustParse("2016-09-01T05:00:00.000000001-07:00").String(),
            "2016-09-01 05:00:00.000000001 -0700 -0700");
  Time cest = MustParse("2016-09-01T12:00:00Z");
  cest.offset = 7200;
  cest.zone = "CEST";
  EXPECT_EQ(cest.String(), "2016-09-01 14:00:00 +0200 CEST");
}

TEST(TimeTest, LocalAndNowCarryTheHostZone) {
  ScopedTZ tz(kBerlin);
  Time summer = MustParse("2016-07-01T12:00:00Z").Local();
  EXPECT_EQ(summer.offset, 7200);
  EXPECT_EQ(summer.zone, "CEST");
  EXPECT_EQ(summer.String(), "2016-07-01 14:00:00 +0200 CEST");
  Time winter = MustParse("2016-01-01T12:00:00Z").Local();
  EXPECT_EQ(winter.offset, 3600);
  EXPECT_EQ(winter.zone, "CET");
  EXPECT_EQ(winter.UTC().String(), "2016-01-01 12:00:00 +0000 UTC");

  time_t before = time(nullptr);
  Time now = Now();
  time_t after = time(nullptr);
  EXPECT_GE(now.unix_sec, before);
  EXPECT_LE(now.unix_sec, after);
  EXPECT_TRUE((now.offset == 3600 && now.zone == "CET") ||
              (now.offset == 7200 && now.zone == "CEST"))
      << now.offset << " " << now.zone;
  EXPECT_GE(now.nsec, 0);
  EXPECT_LT(now.nsec, 1000000000);
}

// The calendar arithmetic agrees with the C library's UTC conversion across centuries,
// including instants before 1970 and across leap days.
TEST(TimeTest, CivilMatchesGmtime) {
  const int64_t step = 86400 * 37 + 3607;  // walks through every weekday, month and hour
  for (int64_t s = -6000000000; s < 7000000000; s += step) {
    Time t;
    t.unix_sec = s;
    t.offset = 0;
    CivilTime c = Civil(t);
    time_t tt = static_cast<time_t>(s);
    struct tm tm;
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    ASSERT_EQ(c.year, tm.tm_year + 1900) << s;
    ASSERT_EQ(c.month, tm.tm_mon + 1) << s;
    ASSERT_EQ(c.day, tm.tm_mday) << s;
    ASSERT_EQ(c.hour, tm.tm_hour) << s;
    ASSERT_EQ(c.minute, tm.tm_min) << s;
    ASSERT_EQ(c.second, tm.tm_sec) << s;
    ASSERT_EQ(c.weekday, tm.tm_wday) << s;
  }
}

TEST(TimeTest, UnixNanoRoundTripsAndSaturates) {
  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1}, int64_t{-1000000001},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(TimeFromUnixNano(ns).UnixNano(), ns);
  }
  Time neg = TimeFromUnixNano(-1);
  EXPECT_EQ(neg.unix_sec, -1);
  EXPECT_EQ(neg.nsec, 999999999);
  EXPECT_EQ(Time{}.UnixNano(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(TimeFromUnixNano(0).IsZero());
}

TEST(TimeTest, SubAndAdd) {
  Time a = MustParse("2016-09-01T12:00:00.75Z");
  Time b = MustParse("2016-09-01T12:00:02.25Z");
  EXPECT_EQ(Sub(b, a), std::chrono::milliseconds(1500));
  EXPECT_EQ(Sub(a, b), std::chrono::milliseconds(-1500));
  EXPECT_EQ(Add(a, std::chrono::milliseconds(1500)), b);
  EXPECT_EQ(Add(b, std::chrono::milliseconds(-1500)), a);
  EXPECT_EQ(MustFormat(Add(MustParse("2016-12-31T23:59:59.5Z"), std::chrono::milliseconds(500))),
            "2017-01-01T00:00:00Z");
  EXPECT_EQ(MustFormat(Add(MustParse("2016-09-01T00:00:00Z"), -kNanosecond)),
            "2016-08-31T23:59:59.999999999Z");
  // Add keeps the zone of its operand.
  Time z = MustParse("2016-09-01T12:00:00+02:00");
  EXPECT_EQ(Add(z, kHour).offset, 7200);

  // The zero time is two thousand years before any real clock reading: the span saturates.
  EXPECT_EQ(Sub(Time{}, a), Duration::min());
  EXPECT_EQ(Sub(a, Time{}), Duration::max());
}

TEST(HTTPDateTest, Format) {
  EXPECT_EQ(FormatHTTPDate(MustParse("1994-11-06T08:49:37.9Z")), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Written in UTC whatever the zone of the instant.
  EXPECT_EQ(FormatHTTPDate(MustParse("2016-09-01T01:30:00+02:00")),
            "Wed, 31 Aug 2016 23:30:00 GMT");
  EXPECT_EQ(FormatHTTPDate(Time{}), "Mon, 01 Jan 0001 00:00:00 GMT");
}

TEST(HTTPDateTest, ParseRoundTrip) {
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 29 Feb 2024 23:59:59 GMT",
                           "Thu, 01 Jan 1970 00:00:00 GMT"}) {
    SCOPED_TRACE(text);
    Time t = TimeFromUnixNano(7);
    ASSERT_TRUE(ParseHTTPDate(text, &t).ok());
    EXPECT_EQ(t.offset, 0);
    EXPECT_EQ(t.zone, "UTC");
    EXPECT_EQ(t.nsec, 0);
    EXPECT_EQ(FormatHTTPDate(t), text);
  }
  Time t;
  ASSERT_TRUE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT", &t).ok());
  EXPECT_EQ(t.unix_sec, 784111777);
}

TEST(HTTPDateTest, RejectsOtherForms) {
  const char* bad[] = {
      "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
      "Sun Nov  6 08:49:37 1994",        // asctime
      "Sun, 06 Nov 1994 08:49:37 UTC",      "Sun, 06 Nov 1994 08:49:37 +0000",
      "Sun, 06 Nov 1994 08:49:37 gmt",      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",        "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37.5 GMT",    "Sun,06 Nov 1994 08:49:37 GMT",
      "Sun, 06 November 1994 08:49:37 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun, 31 Nov 1994 08:49:37 GMT",      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",     "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Time t = TimeFromUnixNano(7);
    Error err = ParseHTTPDate(text, &t);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(std::string("\"") + text + "\""), std::string::npos)
        << err.message();
    EXPECT_EQ(t.UnixNano(), 7);
  }
}

}  // namespace
}  // namespace vantorel::platform
