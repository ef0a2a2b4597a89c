// The development coordinator's status page: one HTML document with its style and a small script,
// which fetches a fresh copy every two seconds and swaps its <main> in, so the page follows the
// results without reloading.
//
// Thread-safety: stateless functions.
#ifndef VANTOREL_DEVCOORD_STATUSPAGE_HPP_
#define VANTOREL_DEVCOORD_STATUSPAGE_HPP_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"
#include "shared/model/model.hpp"

namespace vantorel::devcoord {

// One result as the page shows it: its subject by name (or by ID when the name is not known).
struct MarkView {
  platform::Time time;
  shared::model::CheckStatus status = shared::model::CheckStatus::None;
  std::string subject;
};

// One check of the page's table.
struct PageRow {
  std::string name;
  std::string type;
  std::string interval;
  std::vector<MarkView> marks;  // oldest first; the last is the latest
};

// The page: the configuration file and when it was loaded (none while no good one was), the
// address agents reach the coordinator at, the error of the last look at the file (empty when
// none), a row per check of the configuration, and a row per check outside it that sent results.
// Every text from outside is escaped.
std::string RenderPage(const std::string& path, const std::string& address,
                       const std::optional<platform::Time>& loaded, const std::string& error,
                       const std::vector<PageRow>& rows, const std::vector<PageRow>& others);

// "2026-12-17 01:02:03" in the local zone, as the page and the result lines show times.
std::string LocalClock(const platform::Time& t);

// Text made safe for HTML element content and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace vantorel::devcoord

#endif  // VANTOREL_DEVCOORD_STATUSPAGE_HPP_
