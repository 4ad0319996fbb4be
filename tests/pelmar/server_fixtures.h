// Test doubles shared by the server, transport and graceful-stop tests: a logger and a registry
// that record what they are given, a listener wrapper that reports when it listens, and a raw
// frame client over a loopback socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/sprintf.h"
#include "pelmar/logger.h"
#include "pelmar/message.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry.h"
#include "pelmar/stream.h"
#include "pelmar/transport.h"

namespace pelmar::servertest {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kTestTimeout{10};

// Keeps every line as "[LEVEL] text".
class RecordingLogger final : public Logger {
 public:
  void Debugf(std::string_view format, const base::List& values) override {
    Add("[DEBUG] ", format, values);
  }
  void Errorf(std::string_view format, const base::List& values) override {
    Add("[ERROR] ", format, values);
  }
  void Infof(std::string_view format, const base::List& values) override {
    Add("[INFO] ", format, values);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, std::string_view format, const base::List& values) {
    std::lock_guard lock(mu_);
    lines_.push_back(level + base::SprintfList(format, values));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An ordered list of what the doubles saw, shared by several of them.
class EventLog {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Records registrations as "register <name> <addr>" and "deregister <name> <addr>", and fails
// with the given texts when they are set.
class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(std::shared_ptr<EventLog> events = std::make_shared<EventLog>())
      : events_(std::move(events)) {}

  std::string register_error;
  std::string deregister_error;

  base::Status Register(const ServiceInfo& info) override {
    events_->Add("register " + info.Name + " " + info.Addr);
    if (!register_error.empty()) return base::Fail(register_error);
    return {};
  }
  base::Status Deregister(const ServiceInfo& info) override {
    events_->Add("deregister " + info.Name + " " + info.Addr);
    if (!deregister_error.empty()) return base::Fail(deregister_error);
    return {};
  }
  ServiceList GetServices(std::string_view) override {
    return std::make_shared<const std::vector<ServiceInfo>>();
  }
  void Stop() override {}

  const std::shared_ptr<EventLog>& events() const { return events_; }

 private:
  std::shared_ptr<EventLog> events_;
};

// Passes every call to inner and sets listening once Listen succeeded.
class ListenNotifier final : public ServerTransporter {
 public:
  ListenNotifier(std::shared_ptr<ServerTransporter> inner, std::shared_ptr<base::Event> listening)
      : inner_(std::move(inner)), listening_(std::move(listening)) {}
  base::Result<std::shared_ptr<Transporter>> Accept() override { return inner_->Accept(); }
  base::Status Close() override { return inner_->Close(); }
  base::Status Listen(const std::string& network, const std::string& address) override {
    base::Status st = inner_->Listen(network, address);
    if (st) listening_->Set();
    return st;
  }

 private:
  std::shared_ptr<ServerTransporter> inner_;
  std::shared_ptr<base::Event> listening_;
};

// A client that speaks raw frames over a loopback socket; reads give up after kTestTimeout.
class FrameClient final : public Reader {
 public:
  explicit FrameClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{static_cast<time_t>(kTestTimeout.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FrameClient() override { ::close(fd_); }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return connected_; }

  bool SendBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Send(const Message& m) {
    std::string buf;
    if (!protocol_.EncodeMessage(m, buf)) return false;
    return SendBytes(buf);
  }
  // Ends the sending side: the server's reader sees the end of the stream.
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  base::Result<std::unique_ptr<Message>> Recv() { return protocol_.DecodeMessage(*this); }
  // Every frame until the server closes the connection.
  std::vector<std::unique_ptr<Message>> RecvAll() {
    std::vector<std::unique_ptr<Message>> out;
    for (;;) {
      base::Result<std::unique_ptr<Message>> m = Recv();
      if (!m) return out;
      out.push_back(std::move(*m));
    }
  }
  std::string RecvBytes(size_t n) {
    std::string out(n, '\0');
    if (!ReadFull(*this, out)) out.clear();
    return out;
  }

  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) return base::Fail(base::ErrEOF());
    if (n < 0) return base::Fail("read failed or timed out");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
  bool connected_ = false;
  protocol::tcp::TCPProtocol protocol_;
};

// A request frame's content.
inline std::unique_ptr<Message> Request(uint64_t seq, std::string service, std::string method,
                                        std::string body = "") {
  std::unique_ptr<Message> m = GetMessage();
  m->SetType(MessageTypeRequest);
  m->SetSeq(seq);
  m->SetService(std::move(service));
  m->SetMethod(std::move(method));
  m->Data = std::move(body);
  return m;
}

}  // namespace pelmar::servertest
