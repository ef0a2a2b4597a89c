// The processor check (loadCheck), and the helpers that it shares with the memory and disk checks
// of checkhandler: each reads its figures from a system statistics reader, logs one line of them
// and compares a percentage with thresholds from the check's parameters: strictly greater fires,
// a percentage that is not a number fires nothing.
//
// loadCheck judges the processor use between two readings of the processor times taken
// kCPUSampleInterval apart inside the run (a cancellation ends the wait and the run):
//   cpuUse = (1 - Δidle / Δtotal) × 100, clamped to [0, 100] (idle time that dips, as it can on
//   some kernels, does not make use exceed 100%). When Δtotal is 0 or less (counters that stood
//   still or went back) there is nothing to judge: cpuUse is NaN, which fires no threshold, and
//   the run reports OK after logging "NaN% used".
// A reading that fails gives Failed with no error, so the failure is still reported as a
// result; the reader's message is logged.
//
// loadCheck has two forms: the one in the dispatch table reads the process-wide reader
// (platform::SystemStats()); the other takes the reader to use (tests).
//
// Thread-safety: the kinds keep no state; they may run on any number of check tasks at once,
// as far as the reader they are given allows (SystemStats() does).
#ifndef VANTOREL_AGENT_CHECKS_SYSCHECKS_HPP_
#define VANTOREL_AGENT_CHECKS_SYSCHECKS_HPP_

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/checks/kind.hpp"
#include "platform/error.hpp"
#include "platform/sysstats.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"

namespace vantorel::agent::checks {

// The span between the two processor readings of loadCheck.
inline constexpr platform::Duration kCPUSampleInterval = platform::kSecond;

// Processor use; thresholds "critical" and "warning", both required.
CheckOutcome loadCheck(const platform::Uuid& subjectID, const Params& params,
                       const platform::CancelToken& cancel = platform::CancelToken::Never());
CheckOutcome loadCheck(const platform::Uuid& subjectID, const Params& params,
                       platform::SysStats& stats,
                       const platform::CancelToken& cancel = platform::CancelToken::Never());

// Helpers the kinds share.

// The threshold params[key]: decimal floating-point text (optional sign, digits with an optional
// decimal point, optional exponent), nothing before or after it. An absent key, empty text, text
// that is only partly a number, or a number beyond the range of a double is an error naming the
// key.
platform::Error parseThreshold(const Params& params, std::string_view key, double* out);

// A size for a log line: HumanReadableBytesSI with 3 significant digits; counts beyond the
// largest signed 64-bit number are written as that number.
std::string sizeText(uint64_t bytes);

}  // namespace vantorel::agent::checks

#endif  // VANTOREL_AGENT_CHECKS_SYSCHECKS_HPP_
