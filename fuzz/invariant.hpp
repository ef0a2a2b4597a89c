// Require: the invariant check of the fuzz targets. A broken invariant prints what it is and the
// values that show it, then aborts; libFuzzer records the abort as a finding and keeps the input.
#ifndef VANTOREL_FUZZ_INVARIANT_HPP_
#define VANTOREL_FUZZ_INVARIANT_HPP_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantorel::fuzz {

inline void Require(bool holds, std::string_view invariant, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(invariant.size()),
               invariant.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

}  // namespace vantorel::fuzz

#endif  // VANTOREL_FUZZ_INVARIANT_HPP_
