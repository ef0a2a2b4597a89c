#include "devcoord/coordinator.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devcoord/encoding.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"
#include "shared/configfile/configfile.hpp"
#include "shared/model/model.hpp"

namespace vantorel::devcoord {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Sprintf;
using platform::Time;
using platform::Uuid;
using shared::configfile::FillCheckDefaults;
using shared::configfile::NameUuid;
using shared::configfile::ReadConfigFile;
using shared::model::AgentConfig;
using shared::model::Check;
using shared::model::CheckResult;
using shared::model::CheckStatus;
using shared::model::CheckType;

constexpr size_t kMaxRequestBody = 1 << 20;
// Results the status page keeps per check, for its strip of recent results.
constexpr size_t kHistory = 30;
// Subject names remembered for the status page.
constexpr size_t kMaxSubjects = 1000;
// Bounds how long Stop waits for a client that holds a kept-alive connection open.
constexpr time_t kKeepAliveSeconds = 2;
constexpr auto kStartBound = std::chrono::seconds(10);

// An agent's If-Modified-Since is the time it took its last answer, in whole seconds. A file
// changed in that same second, or given an older mtime, must still look newer to it, so a new
// version is dated at least this far after the last answer given (and after the version before).
constexpr int64_t kVersionGapSeconds = 2;

Time FromUnix(int64_t sec, int32_t nsec = 0) {
  Time t;
  t.unix_sec = sec;
  t.nsec = nsec;
  t.offset = 0;
  t.zone = "UTC";
  return t;
}

// "2026-12-17 01:02:03" in the local zone.
std::string LocalClock(const Time& t) {
  platform::CivilTime c = platform::Civil(t.Local());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// Names come from a file anyone may edit; a result line stays one line.
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// What decides whether the file must be read again.
struct FileSignature {
  bool exists = false;
  int stat_errno = 0;
  int64_t mtime_sec = 0;
  int32_t mtime_nsec = 0;
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;

  friend bool operator==(const FileSignature&, const FileSignature&) = default;
};

FileSignature StatFile(const std::string& path) {
  FileSignature sig;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    sig.stat_errno = errno;
    return sig;
  }
  sig.exists = true;
  sig.mtime_sec = st.st_mtim.tv_sec;
  sig.mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  sig.size = st.st_size;
  sig.dev = st.st_dev;
  sig.ino = st.st_ino;
  return sig;
}

Error FormatTime(const Time& t, std::string* out) { return platform::FormatRFC3339(t, out); }

// The configuration in the JSON form agents read: every field, in declaration order.
Error EncodeConfig(const AgentConfig& c, std::string* out) {
  using Json = nlohmann::ordered_json;
  std::string modified;
  if (Error e = FormatTime(c.Modified, &modified); !e.ok()) return e;
  Json checks = Json::array();
  for (const Check& k : c.Checks) {
    std::string check_modified;
    if (Error e = FormatTime(k.Modified, &check_modified); !e.ok()) return e;
    Json j = Json::object();
    j["ID"] = k.ID.String();
    j["Name"] = k.Name;
    j["Type"] = static_cast<int64_t>(k.Type);
    j["Parameters"] = Json::object();
    for (const auto& [key, value] : k.Parameters) j["Parameters"][key] = value;
    j["Interval"] = k.Interval;
    j["Roles"] = k.Roles;
    j["Tags"] = k.Tags;
    j["Modified"] = check_modified;
    checks.push_back(std::move(j));
  }
  Json j = Json::object();
  j["ID"] = c.ID.String();
  j["Name"] = c.Name;
  j["Coordinators"] = c.Coordinators;
  j["Checks"] = std::move(checks);
  j["Modified"] = modified;
  // Texts in the file need not be UTF-8; such bytes become U+FFFD rather than failing.
  *out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  return Error();
}

Error ParseResult(std::string_view body, CheckResult* result) {
  using Json = nlohmann::json;
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("check result is not valid JSON");
  if (!j.is_object()) return Error::New("check result is not a JSON object");
  auto text = [&](const char* key, const std::string** out) -> Error {
    auto it = j.find(key);
    if (it == j.end()) return Errorf("check result has no %s", key);
    if (!it->is_string()) return Errorf("check result %s is not a string", key);
    *out = &it->get_ref<const std::string&>();
    return Error();
  };
  auto uuid = [&](const char* key, Uuid* out) -> Error {
    const std::string* s = nullptr;
    if (Error e = text(key, &s); !e.ok()) return e;
    if (Error e = platform::ParseUuid(*s, out); !e.ok()) {
      return Errorf("check result %s: %s", key, e.message());
    }
    return Error();
  };
  if (Error e = uuid("SubjectID", &result->SubjectID); !e.ok()) return e;
  if (Error e = uuid("CheckID", &result->CheckID); !e.ok()) return e;
  if (Error e = uuid("ID", &result->ID); !e.ok()) return e;
  const std::string* time = nullptr;
  if (Error e = text("Time", &time); !e.ok()) return e;
  if (Error e = platform::ParseRFC3339(*time, &result->Time); !e.ok()) {
    return Errorf("check result Time: %s", e.message());
  }
  auto status = j.find("Status");
  if (status == j.end()) return Error::New("check result has no Status");
  if (!status->is_number_integer() ||
      (status->is_number_unsigned() &&
       status->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    return Error::New("check result Status is not an integer");
  }
  result->Status = static_cast<CheckStatus>(status->get<int64_t>());
  return Error();
}

// Sets the body, gzip-compressed when the client accepts it and it pays (see encoding.hpp). Given
// through a provider of known length, which httplib sends as it is: its own choice of encoding
// would compress with Brotli at a cost far above the transfer saved.
void SetBody(const httplib::Request& req, std::string body, const std::string& content_type,
             httplib::Response& res) {
  res.set_header("Vary", "Accept-Encoding");
  if (ShouldGzip(req.get_header_value("Accept-Encoding"), body.size())) {
    std::string compressed;
    if (Error e = GzipFast(body, &compressed); e.ok()) {
      body = std::move(compressed);
      res.set_header("Content-Encoding", "gzip");
    } else {
      platform::Logf("Sending uncompressed: %s", e.message());
    }
  }
  if (body.empty()) {
    res.set_content("", content_type.c_str());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), content_type,
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset > shared->size()) return false;
                             length = std::min(length, shared->size() - offset);
                             return sink.write(shared->data() + offset, length);
                           });
}

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply TextReply(int status, std::string text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

// One good reading of the file, with the check IDs and intervals already filled in.
struct Version {
  AgentConfig config;
  Time mtime;
  // Whole seconds; what Last-Modified says and If-Modified-Since is compared with.
  int64_t stamp = 0;
  std::map<Uuid, size_t> by_id;  // index into config.Checks
};

// One result as the status page shows it.
struct Mark {
  Time time;
  CheckStatus status = CheckStatus::None;
  Uuid subject;
};

// The last results of one check, oldest first, at most kHistory of them.
struct History {
  std::deque<Mark> marks;
  uint64_t seq = 0;  // arrival order of the newest, to forget the oldest unknown check first
};

// A mark with its subject's name resolved, for the page.
struct MarkView {
  Time time;
  CheckStatus status = CheckStatus::None;
  std::string subject;
};

struct PageRow {
  std::string name;
  std::string type;
  std::string interval;
  std::vector<MarkView> marks;  // oldest first; the last is the latest
};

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

std::string RenderPage(const std::string& path, const std::string& address,
                       const std::optional<Time>& loaded, const std::string& error,
                       const std::vector<PageRow>& rows, const std::vector<PageRow>& others) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  h += "<title>Vantorel development coordinator</title>\n";
  h += kPageStyle;
  h += "</head><body>\n<header><h1>Vantorel development coordinator</h1>\n";
  h += "<p>Configuration file <code>" + HtmlEscape(path) + "</code>";
  if (loaded) h += ", loaded " + HtmlEscape(LocalClock(*loaded));
  h += "; agents reach this coordinator at <code>" + HtmlEscape(address) + "</code>.</p>\n";
  h += "</header>\n";
  h += "<main id=\"status\">\n";
  if (!error.empty()) h += "<p class=\"error\">" + HtmlEscape(error) + "</p>\n";

  std::map<std::string, int> counts;
  int pending = 0;
  for (const PageRow& r : rows) {
    if (r.marks.empty()) {
      pending++;
    } else {
      counts[StatusText(r.marks.back().status)]++;
    }
  }
  if (!rows.empty()) {
    h += Sprintf("<p class=\"summary\"><span>%d checks</span>", static_cast<int64_t>(rows.size()));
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

  auto table = [&h](const std::vector<PageRow>& list, const char* row_class) {
    h += "<table>\n<tr><th>Check</th><th>Type</th><th>Interval</th><th>Status</th>"
         "<th>Time</th><th>Subject</th><th>Recent results</th></tr>\n";
    for (const PageRow& r : list) {
      h += Sprintf("<tr class=\"%s\"><td class=\"name\">", row_class) + HtmlEscape(r.name) +
           "</td><td>" + HtmlEscape(r.type) + "</td><td>" + HtmlEscape(r.interval) + "</td>";
      if (r.marks.empty()) {
        h += "<td class=\"status pending\" colspan=\"4\">no result yet</td>";
      } else {
        const MarkView& latest = r.marks.back();
        std::string status = StatusText(latest.status);
        h += "<td class=\"status " + status + "\"><span class=\"badge\">" + status +
             "</span></td><td>" + HtmlEscape(LocalClock(latest.time)) +
             "</td><td class=\"subject\">" + HtmlEscape(latest.subject) +
             "</td><td><div class=\"strip\">";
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
  h += kPageScript;
  h += "</body></html>\n";
  return h;
}

}  // namespace

// The served configuration and the results.
struct Coordinator::State {
  Options options;
  std::string address;
  int port = 0;

  platform::Mutex mu;
  bool looked GUARDED_BY(mu) = false;
  FileSignature signature GUARDED_BY(mu);  // of the last look at the file
  std::string error GUARDED_BY(mu);  // of the last look; empty when it gave the current version
  std::optional<Version> current GUARDED_BY(mu);
  Time loaded_at GUARDED_BY(mu);
  // When a configuration was last handed to an agent (200 or 304), in whole seconds.
  std::optional<int64_t> last_answer GUARDED_BY(mu);
  std::map<Uuid, History> latest GUARDED_BY(mu);
  // Names agents asked for their configuration with, by the subject ID they were given.
  std::map<Uuid, std::string> subjects GUARDED_BY(mu);
  uint64_t seq GUARDED_BY(mu) = 0;

  void PrintLine(const std::string& line) const {
    if (options.result_line) {
      options.result_line(line);
      return;
    }
    static std::mutex out_mu;
    std::lock_guard<std::mutex> lock(out_mu);
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fflush(stdout);
  }

  // Looks at the file and reads it again when it changed.
  void Refresh() REQUIRES(mu) {
    FileSignature sig = StatFile(options.config_path);
    if (looked && sig == signature) return;
    looked = true;
    signature = sig;
    Error err;
    std::string text;
    if (!sig.exists) {
      err = Errorf("cannot read configuration file %q: %s", options.config_path,
                   platform::ErrnoText(sig.stat_errno));
    } else if (Error e = ReadConfigFile(options.config_path, &text); !e.ok()) {
      err = Errorf("cannot read configuration file %q: %s", options.config_path, e.message());
    }
    AgentConfig config;
    if (err.ok()) {
      if (Error e = shared::model::DecodeAgentConfig(text, &config); !e.ok()) {
        err = Errorf("configuration file %q is not a valid configuration: %s", options.config_path,
                     e.message());
      }
    }
    if (!err.ok()) {
      error = err.message();
      platform::Logf(
          "%s (%s)", error,
          current ? "still serving the last good configuration" : "no configuration to serve yet");
      return;
    }
    Install(std::move(config), sig);
  }

  void Install(AgentConfig config, const FileSignature& sig) REQUIRES(mu) {
    Version v;
    v.mtime = FromUnix(sig.mtime_sec, sig.mtime_nsec);
    v.stamp = sig.mtime_sec;
    if (last_answer) v.stamp = std::max(v.stamp, *last_answer + kVersionGapSeconds);
    if (current) v.stamp = std::max(v.stamp, current->stamp + 1);
    if (config.Modified.IsZero()) config.Modified = v.mtime;
    FillCheckDefaults(&config, v.mtime);
    v.config = std::move(config);
    for (size_t i = 0; i < v.config.Checks.size(); i++) v.by_id.emplace(v.config.Checks[i].ID, i);
    current = std::move(v);
    error.clear();
    loaded_at = platform::Now();
    TrimUnknown();
    platform::Logf("Loaded configuration file %q: %d checks.", options.config_path,
                   static_cast<int64_t>(current->config.Checks.size()));
  }

  // The marks of a history with the subjects' names.
  std::vector<MarkView> Marks(const History& history) const REQUIRES(mu) {
    std::vector<MarkView> out;
    for (const Mark& m : history.marks) {
      auto it = subjects.find(m.subject);
      out.push_back(
          MarkView{m.time, m.status, it != subjects.end() ? it->second : m.subject.String()});
    }
    return out;
  }

  bool Known(const Uuid& id) const REQUIRES(mu) { return current && current->by_id.count(id) != 0; }

  // Forgets the oldest results of unknown checks beyond the bound.
  void TrimUnknown() REQUIRES(mu) {
    for (;;) {
      size_t unknown = 0;
      auto oldest = latest.end();
      for (auto it = latest.begin(); it != latest.end(); ++it) {
        if (Known(it->first)) continue;
        unknown++;
        if (oldest == latest.end() || it->second.seq < oldest->second.seq) oldest = it;
      }
      if (unknown <= kMaxUnknownChecks) return;
      latest.erase(oldest);
    }
  }

  Reply Configuration(const std::string& name, const std::string& if_modified_since) {
    mu.Lock();
    Refresh();
    if (!current) {
      Reply failed = TextReply(500, error);
      mu.Unlock();
      return failed;
    }
    Time now = platform::Now();
    last_answer = now.unix_sec;
    Reply r;
    r.headers.emplace_back("Expires", platform::FormatHTTPDate(platform::Add(
                                          now, std::chrono::seconds(options.expires_seconds))));
    r.headers.emplace_back("Last-Modified", platform::FormatHTTPDate(FromUnix(current->stamp)));
    Time since;
    if (!if_modified_since.empty() && platform::ParseHTTPDate(if_modified_since, &since).ok() &&
        since.unix_sec >= current->stamp) {
      mu.Unlock();
      platform::Logf("Configuration for %q not modified.", name);
      r.status = 304;
      return r;
    }
    AgentConfig config = current->config;
    mu.Unlock();
    if (config.ID == Uuid{}) config.ID = NameUuid("subject", name);
    if (config.Name.empty()) config.Name = name;
    {
      platform::MutexLock names_lock(&mu);
      if (subjects.size() < kMaxSubjects || subjects.count(config.ID) != 0) {
        subjects[config.ID] = config.Name;
      }
    }
    if (config.Coordinators.empty()) config.Coordinators.push_back(address);
    if (Error e = EncodeConfig(config, &r.body); !e.ok()) {
      return TextReply(500, "cannot encode the configuration: " + e.message());
    }
    r.content_type = "application/json";
    platform::Logf("Sent configuration to %q: %d checks.", name,
                   static_cast<int64_t>(config.Checks.size()));
    return r;
  }

  Reply Result(const std::string& body) {
    CheckResult result;
    if (Error e = ParseResult(body, &result); !e.ok()) return TextReply(400, e.message());
    std::string name;
    {
      platform::MutexLock lock(&mu);
      Refresh();
      if (current) {
        auto it = current->by_id.find(result.CheckID);
        if (it != current->by_id.end()) name = current->config.Checks[it->second].Name;
      }
      History& history = latest[result.CheckID];
      history.marks.push_back(Mark{result.Time, result.Status, result.SubjectID});
      if (history.marks.size() > kHistory) history.marks.pop_front();
      history.seq = ++seq;
      if (!Known(result.CheckID)) TrimUnknown();
    }
    if (name.empty()) name = result.CheckID.String();
    PrintLine(LocalClock(result.Time) + "  " + OneLine(name) + "  " + StatusText(result.Status));
    Reply r;
    r.status = 204;
    return r;
  }

  Reply Page() {
    std::vector<PageRow> rows;
    std::vector<PageRow> others;
    std::optional<Time> loaded;
    std::string err;
    {
      platform::MutexLock lock(&mu);
      Refresh();
      err = error;
      if (current) {
        loaded = loaded_at;
        for (const Check& c : current->config.Checks) {
          PageRow row{c.Name, shared::model::String(c.Type), Sprintf("%d s", c.Interval), {}};
          if (auto it = latest.find(c.ID); it != latest.end()) row.marks = Marks(it->second);
          rows.push_back(std::move(row));
        }
      }
      for (const auto& [id, result] : latest) {
        if (!Known(id)) others.push_back(PageRow{id.String(), "unknown", "", Marks(result)});
      }
    }
    Reply r;
    r.content_type = "text/html; charset=utf-8";
    r.body = RenderPage(options.config_path, address, loaded, err, rows, others);
    return r;
  }
};

struct Coordinator::Server {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> loop_ended{false};
  platform::Mutex stop_mu;
  bool stopped GUARDED_BY(stop_mu) = false;
};

Error ParseListenAddress(std::string_view text, std::string* host, int* port) {
  std::string_view h;
  std::string_view p;
  if (!platform::SplitHostPort(text, &h, &p)) {
    if (text.find(':') == std::string_view::npos) {
      return Errorf("listen address %q is not HOST:PORT", text);
    }
    return Errorf("listen address %q: write an IPv6 address in brackets, as [::1]:13100", text);
  }
  if (h.empty()) return Errorf("listen address %q has no host", text);
  int value = -1;
  if (!platform::ParsePortNumber(p, &value)) {
    return Errorf("listen address %q: the port must be a number from 0 to 65535", text);
  }
  *host = std::string(h);
  *port = value;
  return Error();
}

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

Error Coordinator::Start(Options options, std::unique_ptr<Coordinator>* out) {
  if (options.expires_seconds < 0 || options.expires_seconds > kMaxExpiresSeconds) {
    return Errorf("expires must be from 0 to %d seconds", kMaxExpiresSeconds);
  }
  std::unique_ptr<Coordinator> c(new Coordinator());
  c->state_ = std::make_unique<State>();
  c->server_ = std::make_unique<Server>();
  State* state = c->state_.get();
  httplib::Server& http = c->server_->http;

  // httplib's default sets SO_REUSEPORT, which lets a second coordinator share the port unnoticed.
  // SO_REUSEADDR alone still allows a quick restart.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_payload_max_length(kMaxRequestBody);
  auto send = [](const httplib::Request& req, Reply reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.content_type.empty()) return;
    SetBody(req, std::move(reply.body), reply.content_type, res);
  };
  http.Get(R"(/configuration/(.*))", [state, send](const httplib::Request& req,
                                                   httplib::Response& res) {
    send(req, state->Configuration(req.matches[1].str(), req.get_header_value("If-Modified-Since")),
         res);
  });
  http.Post("/checkresults", [state, send](const httplib::Request& req, httplib::Response& res) {
    send(req, state->Result(req.body), res);
  });
  http.Get("/", [state, send](const httplib::Request& req, httplib::Response& res) {
    send(req, state->Page(), res);
  });
  http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content(Sprintf("not found: %s %s\n", req.method, req.path), "text/plain");
    }
  });
  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });

  int port = options.listen_port;
  errno = 0;
  bool bound = port == 0 ? (port = http.bind_to_any_port(options.listen_host)) > 0
                         : http.bind_to_port(options.listen_host, port);
  std::string host_port = options.listen_host.find(':') != std::string::npos
                              ? "[" + options.listen_host + "]"
                              : options.listen_host;
  if (!bound) {
    int e = errno;
    return Errorf("cannot listen on %s:%d: %s", host_port, options.listen_port,
                  e != 0 ? platform::ErrnoText(e) : "the address cannot be bound");
  }
  state->address = host_port + ":" + std::to_string(port);
  state->port = port;
  state->options = std::move(options);
  {
    platform::MutexLock lock(&state->mu);
    state->Refresh();
  }

  Server* server = c->server_.get();
  server->thread = std::thread([server] {
    server->http.listen_after_bind();
    server->loop_ended = true;
  });
  // A stop before the accept loop runs would be lost, and httplib gives no notice of the start.
  auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (!http.is_running() && !server->loop_ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http.is_running()) {
    c->Stop();
    return Errorf("the server on %s did not start", c->address());
  }
  *out = std::move(c);
  return Error();
}

Coordinator::~Coordinator() { Stop(); }

int Coordinator::port() const { return state_->port; }

const std::string& Coordinator::address() const { return state_->address; }

void Coordinator::Stop() {
  if (!server_) return;
  platform::MutexLock lock(&server_->stop_mu);
  if (server_->stopped) return;
  server_->stopped = true;
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
}

}  // namespace vantorel::devcoord
