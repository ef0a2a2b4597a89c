// Type-safe printf-style formatting for log lines and error messages.
//
// Verbs: %s a text (or anything with a text form), %d a decimal integer, %f / %.1f / %.*f a
// number with the given decimals (default 6), %q a text in double quotes with backslash escapes
// (a char argument gives a single-quoted letter), %% a percent sign, and %v a value in its
// default text form:
//   - texts as they are, booleans as true/false, integers in decimal;
//   - a Duration as "1h2m3.5s", "1m0s", "2.5s", "1.5ms", "250µs", "40ns", "0s", "-1.5s";
//   - a value with a String() member by that text (identifiers, enumerations, errors, times);
//   - a list as its elements separated by single spaces inside brackets: "[a b]", "[]";
//   - a map as "map[k:v k:v]";
//   - a record by a FormatValue(std::string&, const T&) found next to its type, which by
//     convention writes "{f1 f2 ...}" (AppendValue helps it write its fields).
// A list, a map or a record is always one line: the control characters of the texts inside it are
// written escaped (EscapeControlCharacters).
// Arguments are checked at compile time for having some text form; a verb that does not fit its
// argument writes "%!d(...)" the way a reader can still make sense of.
//
// Thread-safety: stateless.
#ifndef VANTOREL_PLATFORM_FMT_HPP_
#define VANTOREL_PLATFORM_FMT_HPP_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace vantorel::platform {

// The duration text of the default form.
std::string DurationString(Duration d);
void AppendDuration(std::string& out, Duration d);

// Double-quoted text with backslash escapes; bytes that are not valid UTF-8 and characters that
// are not printable are escaped (\x.., \u....), so the result is always one line.
std::string Quote(std::string_view s);
// A single-quoted character: 'x', '\n', '\x00'.
std::string QuoteChar(char32_t c);

// Writes the control characters of text[from:] escaped, the way Quote does but without quotes
// around the text or before a quote or backslash inside it: \n, \r, \t, \x1b, \x7f for the C0
// controls and DEL, \u0085 for a C1 control, \x9b for a lone byte of that range that is not
// UTF-8. The text then ends no line and moves no cursor; a text without control characters is left
// as it is, after one scan. With keep_line_feeds, line feeds stay as they are.
void EscapeControlCharacters(std::string& text, size_t from = 0, bool keep_line_feeds = false);

namespace fmt_internal {

struct Verb {
  char verb = 'v';
  int precision = -1;  // -1: none given
};

template <typename T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept IsDuration = std::is_same_v<T, Duration>;

template <typename T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin()->first;
  m.begin()->second;
};

template <typename T>
concept HasFormatValue = requires(std::string& out, const T& v) {
  FormatValue(out, v);
};

template <typename T>
concept RangeLike = std::ranges::input_range<T> && !StringLike<T>;

}  // namespace fmt_internal

// Appends the default text form (%v) of v.
template <typename T>
void AppendValue(std::string& out, const T& v) {
  using namespace fmt_internal;
  if constexpr (StringLike<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_integral_v<T>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    out.append(buf, static_cast<size_t>(n));
  } else if constexpr (IsDuration<T>) {
    AppendDuration(out, v);
  } else if constexpr (HasString<T>) {
    out.append(std::string_view(v.String()));
  } else if constexpr (HasFormatValue<T>) {
    const size_t from = out.size();
    FormatValue(out, v);
    EscapeControlCharacters(out, from);
  } else if constexpr (MapLike<T>) {
    const size_t from = out.size();
    out.append("map[");
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, k);
      out.push_back(':');
      AppendValue(out, val);
    }
    out.push_back(']');
    EscapeControlCharacters(out, from);
  } else if constexpr (RangeLike<T>) {
    const size_t from = out.size();
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, e);
    }
    out.push_back(']');
    EscapeControlCharacters(out, from);
  } else if constexpr (std::is_enum_v<T>) {
    out.append(std::to_string(static_cast<std::underlying_type_t<T>>(v)));
  } else {
    static_assert(sizeof(T) == 0, "this type has no text form: give it String() or FormatValue");
  }
}

template <typename T>
std::string ValueString(const T& v) {
  std::string s;
  AppendValue(s, v);
  return s;
}

namespace fmt_internal {

void AppendBadVerb(std::string& out, char verb, std::string_view value_text);
void AppendFixed(std::string& out, double v, int precision);

template <typename T>
void FormatOne(std::string& out, const void* p, const Verb& verb) {
  const T& v = *static_cast<const T*>(p);
  switch (verb.verb) {
    case 'v':
      AppendValue(out, v);
      return;
    case 's':
      if constexpr (!std::is_arithmetic_v<T>) {
        AppendValue(out, v);
        return;
      }
      break;
    case 'd':
      if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        out.append(std::to_string(v));
        return;
      } else if constexpr (std::is_enum_v<T>) {
        out.append(std::to_string(static_cast<std::underlying_type_t<T>>(v)));
        return;
      }
      break;
    case 'f':
      if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
        AppendFixed(out, static_cast<double>(v), verb.precision < 0 ? 6 : verb.precision);
        return;
      }
      break;
    case 'q':
      if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char32_t>) {
        out.append(QuoteChar(static_cast<char32_t>(static_cast<std::make_unsigned_t<T>>(v))));
        return;
      } else if constexpr (StringLike<T>) {
        out.append(Quote(std::string_view(v)));
        return;
      } else if constexpr (HasString<T>) {
        out.append(Quote(std::string_view(v.String())));
        return;
      }
      break;
    default:
      break;
  }
  AppendBadVerb(out, verb.verb, ValueString(v));
}

// An argument that knows how to print itself; holds a pointer to the caller's value.
struct Arg {
  const void* p;
  void (*format)(std::string&, const void*, const Verb&);
  // For the precision of %.*f.
  bool is_int;
  int64_t int_value;
};

template <typename T>
Arg MakeArg(const T& v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    return Arg{&v, &FormatOne<T>, true, static_cast<int64_t>(v)};
  } else {
    return Arg{&v, &FormatOne<T>, false, 0};
  }
}

// Rewrites what one argument appended to out, out[from:], in place.
using ArgFilter = void (*)(std::string& out, size_t from);

// With a filter, each argument's text goes through it as soon as it is written; the format's
// own text does not.
void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            ArgFilter filter = nullptr);

template <typename... Args>
std::string SprintfEach(ArgFilter filter, std::string_view format, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    Format(out, format, nullptr, 0, filter);
  } else {
    const Arg list[] = {MakeArg(args)...};
    Format(out, format, list, sizeof...(Args), filter);
  }
  return out;
}

template <typename T>
void AppendFiltered(std::string& out, ArgFilter filter, const T& v) {
  const size_t from = out.size();
  AppendValue(out, v);
  if (filter != nullptr) filter(out, from);
}

template <typename... Args>
std::string SprintEach(ArgFilter filter, const Args&... args) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), AppendFiltered(out, filter, args)), ...);
  return out;
}

}  // namespace fmt_internal

// Formats per the verbs above.
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return fmt_internal::SprintfEach(nullptr, format, args...);
}

// The operands in their default forms, separated by single spaces (print-line style).
template <typename... Args>
std::string Sprint(const Args&... args) {
  return fmt_internal::SprintEach(nullptr, args...);
}

// An error whose message is formatted.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(Sprintf(format, args...));
}

}  // namespace vantorel::platform

#endif  // VANTOREL_PLATFORM_FMT_HPP_
