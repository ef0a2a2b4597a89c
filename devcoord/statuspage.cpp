/*
 * Builds the coordinator's status page as a single HTML string: a header with the configuration
 * file, its load time and the agents' address, then a <main id="status"> with an optional error
 * line, a summary of the latest statuses, and one table for configured checks and another for
 * checks outside the configuration. RenderPage assembles the parts, passes every outside text
 * through HtmlEscape and formats times with LocalClock. The embedded script fetches the same path
 * and swaps in the new element with id "status", so that id and the <main> it sits on must stay in
 * step with kPageScript. Nothing here keeps state between calls.
 */
#include "devcoord/statuspage.hpp"

#include <cstdio>
#include <map>

#include "platform/fmt.hpp"

namespace vantorel::devcoord {

namespace {

using platform::Sprintf;
using platform::Time;
using shared::model::CheckStatus;

// This text does two jobs: it is the label shown and a CSS class name. It is also the key of the
// summary counts, so it must match the class names in kPageStyle and the five names the summary
// loop looks up.
std::string StatusText(CheckStatus s) { return shared::model::String(s); }

// The page replaces its <main> with the one of a fresh copy every few seconds, so it follows the
// results without reloading (and without losing the reader's scroll position or selection).
constexpr const char* kPageScript = R"(<script>
(function () {
  function refresh() {
    fetch(location.pathname, {cache: "no-store"})
      .then(function (r) { return r.ok ? r.text() : Promise.reject(r.status); })
      .then(function (text) {
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById("status");
        var now = document.getElementById("status");
        if (fresh && now) now.replaceWith(fresh);
        document.body.classList.remove("stale");
      })
      .catch(function () { document.body.classList.add("stale"); })
      .finally(function () { setTimeout(refresh, 2000); });
  }
  setTimeout(refresh, 2000);
})();
</script>
)";

// Status colours hang on class names equal to the status texts. The script toggles .stale on the
// body when a refresh fails, which recolours the header and appends a note to its paragraph.
constexpr const char* kPageStyle = R"(<style>
body{font-family:system-ui,"DejaVu Sans",sans-serif;margin:0;color:#1d2733;background:#f4f6f8}
header{background:#1d2733;color:#fff;padding:1em 2em}
header h1{margin:0;font-size:1.3em;font-weight:600}
header p{margin:.3em 0 0;color:#b8c4d0;font-size:.9em}
header code{color:#fff}
main{padding:1em 2em}
.summary{margin:.5em 0 1em;font-size:1.05em}
.summary span{display:inline-block;margin-right:1em}
table{border-collapse:collapse;background:#fff;box-shadow:0 1px 3px rgba(0,0,0,.12);min-width:60%}
th,td{padding:.45em .9em;text-align:left;border-bottom:1px solid #e3e8ee;white-space:nowrap}
th{background:#eef1f4;font-weight:600;font-size:.85em;text-transform:uppercase;color:#52606d}
td.status{font-weight:600}
.badge{display:inline-block;padding:.1em .6em;border-radius:1em;color:#fff}
.OK .badge,.mark.OK{background:#2e9d5b}.Warning .badge,.mark.Warning{background:#e0a100}
.Critical .badge,.mark.Critical{background:#d93a3a}.Failed .badge,.mark.Failed{background:#7d1f1f}
.None .badge,.mark.None{background:#8a96a3}
.pending{color:#8a96a3;font-style:italic}
.strip{display:flex;gap:2px;align-items:center}
.mark{display:inline-block;width:9px;height:18px;border-radius:2px}
.mark:last-child{height:22px}
.error{color:#b00020;font-weight:600}
.stale header{background:#7d1f1f}
.stale header p::after{content:" \2014 not updating: the coordinator does not answer"}
</style>
)";

}  // namespace

std::string RenderPage(const std::string& path, const std::string& address,
                       const std::optional<Time>& loaded, const std::string& error,
                       const std::vector<PageRow>& rows, const std::vector<PageRow>& others) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  h += "<title>Vantorel development coordinator</title>\n";
  h += kPageStyle;
  h += "</head><body>\n<header><h1>Vantorel development coordinator</h1>\n";
  h += "<p>Configuration file <code>" + HtmlEscape(path) + "</code>";
  // loaded is empty while no good configuration has been loaded; the header then leaves out the
  // time.
  if (loaded) h += ", loaded " + HtmlEscape(LocalClock(*loaded));
  h += "; agents reach this coordinator at <code>" + HtmlEscape(address) + "</code>.</p>\n";
  h += "</header>\n";
  h += "<main id=\"status\">\n";
  // The error sits inside <main>, so a refresh brings a new error in and drops an old one.
  if (!error.empty()) h += "<p class=\"error\">" + HtmlEscape(error) + "</p>\n";

  // Only each row's latest mark counts. Example: rows whose last marks are OK, OK and Critical,
  // plus one row with no marks, give "4 checks", "2 OK", "1 Critical" and "1 without a result
  // yet".
  std::map<std::string, int> counts;
  int pending = 0;
  for (const PageRow& r : rows) {
    if (r.marks.empty()) {
      pending++;
    } else {
      counts[StatusText(r.marks.back().status)]++;
    }
  }
  // The summary covers only the configured rows; others never appear in it.
  if (!rows.empty()) {
    h += Sprintf("<p class=\"summary\"><span>%d checks</span>", static_cast<int64_t>(rows.size()));
    // Only these five texts are printed, in this order. operator[] inserts a zero for any status
    // not seen, and the "> 0" test then skips it.
    for (const char* status : {"OK", "Warning", "Critical", "Failed", "None"}) {
      if (counts[status] > 0) {
        h += Sprintf("<span class=\"%s\"><span class=\"badge\">%d %s</span></span>", status,
                     counts[status], status);
      }
    }
    if (pending > 0)
      h += Sprintf("<span class=\"pending\">%d without a result yet</span>", pending);
    h += "</p>\n";
  }

  // Renders one table per list. row_class ("check" or "unknown") is written as the class of every
  // <tr>, and each status cell carries the status text as its class so that the badge colours
  // apply.
  auto table = [&h](const std::vector<PageRow>& list, const char* row_class) {
    h += "<table>\n<tr><th>Check</th><th>Type</th><th>Interval</th><th>Status</th>"
         "<th>Time</th><th>Subject</th><th>Recent results</th></tr>\n";
    for (const PageRow& r : list) {
      h += Sprintf("<tr class=\"%s\"><td class=\"name\">", row_class) + HtmlEscape(r.name) +
           "</td><td>" + HtmlEscape(r.type) + "</td><td>" + HtmlEscape(r.interval) + "</td>";
      if (r.marks.empty()) {
        // colspan 4 covers the Status, Time, Subject and Recent results columns, so the row still
        // spans all seven header cells.
        h += "<td class=\"status pending\" colspan=\"4\">no result yet</td>";
      } else {
        // Marks are kept oldest first, so back() is the latest result.
        const MarkView& latest = r.marks.back();
        std::string status = StatusText(latest.status);
        h += "<td class=\"status " + status + "\"><span class=\"badge\">" + status +
             "</span></td><td>" + HtmlEscape(LocalClock(latest.time)) +
             "</td><td class=\"subject\">" + HtmlEscape(latest.subject) +
             "</td><td><div class=\"strip\">";
        // Draws one coloured mark per result, oldest on the left; the CSS makes the last one
        // taller. The title attribute holds the time, the status and the subject, escaped because
        // it is an attribute value.
        for (const MarkView& m : r.marks) {
          std::string text = StatusText(m.status);
          h += "<span class=\"mark " + text + "\" title=\"" +
               HtmlEscape(LocalClock(m.time) + " " + text + " from " + m.subject) + "\"></span>";
        }
        h += "</div></td>";
      }
      h += "</tr>\n";
    }
    h += "</table>\n";
  };
  // The table of checks outside the configuration is added only when there are such checks, and
  // always after the configured table.
  if (rows.empty()) {
    h += "<p>The configuration has no checks.</p>\n";
  } else {
    table(rows, "check");
  }
  if (!others.empty()) {
    h += "<h2>Results of checks not in the configuration</h2>\n";
    table(others, "unknown");
  }
  h += "</main>\n";
  // The script sits outside <main>, so each swap replaces only the results and never the script
  // itself.
  h += kPageScript;
  h += "</body></html>\n";
  return h;
}

std::string LocalClock(const Time& t) {
  platform::CivilTime c = platform::Civil(t.Local());
  // The year is cast to long long for %lld whatever its type in CivilTime. The output has 19
  // characters plus the terminator, well inside 64 bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Escapes the five characters that matter in element content and in quoted attribute values; every
// other byte is copied unchanged, so UTF-8 sequences pass through whole. Example: a<"b" becomes
// a&lt;&quot;b&quot;. The reserve covers only the unescaped length.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vantorel::devcoord
