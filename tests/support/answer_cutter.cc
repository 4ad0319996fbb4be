#include "support/answer_cutter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

int Dial(const HostPort& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target.port));
  if (fd < 0 || inet_pton(AF_INET, target.host.c_str(), &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

AnswerCutter::AnswerCutter(HostPort target) : target_(std::move(target)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("answer cutter: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

AnswerCutter::~AnswerCutter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  // No relay starts once the acceptor has ended, so the list no longer grows.
  for (std::thread& t : relays_) t.join();
}

void AnswerCutter::Arm(std::string marker, Cut cut) {
  std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  what_ = cut;
  cut_ = false;
}

bool AnswerCutter::WaitCut(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [&] { return cut_; });
}

void AnswerCutter::Accept() {
  for (;;) {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      close(client);
      return;
    }
    fds_.push_back(client);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

bool AnswerCutter::Matches(std::string& seen) {
  std::lock_guard lock(mu_);
  if (marker_.empty()) {
    seen.clear();
    return false;
  }
  if (seen.find(marker_) != std::string::npos) {
    marker_.clear();
    return true;
  }
  // A marker split between two reads is still found.
  if (seen.size() >= marker_.size()) seen.erase(0, seen.size() - marker_.size() + 1);
  return false;
}

void AnswerCutter::Relay(int client) {
  int server = Dial(target_);
  {
    std::lock_guard lock(mu_);
    if (server >= 0) fds_.push_back(server);
    if (stopping_ && server >= 0) shutdown(server, SHUT_RDWR);
  }
  // Set once this connection's answer is to be dropped.
  bool cutting = false;
  std::string seen;
  char buf[16384];
  while (server >= 0) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents != 0) {
      ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      if (!cutting && Matches(seen)) {
        std::lock_guard lock(mu_);
        if (what_ == Cut::kRequest) {
          cut_ = true;
          cv_.notify_all();
          break;
        }
        cutting = true;
      }
      if (!WriteAll(server, buf, static_cast<size_t>(n))) break;
    }
    if (p[1].revents != 0) {
      ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (cutting) {
        std::lock_guard lock(mu_);
        cut_ = true;
        cv_.notify_all();
        break;
      }
      if (!WriteAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  std::lock_guard lock(mu_);
  for (int fd : {client, server}) {
    if (fd < 0) continue;
    shutdown(fd, SHUT_RDWR);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    close(fd);
  }
}

}  // namespace testsupport
