// Civil dates are computed with the days-from-civil algorithm on the proleptic Gregorian calendar,
// so UTC arithmetic never depends on the C library's timegm/mktime. Only the local zone (offset
// and abbreviation at an instant) comes from localtime_r.
#include "platform/time.hpp"

#include <time.h>

#include <cstdio>
#include <limits>

namespace vantorel::platform {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// The index is the weekday that Civil computes, with 0 for Sunday.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds toward negative infinity, where C++ division truncates: FloorDiv(-1, 86400) is -1, the
// day before the epoch, while -1 / 86400 is 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Overflow can only happen in the direction of b, so b's sign picks which bound to clamp to.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Narrows 128-bit nanosecond arithmetic, clamping to the int64 range.
int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Starts the year in March so that a leap day falls at the end of the computed year; January and
  // February count as months of the year before.
  y -= m <= 2;
  // Floor division by 400 for negative years, since each era of 400 years has 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  // The inverse of DaysFromCivil: shifts the origin back to the March-based era start, then peels
  // off the era, the year of the era and the day of the year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // The month index counts from March: 0 is March, and 10 and 11 are January and February, which
  // belong to the next civil year.
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be in 1..12 because it indexes the table; RangeProblem checks it before calling.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The host's zone at the instant: offset and abbreviation. False when the C library cannot say.
bool LocalZoneAt(int64_t unix_sec, int32_t* offset, std::string* name) {
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
  // tm_gmtoff and tm_zone are C library extensions to struct tm; a null tm_zone becomes an empty
  // name.
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = static_cast<int32_t>(tm.tm_gmtoff);
  *name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return true;
}

// "+hhmm" / "-hhmm": the name of a zone that has no abbreviation.
std::string OffsetName(int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  // For -19800 the result is "-0530": 19800 / 3600 = 5, and (19800 / 60) % 60 = 30. Any leftover
  // seconds of the offset are dropped.
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, a / 3600, (a / 60) % 60);
  return buf;
}

// Writes the year with at least four digits, and a leading minus for years before 0.
void AppendYear(std::string& out, int64_t year) {
  char buf[32];
  if (year < 0) {
    // A negative year is written as its magnitude, padded to four digits, after a minus: -5
    // becomes "-0005". Years beyond four digits print in full.
    std::snprintf(buf, sizeof buf, "-%04lld", -static_cast<long long>(year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  out.append(buf);
}

// ".5", ".123456789"; nothing for a zero fraction.
void AppendFraction(std::string& out, int32_t nsec) {
  if (nsec == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nsec);
  // 500000000 prints as ".500000000" and is trimmed to ".5". The loop stops at a nonzero digit,
  // which must exist because nsec is not zero.
  std::string_view s(buf);
  while (s.back() == '0') s.remove_suffix(1);
  out.append(s);
}

void Append2(std::string& out, int v) {
  // Assumes v is in 0..99, which holds for every calendar and clock field passed in.
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// A small cursor over text for the fixed-width time grammars.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  bool Lit(std::string_view lit) {
    // substr clamps at the end of the text, so a short remainder simply fails to compare equal.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(size_t n, int64_t* v) {
    // A failed check leaves pos_ unmoved, so the caller can try another reading at the same place.
    if (s_.size() - pos_ < n) return false;
    int64_t r = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      r = r * 10 + (c - '0');
    }
    pos_ += n;
    *v = r;
    return true;
  }
  // One of names, by index.
  bool Name(const char* const* names, size_t count, int* index) {
    // Names are tried in order and the first match is taken.
    for (size_t i = 0; i < count; ++i) {
      if (Lit(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool PeekDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Callers peek first, so this never steps past the end.
  void Skip() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

Error ParseError(std::string_view text, std::string_view form, std::string_view why) {
  // Messages read: time: cannot parse "text" as form, followed by ": why" when a reason is given.
  std::string m = "time: cannot parse \"";
  m.append(text);
  m.append("\" as ");
  m.append(form);
  if (!why.empty()) {
    m.append(": ");
    m.append(why);
  }
  return Error::New(std::move(m));
}

// Checks the ranges of the calendar and clock fields; empty when they are valid.
std::string_view RangeProblem(int64_t year, int64_t month, int64_t day, int64_t hour,
                              int64_t minute, int64_t second) {
  // The month is checked first because DaysIn indexes its table by month. Digits reads only
  // digits, so no field can be negative and only the upper bounds of the clock fields are tested;
  // a second of 60 is rejected.
  if (month < 1 || month > 12) return "month out of range";
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return "day out of range";
  if (hour > 23) return "hour out of range";
  if (minute > 59) return "minute out of range";
  if (second > 59) return "second out of range";
  return {};
}

Time FromCivilUTC(int64_t year, int month, int day, int hour, int minute, int second) {
  Time t;
  t.unix_sec =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  t.nsec = 0;
  t.offset = 0;
  t.zone = "UTC";
  return t;
}

}  // namespace

int64_t Time::UnixNano() const {
  // A 128-bit product cannot overflow; instants more than about 292 years from 1970 clamp to the
  // int64 bounds.
  return Saturate(static_cast<__int128>(unix_sec) * kNanosPerSecond + nsec);
}

Time Time::UTC() const {
  // Keeps the instant and changes only the zone used to show it.
  Time t = *this;
  t.offset = 0;
  t.zone = "UTC";
  return t;
}

Time Time::Local() const {
  Time t = *this;
  // When the C library cannot give the zone, the time is shown in UTC.
  if (!LocalZoneAt(unix_sec, &t.offset, &t.zone)) return UTC();
  return t;
}

std::string Time::String() const {
  CivilTime c = Civil(*this);
  std::string out;
  AppendYear(out, c.year);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back(' ');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  AppendFraction(out, nsec);
  out.push_back(' ');
  out.append(OffsetName(offset));
  out.push_back(' ');
  // An empty abbreviation is replaced by the offset, so the text ends in "+0530 +0530", for
  // example.
  out.append(zone.empty() ? OffsetName(offset) : zone);
  return out;
}

Time TimeFromUnixNano(int64_t ns) {
  Time t;
  int64_t rem = ns % kNanosPerSecond;
  // For ns = -1 this gives rem 999999999 and unix_sec -1, keeping nsec in [0, 1e9).
  if (rem < 0) rem += kNanosPerSecond;
  t.unix_sec = FloorDiv(ns, kNanosPerSecond);
  t.nsec = static_cast<int32_t>(rem);
  t.offset = 0;
  t.zone = "UTC";
  return t;
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_sec = ts.tv_sec;
  t.nsec = static_cast<int32_t>(ts.tv_nsec);
  if (!LocalZoneAt(t.unix_sec, &t.offset, &t.zone)) {
    t.offset = 0;
    t.zone = "UTC";
  }
  return t;
}

Duration Sub(const Time& a, const Time& b) {
  // Computed in 128 bits, then saturated to what a Duration can hold.
  __int128 d = (static_cast<__int128>(a.unix_sec) - b.unix_sec) * kNanosPerSecond +
               (static_cast<__int128>(a.nsec) - b.nsec);
  return Duration(Saturate(d));
}

Time Add(const Time& t, Duration d) {
  Time r = t;
  int64_t ns = d.count();
  // Both parts truncate toward zero, so frac has the sign of d; the carry below brings nsec back
  // into range.
  int64_t sec = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  int64_t nsec = r.nsec + frac;
  // For d = -1.5 s and r.nsec = 200000000, sec is -1 and frac -500000000, so nsec is -300000000;
  // it becomes 700000000 and sec -2.
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  r.unix_sec = SaturatingAdd(r.unix_sec, sec);
  r.nsec = static_cast<int32_t>(nsec);
  return r;
}

CivilTime Civil(const Time& t) {
  // Works on local wall-clock seconds, so day boundaries follow the time's offset.
  int64_t local = SaturatingAdd(t.unix_sec, t.offset);
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - days * kSecondsPerDay;
  CivilTime c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return c;
}

Error FormatRFC3339(const Time& t, std::string* out) {
  CivilTime c = Civil(t);
  // The output is limited to four-digit years, so wider years are an error and *out is left
  // unchanged.
  if (c.year < 0 || c.year > 9999) {
    return Error::New("time: year outside of range [0,9999]: " + std::to_string(c.year));
  }
  std::string s;
  AppendYear(s, c.year);
  s.push_back('-');
  Append2(s, c.month);
  s.push_back('-');
  Append2(s, c.day);
  s.push_back('T');
  Append2(s, c.hour);
  s.push_back(':');
  Append2(s, c.minute);
  s.push_back(':');
  Append2(s, c.second);
  AppendFraction(s, t.nsec);
  // Offset 0 is written as Z; any other offset becomes ±hh:mm, dropping seconds of the offset.
  if (t.offset == 0) {
    s.push_back('Z');
  } else {
    int32_t a = t.offset < 0 ? -t.offset : t.offset;
    s.push_back(t.offset < 0 ? '-' : '+');
    Append2(s, a / 3600);
    s.push_back(':');
    Append2(s, (a / 60) % 60);
  }
  *out = std::move(s);
  return Error();
}

Error ParseRFC3339(std::string_view text, Time* out) {
  constexpr std::string_view kForm = "RFC 3339 (2006-01-02T15:04:05.999999999Z07:00)";
  Scanner sc(text);
  int64_t year, month, day, hour, minute, second;
  // The grammar is checked before any ranges, so a malformed text gets the plain form message.
  if (!sc.Digits(4, &year) || !sc.Lit("-") || !sc.Digits(2, &month) || !sc.Lit("-") ||
      !sc.Digits(2, &day) || !sc.Lit("T") || !sc.Digits(2, &hour) || !sc.Lit(":") ||
      !sc.Digits(2, &minute) || !sc.Lit(":") || !sc.Digits(2, &second)) {
    return ParseError(text, kForm, "");
  }
  int64_t nsec = 0;
  if (sc.Peek('.')) {
    sc.Skip();
    int digits = 0;
    while (sc.PeekDigit()) {
      int64_t d;
      sc.Digits(1, &d);
      if (++digits > 9) return ParseError(text, kForm, "more than nine fraction digits");
      nsec = nsec * 10 + d;
    }
    if (digits == 0) return ParseError(text, kForm, "");
    // Scales to nanoseconds: ".5" reads 5 as one digit, then eight multiplications by 10 give
    // 500000000.
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  if (!sc.Lit("Z")) {
    // No sign after a missing Z leaves sign 0, which fails just below.
    int sign = sc.Lit("+") ? 1 : sc.Lit("-") ? -1 : 0;
    int64_t oh, om;
    if (sign == 0 || !sc.Digits(2, &oh) || !sc.Lit(":") || !sc.Digits(2, &om)) {
      return ParseError(text, kForm, "");
    }
    if (oh > 23 || om > 59) return ParseError(text, kForm, "zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  }
  // Everything must be consumed; trailing text is an error.
  if (!sc.Done()) return ParseError(text, kForm, "extra text at the end");
  std::string_view problem = RangeProblem(year, month, day, hour, minute, second);
  if (!problem.empty()) return ParseError(text, kForm, problem);

  Time t = FromCivilUTC(year, static_cast<int>(month), static_cast<int>(day),
                        static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second));
  // Wall time minus the offset is UTC: 12:00 at +02:00 is 10:00 UTC, so 7200 seconds are
  // subtracted.
  t.unix_sec -= offset;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = static_cast<int32_t>(offset);
  // An offset of 0, whether written as Z, +00:00 or -00:00, is named UTC.
  if (offset == 0) {
    t.zone = "UTC";
  } else {
    // The host's own abbreviation when its zone has this offset at this instant ("CEST"),
    // otherwise a name made from the offset ("+0200").
    int32_t local_offset;
    std::string local_name;
    if (LocalZoneAt(t.unix_sec, &local_offset, &local_name) && local_offset == offset &&
        !local_name.empty()) {
      t.zone = local_name;
    } else {
      t.zone = OffsetName(t.offset);
    }
  }
  *out = std::move(t);
  return Error();
}

std::string FormatHTTPDate(const Time& t) {
  // Converted to UTC first, so the time's own offset never shows in the result.
  CivilTime c = Civil(t.UTC());
  std::string s = kDayNames[c.weekday];
  s.append(", ");
  Append2(s, c.day);
  s.push_back(' ');
  s.append(kMonthNames[c.month - 1]);
  s.push_back(' ');
  AppendYear(s, c.year);
  s.push_back(' ');
  Append2(s, c.hour);
  s.push_back(':');
  Append2(s, c.minute);
  s.push_back(':');
  Append2(s, c.second);
  s.append(" GMT");
  return s;
}

Error ParseHTTPDate(std::string_view text, Time* out) {
  constexpr std::string_view kForm = "an HTTP date (Mon, 02 Jan 2006 15:04:05 GMT)";
  Scanner sc(text);
  int weekday, month;
  int64_t day, year, hour, minute, second;
  // The day name is checked for being one but not against the date, as HTTP readers usually do.
  if (!sc.Name(kDayNames, 7, &weekday) || !sc.Lit(", ") || !sc.Digits(2, &day) || !sc.Lit(" ") ||
      !sc.Name(kMonthNames, 12, &month) || !sc.Lit(" ") || !sc.Digits(4, &year) || !sc.Lit(" ") ||
      !sc.Digits(2, &hour) || !sc.Lit(":") || !sc.Digits(2, &minute) || !sc.Lit(":") ||
      !sc.Digits(2, &second) || !sc.Lit(" GMT") || !sc.Done()) {
    return ParseError(text, kForm, "");
  }
  // Name gives a 0-based month index, so 1 is added for the range check and the date.
  std::string_view problem = RangeProblem(year, month + 1, day, hour, minute, second);
  if (!problem.empty()) return ParseError(text, kForm, problem);
  *out = FromCivilUTC(year, month + 1, static_cast<int>(day), static_cast<int>(hour),
                      static_cast<int>(minute), static_cast<int>(second));
  return Error();
}

}  // namespace vantorel::platform
