#include "platform/resolve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::platform {
namespace {

using namespace std::chrono_literals;

// "127.0.0.1:80" or "[::1]:80".
std::string Text(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.addr());
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.addr());
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

std::vector<std::string> Texts(const LookupResult& r) {
  std::vector<std::string> out;
  for (const Address& a : r.addresses) out.push_back(Text(a));
  return out;
}

// Stands in for the system's resolver while it lives: every name is 127.0.0.1, and a name of the
// hung set holds its lookup until Release. Counts the lookups of each name.
class NameResolver {
 public:
  explicit NameResolver(std::set<std::string> hung) : hung_(std::move(hung)) {
    SetLookupFunctionForTest(
        [this](const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
          {
            std::unique_lock<std::mutex> lk(mu_);
            ++calls_[host];
            max_running_ = std::max(max_running_, ++running_);
            cv_.notify_all();
            cv_.wait_for(lk, 30s, [&] { return released_ || hung_.count(host) == 0; });
            --running_;
            cv_.notify_all();
          }
          addrinfo numeric = *hints;
          numeric.ai_flags |= AI_NUMERICHOST;
          return getaddrinfo("127.0.0.1", service, &numeric, result);
        });
  }
  ~NameResolver() {
    SetLookupFunctionForTest(nullptr);
    Release();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 10s, [this] { return running_ == 0; });
  }

  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return running_ >= n; });
  }
  int calls(const std::string& host) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = calls_.find(host);
    return it == calls_.end() ? 0 : it->second;
  }
  int max_running() {
    std::lock_guard<std::mutex> lk(mu_);
    return max_running_;
  }

 private:
  const std::set<std::string> hung_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> calls_;
  int running_ = 0;
  int max_running_ = 0;
};

// A hosts file of the test's own, read instead of /etc/hosts while it lives.
class HostsFile {
 public:
  explicit HostsFile(const std::string& text) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hosts-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd >= 0) {
      close(fd);
      path_ = tmpl;
      std::ofstream(path_) << text;
    }
    SetHostsFileForTest(path_);
  }
  ~HostsFile() {
    SetHostsFileForTest("");
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Waits, a bounded time, until n callers wait for the lookup of host. The resolver gives no notice
// of a caller joining, so it looks again every millisecond.
bool AwaitWaiters(const std::string& host, int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (LookupWaitersForTest(host) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LookUpTest, LiteralsAndHostsFileNamesNeverWaitForTheResolver) {
  HostsFile hosts(
      "# The hosts of this test\n"
      "127.0.0.1\tlocalhost\n"
      "::1     localhost ip6-localhost ip6-loopback\n"
      "127.0.1.1 Box.Example.net box   # this host\n"
      "#127.0.0.9 commented.test\n"
      "not-an-address broken.test\n");
  ASSERT_FALSE(hosts.path().empty());
  const std::vector<std::string> hung_names = {"hung1.test", "hung2.test", "hung3.test"};
  NameResolver resolver({hung_names.begin(), hung_names.end()});

  // Three names the DNS does not answer, four callers each: one lookup per name holds a thread.
  CancelToken cancel;
  std::vector<std::future<LookupResult>> hung;
  for (const std::string& name : hung_names) {
    for (int i = 0; i < 4; ++i) {
      hung.push_back(std::async(std::launch::async, [&, name] {
        return LookUp(name, "80", DeadlineIn(std::chrono::minutes(1)), cancel);
      }));
    }
  }
  ASSERT_TRUE(resolver.WaitRunning(3));
  for (const std::string& name : hung_names) ASSERT_TRUE(AwaitWaiters(name, 4)) << name;
  EXPECT_EQ(resolver.max_running(), 3);

  // Meanwhile what the hosts file lists, and literal addresses, are answered without waiting at
  // all: with a deadline already passed, anything that waited would time out.
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"localhost", {"127.0.0.1:8080", "[::1]:8080"}},
      {"LocalHost", {"127.0.0.1:8080", "[::1]:8080"}},
      {"ip6-loopback", {"[::1]:8080"}},
      {"box", {"127.0.1.1:8080"}},
      {"box.example.net", {"127.0.1.1:8080"}},
      {"127.0.0.5", {"127.0.0.5:8080"}},
      {"::1", {"[::1]:8080"}},
  };
  for (const Case& c : cases) {
    const LookupResult r = LookUp(c.host, "8080", std::chrono::steady_clock::now(), cancel);
    EXPECT_FALSE(r.timed_out) << c.host;
    EXPECT_EQ(r.code, 0) << c.host;
    EXPECT_EQ(Texts(r), c.want) << c.host;
    EXPECT_EQ(resolver.calls(c.host), 0) << c.host;
  }

  // A name the file does not list (commented out, or beside a word that is no address) goes to
  // the resolver, and gets a thread of its own while the hung names hold theirs.
  for (const std::string host : {"commented.test", "broken.test"}) {
    const LookupResult r = LookUp(host, "8080", DeadlineIn(10s), cancel);
    EXPECT_FALSE(r.timed_out) << host;
    EXPECT_EQ(Texts(r), std::vector<std::string>{"127.0.0.1:8080"}) << host;
    EXPECT_EQ(resolver.calls(host), 1) << host;
  }
  for (const std::string& name : hung_names) EXPECT_EQ(resolver.calls(name), 1) << name;

  cancel.Cancel();
  for (std::future<LookupResult>& f : hung) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().cancelled);
  }
}

TEST(LookUpTest, WithoutAHostsFileNamesGoToTheResolver) {
  HostsFile hosts("");
  SetHostsFileForTest(hosts.path() + ".missing");
  NameResolver resolver({});
  const LookupResult r = LookUp("localhost", "22", DeadlineIn(10s), CancelToken::Never());
  EXPECT_EQ(Texts(r), std::vector<std::string>{"127.0.0.1:22"});
  EXPECT_EQ(resolver.calls("localhost"), 1);
}

TEST(LookUpTest, CallersOfOneNameShareOneLookup) {
  NameResolver resolver({"shared.test"});
  constexpr int kCallers = 100;
  std::vector<std::future<LookupResult>> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Half of them for another port: the name is what is looked up.
    const std::string port = i % 2 == 0 ? "80" : "443";
    callers.push_back(std::async(std::launch::async, [port] {
      return LookUp("shared.test", port, DeadlineIn(std::chrono::minutes(1)), CancelToken::Never());
    }));
  }
  ASSERT_TRUE(AwaitWaiters("shared.test", kCallers));
  EXPECT_EQ(resolver.calls("shared.test"), 1);
  resolver.Release();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_EQ(callers[i].wait_for(10s), std::future_status::ready);
    const LookupResult r = callers[i].get();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Texts(r), std::vector<std::string>{i % 2 == 0 ? "127.0.0.1:80" : "127.0.0.1:443"});
  }
  EXPECT_EQ(resolver.calls("shared.test"), 1);

  // The answer is not kept: the next caller looks the name up again.
  EXPECT_EQ(Texts(LookUp("shared.test", "80", DeadlineIn(10s), CancelToken::Never())),
            std::vector<std::string>{"127.0.0.1:80"});
  EXPECT_EQ(resolver.calls("shared.test"), 2);
}

}  // namespace
}  // namespace vantorel::platform
