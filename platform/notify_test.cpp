/*
 * Tests ServiceNotifier against a real receiving socket in the test process. The socket is bound
 * to a path or an abstract name, with SO_PASSCRED set so each datagram carries the sender's pid.
 * OpenDescriptors snapshots /proc/self/fd so tests can check which descriptors the notifier adds.
 * LogCapture checks what gets logged. The tests cover delivery, handling of the environment
 * variable, rejected addresses, send errors and timeouts, and StatusField's mapping of control
 * characters.
 */
#include "platform/notify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/fd.hpp"
#include "testing/log_capture.hpp"

namespace vantorel::platform {
namespace {

// One datagram as the manager receives it, with the sender's process as the kernel reports it.
struct Report {
  std::string text;
  // Stays 0 when no credentials message came with the datagram.
  pid_t pid = 0;
};

// A manager's end: a datagram socket bound to a path or, with a leading "@", an abstract name.
class Receiver {
 public:
  // Uses EXPECT rather than ASSERT because a constructor cannot return from the test; a failure is
  // recorded and the test goes on.
  explicit Receiver(const std::string& address) : address_(address) {
    fd_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.valid());
    const int on = 1;
    // SO_PASSCRED makes the kernel attach SCM_CREDENTIALS to each datagram received, and Next
    // reads the pid from it.
    EXPECT_EQ(::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    // The length is worked out as Open does it: no trailing NUL for an abstract name, one extra
    // byte for a path. The abstract name must match byte for byte what Open sends to.
    socklen_t size = offsetof(sockaddr_un, sun_path) + address.size();
    if (address[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ::unlink(address.c_str());
      size += 1;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size), 0) << address;
  }
  ~Receiver() {
    // An abstract name disappears with its socket, so only a path leaves a file to remove.
    if (address_[0] == '/') ::unlink(address_.c_str());
  }

  // The next datagram, or nothing within 10 s.
  std::optional<Report> Next() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Waits up to 10000 ms; a timeout or a poll error gives nullopt.
    if (::poll(&p, 1, 10000) != 1) return std::nullopt;
    char buf[4096];
    // Aligned for cmsghdr, with room for exactly one ucred.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) return std::nullopt;
    Report r{std::string(buf, static_cast<size_t>(n)), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred;
        // Copied out with memcpy, since CMSG_DATA gives no alignment promise for ucred.
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        r.pid = cred.pid;
      }
    }
    return r;
  }

 private:
  std::string address_;
  Fd fd_;
};

std::string UniqueName(const char* what) {
  // The pid suffix keeps names apart between test processes that run at the same time.
  return std::string(what) + "-" + std::to_string(::getpid());
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; every other entry's name is a descriptor number.
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  // Drops the descriptor opendir itself holds, so it is not counted as one the code under test
  // opened.
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

// Each kind of address gets the report whole, and as the process's own even when a thread other
// than the main one sends it (a manager that takes reports from its main process only must take
// these).
TEST(ServiceNotifier, DeliversToPathAndAbstractSockets) {
  for (const std::string& address :
       {"/tmp/" + UniqueName("vantorel-notify") + ".sock", "@" + UniqueName("vantorel-notify")}) {
    SCOPED_TRACE(address);
    Receiver manager(address);
    ServiceNotifier notifier;
    ASSERT_TRUE(ServiceNotifier::Open(address, &notifier).ok());
    EXPECT_TRUE(notifier.active());

    Error sent;
    // Sent from a second thread; comparing the pid with getpid below shows the kernel reports the
    // process, not the thread.
    std::thread([&] { sent = notifier.Notify("READY=1\nSTATUS=Running 3 checks"); }).join();
    EXPECT_TRUE(sent.ok()) << sent.message();
    std::optional<Report> got = manager.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, "READY=1\nSTATUS=Running 3 checks");
    EXPECT_EQ(got->pid, ::getpid());
  }
}

TEST(ServiceNotifier, FromEnvironmentTakesTheVariableAndKeepsItsSocketFromCommands) {
  const std::string address = "@" + UniqueName("vantorel-notify-env");
  Receiver manager(address);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", address.c_str(), 1), 0);
  // Snapshot taken before FromEnvironment, so the difference below is exactly what the notifier
  // opened.
  const std::set<int> before = OpenDescriptors();
  testing::LogCapture log;

  ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
  EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr) << "a command would inherit it";
  ASSERT_TRUE(notifier.active());
  EXPECT_TRUE(log.Entries().empty());

  // Its one descriptor is closed on exec, so commands do not get it either.
  std::set<int> added = OpenDescriptors();
  for (int fd : before) added.erase(fd);
  // Exactly one new descriptor, the notifier's socket.
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(::fcntl(*added.begin(), F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_TRUE(notifier.Notify("STATUS=x").ok());
  std::optional<Report> got = manager.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "STATUS=x");
}

// Outside a service manager nothing changes: no descriptor, no line, and reports go nowhere.
TEST(ServiceNotifier, WithoutTheVariableItKeepsNothingAndSaysNothing) {
  // nullptr stands for an unset variable, and "" for one that is set but empty.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    if (value == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", value, 1);
    }
    const std::set<int> before = OpenDescriptors();
    testing::LogCapture log;
    ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
    EXPECT_FALSE(notifier.active());
    EXPECT_TRUE(notifier.Notify("READY=1").ok());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(log.Entries().empty());
    // The empty variable is removed as well, and an unset one stays unset.
    EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr);
  }
}

TEST(ServiceNotifier, AnUnusableAddressIsLoggedOnceAndIgnored) {
  // longPath is sizeof(sun_path)+1 bytes plus its NUL, and longName is sizeof(sun_path)+1 bytes;
  // each is one byte too long for its kind.
  const std::string longPath = "/" + std::string(sizeof(sockaddr_un::sun_path), 'p');
  const std::string longName = "@" + std::string(sizeof(sockaddr_un::sun_path), 'n');
  struct Case {
    std::string address;
    const char* why;
  } cases[] = {
      {"run/systemd/notify", "neither an absolute path nor an @name"},
      {"vsock:2:1234", "neither an absolute path nor an @name"},
      {longPath, "longer than a socket address takes"},
      {longName, "longer than a socket address takes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ::setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    const std::set<int> before = OpenDescriptors();
    testing::LogCapture log;
    ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
    EXPECT_FALSE(notifier.active());
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr);
    // Exactly one line per bad address, made of the fixed prefix and Open's own message.
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_EQ(log.Entries()[0], "Not reporting to the service manager: notification socket \"" +
                                    c.address + "\": " + c.why);
  }
  // The longest name that fits is taken.
  ServiceNotifier fits;
  // Trimmed by one byte, the name fills sun_path exactly.
  EXPECT_TRUE(ServiceNotifier::Open(longName.substr(0, longName.size() - 1), &fits).ok());
}

TEST(ServiceNotifier, AReportThatCannotBeDeliveredIsAnError) {
  ServiceNotifier gone;
  // Open does not connect, so a missing path is only found at send time, and the error carries the
  // ENOENT text.
  ASSERT_TRUE(ServiceNotifier::Open("/nonexistent-dir/notify", &gone).ok());
  Error err = gone.Notify("READY=1");
  EXPECT_EQ(err.message(), "report to the service manager: No such file or directory");

  // A manager that takes nothing: once its queue is full, a report gives up after its bound.
  const std::string address = "@" + UniqueName("vantorel-notify-full");
  Receiver stalled(address);
  ServiceNotifier notifier;
  ASSERT_TRUE(ServiceNotifier::Open(address, &notifier).ok());
  // Sends until the first timeout. The 10000 cap ends the loop if the queue never fills, and the
  // check below then fails.
  for (int i = 0; i < 10000 && err.message().find("not taken") == std::string::npos; ++i) {
    err = notifier.Notify("STATUS=filling the queue");
  }
  EXPECT_EQ(err.message(), "report to the service manager: not taken within 1s");
}

TEST(StatusField, KeepsTheTextOnOneField) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Running 3 checks", "STATUS=Running 3 checks"},
      {"", "STATUS="},
      {"x\nREADY=1", "STATUS=x READY=1"},
      {"a\r\tb\x1b[1m\x7f", "STATUS=a  b [1m "},
      {"caf\xc3\xa9", "STATUS=caf\xc3\xa9"},
  };
  // A newline cannot start a new key, other control bytes and DEL become spaces, and non-ASCII
  // bytes pass through unchanged.
  for (const Case& c : cases) EXPECT_EQ(StatusField(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantorel::platform
