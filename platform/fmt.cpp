/*
 * Formats values as text: durations in hours, minutes and seconds with smaller units below a
 * second, quoted and escaped strings and characters, fixed-point doubles, and a printf-like
 * Format. Format walks the format string, hands each verb to its argument's own format function,
 * and marks mistakes in the output with %!(...) texts. The digit helpers build text from the right
 * into a buffer ending at a moving index. The escaping code decodes UTF-8 through DecodeRune and
 * treats an undecodable byte as a lone byte. EscapeControlCharacters rewrites a text in place from
 * an offset and copies it only once a character to escape is found.
 */
#include "platform/fmt.hpp"

#include <cmath>
#include <cstdint>

#include "platform/utf8.hpp"

namespace vantorel::platform {

namespace {

// Writes the fraction of v / 10^prec, dropping trailing zeros (and the point when nothing is
// left); returns v / 10^prec. Digits are built from the right into buf ending at *w.
uint64_t FormatFraction(char* buf, int* w, uint64_t v, int prec) {
  // print stays false through trailing zeros, so digits are written only from the first nonzero
  // one leftward. Example: v 1500000 with prec 6 writes "5", then ".", and returns 1, which
  // FormatInt then writes to give 1.5.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void FormatInt(char* buf, int* w, uint64_t v) {
  // Zero needs its own case because the loop would write no digit for it.
  if (v == 0) {
    buf[--*w] = '0';
    return;
  }
  while (v > 0) {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool IsPrintable(char32_t r) {
  // C0 controls and DEL are refused and the rest of ASCII is accepted at once; the ranges below
  // refuse code points that would otherwise go out unescaped and invisible.
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0x9f) return false;  // C1 controls
  if (r == 0xad) return false;               // soft hyphen
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0xfeff || r == 0xfffe || r == 0xffff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xf0000) return false;                // private use planes
  return true;
}

// Writes the low 4*digits bits of v, most significant nibble first and zero-padded; AppendHex(out,
// 0x1b, 2) gives "1b".
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

// Appends the two-character escape of r (\n for a line feed) when it has one.
bool AppendShortEscape(std::string& out, char32_t r) {
  static constexpr struct {
    char32_t r;
    const char* text;
  } kShort[] = {{'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
                {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}};
  for (const auto& e : kShort) {
    if (e.r == r) {
      out.append(e.text);
      return true;
    }
  }
  return false;
}

// Appends r with the escapes of a quoted text; quote is the delimiter that needs escaping.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // The delimiter and the backslash are checked first because both are printable and would
  // otherwise be written bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  if (AppendShortEscape(out, r)) return;
  if (r < 0x20 || r == 0x7f) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

// Whether the character at s[i] is one that EscapeControlCharacters writes escaped; *width is its
// length in bytes either way, *r the value to show when it is.
bool ControlAt(std::string_view s, size_t i, bool keep_line_feeds, size_t* width, char32_t* r) {
  const auto u = static_cast<unsigned char>(s[i]);
  *width = 1;
  // Printable ASCII is never a control; other ASCII is, except a line feed when keep_line_feeds is
  // set.
  if (u >= 0x20 && u < 0x7f) return false;
  if (u < 0x80) {
    *r = u;
    return !(keep_line_feeds && u == '\n');
  }
  *width = DecodeRune(s, i, r);
  if (*r == kRuneError && *width == 1) {
    // A lone byte: 0x80-0x9f are the 8-bit controls of a terminal that does not read UTF-8.
    *r = u;
    // A lone byte above 0x9f returns false with width 1, so it is copied through unchanged.
    return u <= 0x9f;
  }
  return *r <= 0x9f;
}

void AppendControl(std::string& out, char32_t r, size_t width) {
  if (AppendShortEscape(out, r)) return;
  if (width == 1) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else {
    out.append("\\u");
    AppendHex(out, r, 4);
  }
}

}  // namespace

// Bytes before from are never examined. If the scan finds nothing to escape, text stays as it is.
// Otherwise everything before the first control is copied in one piece, and the rest is rebuilt
// character by character.
void EscapeControlCharacters(std::string& text, size_t from, bool keep_line_feeds) {
  const std::string_view s = text;
  size_t i = from;
  size_t width = 1;
  char32_t r = 0;
  // Most texts are printable ASCII throughout: those bytes are passed over without a call.
  while (i < s.size()) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u < 0x7f) {
      ++i;
    } else if (ControlAt(s, i, keep_line_feeds, &width, &r)) {
      break;
    } else {
      i += width;
    }
  }
  if (i >= s.size()) return;
  std::string out;
  out.reserve(s.size() + 8);
  // s still views text, which is replaced only at the end, so the view stays valid while out is
  // built.
  out.append(s.substr(0, i));
  while (i < s.size()) {
    if (ControlAt(s, i, keep_line_feeds, &width, &r)) {
      AppendControl(out, r, width);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  text = std::move(out);
}

void AppendDuration(std::string& out, Duration d) {
  // Built from the right: "-2562047h47m16.854775808s" is the longest text.
  char buf[32];
  int w = sizeof buf;
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negated in unsigned arithmetic because the most negative int64 has no int64 opposite.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

  // Example: 1500 ns takes the µs branch with prec 3, where FormatFraction writes ".5" and returns
  // 1, giving "1.5µs".
  if (u < 1000000000ULL) {
    // Under one second: the largest unit that keeps an integer part, and a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out.append("0s");
      return;
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // µ in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, &w, u, prec);
    FormatInt(buf, &w, u);
  } else {
    // From one second on, a nine-digit fraction comes first, then seconds, minutes and hours are
    // peeled off by 60. A larger unit is written only while something is left, so 90 s gives 1m30s
    // and 3600 s gives 1h0m0s.
    buf[--w] = 's';
    u = FormatFraction(buf, &w, u, 9);
    FormatInt(buf, &w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, &w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // Only the filled tail of buf, from w to its end, is appended.
  out.append(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::string DurationString(Duration d) {
  std::string s;
  AppendDuration(s, d);
  return s;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    // An undecodable byte is shown as \x with two digits and the walk moves on by one byte;
    // anything else goes through AppendEscapedRune with '"' as the delimiter.
    size_t width = DecodeRune(s, i, &r);
    if (r == kRuneError && width == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

std::string QuoteChar(char32_t c) {
  // Values beyond U+10FFFF and surrogates are replaced by kRuneError before escaping.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, c, '\'');
  out.push_back('\'');
  return out;
}

namespace fmt_internal {

// Writes %!verb(value); Format writes the same shape with MISSING for an absent argument.
void AppendBadVerb(std::string& out, char verb, std::string_view value_text) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(value_text);
  out.push_back(')');
}

void AppendFixed(std::string& out, double v, int precision) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The precision is capped at 100 before formatting.
  if (precision > 100) precision = 100;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  // A negative result from snprintf appends nothing.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", precision, v);
    big.resize(static_cast<size_t>(n));
    out.append(big);
  }
}

// next indexes args and only moves forward. A ".*" precision consumes an argument even when it is
// not an integer, so the verb then takes the one after it.
void Format(std::string& out, std::string_view format, const Arg* args, size_t n,
            ArgFilter filter) {
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      // Literal text up to the next '%' is copied in one append.
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A '%' at the very end writes %!(NOVERB) and ends the format.
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    if (format[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Verb verb;
    if (format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < n && args[next].is_int) {
          int64_t p = args[next].int_value;
          // A * precision is clamped to the range 0 to 100.
          verb.precision = p < 0 ? 0 : static_cast<int>(p > 100 ? 100 : p);
        } else {
          out.append("%!(BADPREC)");
        }
        ++next;
      } else {
        int p = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          // Digit precision saturates at 100 while it is read, so a long run of digits cannot
          // overflow int.
          p = std::min(p * 10 + (format[i] - '0'), 100);
          ++i;
        }
        verb.precision = p;
      }
      if (i >= format.size()) {
        out.append("%!(NOVERB)");
        break;
      }
    }
    verb.verb = format[i++];
    // A verb with no argument left writes %!<verb>(MISSING) and consumes nothing.
    if (next >= n) {
      out.append("%!");
      out.push_back(verb.verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[next++];
    const size_t from = out.size();
    a.format(out, a.p, verb);
    // filter gets the offset where this argument's text began, so it can act on just that text and
    // not on the literal parts before it.
    if (filter != nullptr) filter(out, from);
  }
  // Unused arguments are written in their default form inside %!(EXTRA ...), separated by commas,
  // each passed through filter as well.
  if (next < n) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < n; ++k) {
      if (k > next) out.append(", ");
      const size_t from = out.size();
      args[k].format(out, args[k].p, Verb{});
      if (filter != nullptr) filter(out, from);
    }
    out.push_back(')');
  }
}

}  // namespace fmt_internal

}  // namespace vantorel::platform
