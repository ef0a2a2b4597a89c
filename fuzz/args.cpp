// The splitter of command texts (the "command" parameter of a check comes from the coordinator).
//
// Invariants:
//   - spaces never make an empty argument: only a pair of quotes with nothing between them does,
//     so a text without quotes gives none;
//   - only spaces separate: a text without quotes or backslashes splits exactly at its spaces,
//     tabs and line feeds staying inside arguments;
//   - every argument written back with each character escaped (an empty one as ""), the
//     arguments joined by single spaces, splits into the same arguments;
//   - the arguments hold at most three bytes per input byte (a stray byte becomes U+FFFD).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/invariant.hpp"
#include "platform/fmt.hpp"
#include "platform/utf8.hpp"
#include "shared/utils/utils.hpp"

namespace {

using vantorel::fuzz::Require;
using vantorel::platform::AppendRune;
using vantorel::platform::DecodeRune;
using vantorel::platform::Sprintf;
using vantorel::shared::utils::StringToArgs;

// The text's characters in UTF-8, a byte that starts none as U+FFFD.
std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < text.size();) {
    char32_t r = 0;
    pos += DecodeRune(text, pos, &r);
    out.push_back(r);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = StringToArgs(text);

  const std::vector<char32_t> runes = Runes(text);
  bool quotes = false;
  bool backslashes = false;
  for (char32_t r : runes) {
    quotes = quotes || r == U'"' || r == U'\'';
    backslashes = backslashes || r == U'\\';
  }
  size_t total = 0;
  for (const std::string& a : args) {
    Require(quotes || !a.empty(), "only quotes make an empty argument",
            Sprintf("%q -> %v", text, args));
    total += a.size();
  }
  Require(total <= 3 * size, "arguments in proportion to the text");

  const bool plain = !quotes && !backslashes;
  if (plain) {
    std::vector<std::string> words;
    std::string word;
    for (char32_t r : runes) {
      if (r == U' ') {
        if (!word.empty()) words.push_back(std::move(word));
        word.clear();
      } else {
        AppendRune(word, r);
      }
    }
    if (!word.empty()) words.push_back(std::move(word));
    Require(args == words, "only spaces separate", Sprintf("%q -> %v, want %v", text, args, words));
  }

  std::string written;
  for (const std::string& a : args) {
    if (!written.empty()) written.push_back(' ');
    if (a.empty()) written.append("\"\"");
    for (char32_t r : Runes(a)) {
      written.push_back('\\');
      AppendRune(written, r);
    }
  }
  const std::vector<std::string> again = StringToArgs(written);
  Require(again == args, "escaped arguments split back into themselves",
          Sprintf("%q -> %v -> %q -> %v", text, args, written, again));
  return 0;
}
