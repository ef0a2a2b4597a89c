// Time is a wall-clock instant with nanosecond resolution and a zone (offset and abbreviation);
// Duration is a signed 64-bit count of nanoseconds. Both are plain values.
//
// The zero Time is January 1 of year 1, 00:00:00 UTC; a default-constructed Time is the zero Time.
//
// Text forms live here too: RFC 3339 (the JSON form of time stamps), the HTTP date (RFC 1123 with
// GMT, the form of the Expires and If-Modified-Since headers) and the default text form used in
// log lines ("2016-09-01 12:00:00 +0000 UTC").
//
// Thread-safety: all functions are safe to call from any number of threads.
#ifndef VANTOREL_PLATFORM_TIME_HPP_
#define VANTOREL_PLATFORM_TIME_HPP_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vantorel::platform {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond = std::chrono::nanoseconds(1);
inline constexpr Duration kMicrosecond = std::chrono::microseconds(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMinute = std::chrono::minutes(1);
inline constexpr Duration kHour = std::chrono::hours(1);

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is the zero Time (year 1).
  int64_t unix_sec = -62135596800;
  // Nanoseconds within the second, 0 to 999999999.
  int32_t nsec = 0;
  // The zone: seconds east of UTC, and its abbreviation ("UTC", "CET", or "+0200" when unnamed).
  int32_t offset = 0;
  std::string zone = "UTC";

  bool IsZero() const { return unix_sec == -62135596800 && nsec == 0; }

  // Nanoseconds since the Unix epoch; saturates at the int64 ends.
  int64_t UnixNano() const;

  // The same instant in UTC, or in the host's local zone.
  Time UTC() const;
  Time Local() const;

  // Default text form: "2006-01-02 15:04:05.999999999 -0700 MST", the fraction only when it is
  // not zero, trailing zeros dropped.
  std::string String() const;

  // The same instant (zones are not compared).
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec;
  }
};

// The instant that is this many nanoseconds after the Unix epoch, in UTC.
Time TimeFromUnixNano(int64_t ns);

// The current wall-clock time, in the host's local zone.
Time Now();

// a - b, saturating at the int64 ends.
Duration Sub(const Time& a, const Time& b);

// t + d.
Time Add(const Time& t, Duration d);

// Calendar fields of t in its own zone.
struct CivilTime {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour, minute, second;
  int weekday;  // 0 = Sunday
};
CivilTime Civil(const Time& t);

// RFC 3339 with nanoseconds, trailing zeros of the fraction removed (no point when it is zero),
// "Z" at offset zero. Fails when the year is outside 0-9999.
Error FormatRFC3339(const Time& t, std::string* out);

// RFC 3339: YYYY-MM-DDThh:mm:ss, an optional fraction of 1-9 digits, then Z or +hh:mm / -hh:mm.
// The result carries the parsed offset (zone "UTC" at offset zero).
Error ParseRFC3339(std::string_view text, Time* out);

// The HTTP date in its RFC 1123 form with GMT, of t in UTC, fractions dropped:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(const Time& t);

// Reads only the RFC 1123 GMT form; the result is in UTC.
Error ParseHTTPDate(std::string_view text, Time* out);

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_TIME_HPP_
