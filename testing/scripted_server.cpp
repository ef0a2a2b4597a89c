#include "testing/scripted_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace vantorel::testing {

using namespace std::chrono_literals;

ScriptedServer::ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
}

std::string ScriptedServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + listener_.PortText() + path;
}

std::vector<std::string> ScriptedServer::Requests() const {
  platform::MutexLock lock(&mu_);
  return requests_;
}

int ScriptedServer::Connections() const {
  platform::MutexLock lock(&mu_);
  return connections_;
}

void ScriptedServer::Serve() {
  size_t next = 0;
  while (!stop_) {
    std::optional<LoopbackSocket> conn = listener_.Accept(50ms);
    if (!conn) continue;
    {
      platform::MutexLock lock(&mu_);
      ++connections_;
    }
    while (!stop_ && next < answers_.size()) {
      std::string request;
      if (!ReadRequest(conn->fd(), &request)) break;
      {
        platform::MutexLock lock(&mu_);
        requests_.push_back(request);
      }
      const Answer& a = answers_[next++];
      if (a.silent) {
        while (!stop_) ::poll(nullptr, 0, 20);
        break;
      }
      ::send(conn->fd(), a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
      if (a.close) break;
    }
  }
}

bool ScriptedServer::ReadRequest(int fd, std::string* out) {
  size_t want = std::string::npos;
  char buf[4096];
  while (want == std::string::npos || out->size() < want) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (stop_) return false;
    if (n == 0) continue;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
    size_t end = out->find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      size_t cl = out->find("Content-Length: ");
      want = end + 4 + (cl < end ? std::strtoul(out->c_str() + cl + 16, nullptr, 10) : 0);
    }
  }
  return true;
}

}  // namespace vantorel::testing
