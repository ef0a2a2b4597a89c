// Small shared helpers: the empty record (Sentinel, Nothing), the size text of log lines
// (HumanReadableBytesSI) and the splitter of command texts (StringToArgs).
//
// Thread-safety: the functions keep no state.
#ifndef VANTOREL_SHARED_UTILS_UTILS_HPP_
#define VANTOREL_SHARED_UTILS_UTILS_HPP_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::shared::utils {

// The empty record; its one value is Nothing.
struct Sentinel {};
inline constexpr Sentinel Nothing{};

// Unit texts indexed by the power of 1024.
inline constexpr std::array<const char*, 7> siUnits = {"B",   "KiB", "MiB", "GiB",
                                                       "TiB", "PiB", "EiB"};

// A byte count as a short text with a binary unit and sigdig significant digits:
// 1023 -> "1023B", 1536 -> "1.50KiB", 123456789 -> "118MiB". At most 1000 decimals are written.
std::string HumanReadableBytesSI(int64_t bytes, int sigdig);

// Splits a command text into arguments: spaces separate, double and single quotes group, a
// backslash takes the next character literally. Never fails.
std::vector<std::string> StringToArgs(std::string_view in);

}  // namespace vantorel::shared::utils

#endif  // VANTOREL_SHARED_UTILS_UTILS_HPP_
