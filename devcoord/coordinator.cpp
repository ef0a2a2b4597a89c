#include "devcoord/coordinator.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devcoord/server.hpp"
#include "devcoord/statuspage.hpp"
#include "devcoord/wire.hpp"
#include "platform/fmt.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"
#include "shared/configfile/configfile.hpp"
#include "shared/model/checkparams.hpp"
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

// Results the status page keeps per check, for its strip of recent results.
constexpr size_t kHistory = 30;
// Subject names remembered for the status page.
constexpr size_t kMaxSubjects = 1000;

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
  // When clients present certificates: the subject ID served to each identity, and the identity
  // of each subject for the status page.
  std::map<std::string, Uuid> served_to GUARDED_BY(mu);
  std::map<Uuid, std::string> identities GUARDED_BY(mu);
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
    // A key a check's type does not read is ignored by the agent: say so while the file is fresh.
    for (const shared::model::Check& check : current->config.Checks) {
      if (std::string note = shared::model::UnknownParamsNote(check); !note.empty()) {
        platform::Logf("%s", note);
      }
    }
  }

  // The marks of a history with the subjects' names.
  std::vector<MarkView> Marks(const History& history) const REQUIRES(mu) {
    std::vector<MarkView> out;
    for (const Mark& m : history.marks) {
      auto it = subjects.find(m.subject);
      std::string subject = it != subjects.end() ? it->second : m.subject.String();
      if (auto id = identities.find(m.subject); id != identities.end()) {
        subject += " (certificate " + id->second + ")";
      }
      out.push_back(MarkView{m.time, m.status, std::move(subject)});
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

  // Whether clients present certificates (then every request has an identity).
  bool Identified() const { return options.tls && options.tls->requires_client_certificate(); }

  // identity: the client certificate's, when Identified(). A client may fetch only the
  // configuration of its own name.
  Reply Configuration(const std::string& name, const std::string& if_modified_since,
                      const std::string& identity) {
    // Compared exactly: another spelling of the name would be served as another subject.
    if (Identified() && identity != name) {
      platform::Logf("Refused the configuration for %q to the certificate of %q.", name, identity);
      return TextReply(403, Sprintf("Forbidden: the certificate of %q may fetch only "
                                    "/configuration/%s",
                                    identity, identity));
    }
    mu.Lock();
    Refresh();
    if (!current) {
      Reply failed = TextReply(500, error);
      mu.Unlock();
      return failed;
    }
    if (Identified()) {
      // The subject this identity is served, 304 or not: its results must carry that ID.
      const Uuid id = current->config.ID == Uuid{} ? NameUuid("subject", name) : current->config.ID;
      if (served_to.size() < kMaxSubjects || served_to.count(identity) != 0) {
        served_to[identity] = id;
        identities[id] = identity;
      }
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

  // identity: as for Configuration. A client may post only results of the subject it was served.
  Reply Result(const std::string& body, const std::string& identity) {
    CheckResult result;
    if (Error e = ParseResult(body, &result); !e.ok()) return TextReply(400, e.message());
    std::string name;
    {
      platform::MutexLock lock(&mu);
      if (Identified()) {
        auto it = served_to.find(identity);
        if (it == served_to.end() || it->second != result.SubjectID) {
          platform::Logf("Refused a result for subject %s from the certificate of %q.",
                         result.SubjectID.String(), identity);
          return TextReply(
              403, it == served_to.end()
                       ? Sprintf("Forbidden: no configuration was served to the certificate of %q",
                                 identity)
                       : Sprintf("Forbidden: the certificate of %q posts for subject %s only",
                                 identity, it->second.String()));
        }
      }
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
    PrintLine(LocalClock(result.Time) + "  " + OneLine(name) + "  " +
              shared::model::String(result.Status));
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
    r.body = RenderPage(options.config_path, options.tls ? "https://" + address : address, loaded,
                        err, rows, others);
    return r;
  }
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

Error Coordinator::Start(Options options, std::unique_ptr<Coordinator>* out) {
  if (options.expires_seconds < 0 || options.expires_seconds > kMaxExpiresSeconds) {
    return Errorf("expires must be from 0 to %d seconds", kMaxExpiresSeconds);
  }
  std::unique_ptr<Coordinator> c(new Coordinator());
  c->state_ = std::make_unique<State>();
  c->server_ = std::make_unique<HttpServer>(options.tls);
  State* state = c->state_.get();
  HttpServer& http = *c->server_;

  http.Get(R"(/configuration/(.*))", [state](const httplib::Request& req) {
    return state->Configuration(req.matches[1].str(), req.get_header_value("If-Modified-Since"),
                                ClientIdentity(req.ssl));
  });
  http.Post("/checkresults", [state](const httplib::Request& req) {
    return state->Result(req.body, ClientIdentity(req.ssl));
  });
  http.Get("/", [state](const httplib::Request&) { return state->Page(); });

  if (Error e = http.Listen(options.listen_host, options.listen_port); !e.ok()) return e;
  state->address = http.address();
  state->port = http.port();
  state->options = std::move(options);
  {
    platform::MutexLock lock(&state->mu);
    state->Refresh();
  }
  if (Error e = http.Serve(); !e.ok()) return e;
  *out = std::move(c);
  return Error();
}

Coordinator::~Coordinator() { Stop(); }

int Coordinator::port() const { return state_->port; }

const std::string& Coordinator::address() const { return state_->address; }

const char* Coordinator::scheme() const { return server_->scheme(); }

void Coordinator::Stop() {
  if (server_) server_->Stop();
}

}  // namespace vantorel::devcoord
