#include "agent/checks/syschecks.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "shared/utils/utils.hpp"

namespace vantorel::agent::checks {

using platform::Error;
using shared::model::CheckStatus;

namespace {

// Whether text is a decimal floating-point number and nothing else: [+-] digits [. digits]
// [(e|E) [+-] digits], with digits on at least one side of the point. Rules out what a plain
// strtod would also take: blanks, hexadecimal, "inf", "nan".
bool isDecimalText(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

Error parseThreshold(const Params& params, std::string_view key, double* out) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return platform::Errorf("missing threshold %q", key);
  const std::string& text = it->second;
  if (!isDecimalText(text)) {
    return platform::Errorf("threshold %q: %q is not a decimal number", key, text);
  }
  // from_chars reads the same grammar without the leading plus and in no locale.
  std::string_view s = text;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return platform::Errorf("threshold %q: %q is out of range", key, text);
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return platform::Errorf("threshold %q: %q is not a decimal number", key, text);
  }
  *out = v;
  return Error();
}

std::string sizeText(uint64_t bytes) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return shared::utils::HumanReadableBytesSI(static_cast<int64_t>(std::min(bytes, kMax)), 3);
}

// ---- Processor use ----

namespace {

// Busy share of the processors between two readings, as a percentage; NaN when no time passed
// on the counters.
double cpuUsePct(int64_t deltaIdle, int64_t deltaTotal) {
  if (deltaTotal <= 0) return std::numeric_limits<double>::quiet_NaN();
  double use = (1 - static_cast<double>(deltaIdle) / static_cast<double>(deltaTotal)) * 100;
  return std::clamp(use, 0.0, 100.0);
}

}  // namespace

CheckOutcome loadCheck(const platform::Uuid& subjectID, const Params& params,
                       const platform::CancelToken& cancel) {
  return loadCheck(subjectID, params, platform::SystemStats(), cancel);
}

CheckOutcome loadCheck(const platform::Uuid&, const Params& params, platform::SysStats& stats,
                       const platform::CancelToken& cancel) {
  platform::CPUTimes before;
  platform::CPUTimes after;
  Error err = stats.ReadCPUTimes(&before);
  if (err.ok()) {
    if (!stats.Pause(kCPUSampleInterval, cancel))
      return {CheckStatus::None, platform::ErrCancelled};
    err = stats.ReadCPUTimes(&after);
  }
  if (!err.ok()) {
    // Reported as a Failed result rather than as an error, so the failure reaches the
    // coordinators; the reason goes to the log.
    platform::Println(err);
    return {CheckStatus::Failed, Error()};
  }
  // Counters are modulo 2^64; their differences are exact as long as they moved by less.
  const int64_t deltaIdle = static_cast<int64_t>(after.Idle() - before.Idle());
  const int64_t deltaTotal = static_cast<int64_t>(after.Sum() - before.Sum());
  const double cpuUse = cpuUsePct(deltaIdle, deltaTotal);
  platform::Logf("CPU: %d idle, %d total, %.1f%% used", deltaIdle, deltaTotal, cpuUse);

  double critical = 0;
  if (Error e = parseThreshold(params, "critical", &critical); !e.ok()) {
    return {CheckStatus::Failed, e};
  }
  // Strictly greater; NaN compares false, so it exceeds nothing. The same below.
  if (cpuUse > critical) return {CheckStatus::Critical, Error()};
  double warning = 0;
  if (Error e = parseThreshold(params, "warning", &warning); !e.ok()) {
    return {CheckStatus::Failed, e};
  }
  if (cpuUse > warning) return {CheckStatus::Warning, Error()};
  return {CheckStatus::OK, Error()};
}

}  // namespace vantorel::agent::checks
