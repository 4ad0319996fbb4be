// The TCP side of a stand-in that speaks a stream protocol of its own: a loopback listener with
// an accepting thread, one task per connection, and the connection bookkeeping the stand-ins'
// test APIs share (accepted and open connections, dropping them, refusing new ones).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "platform/net/conn.h"

namespace standins {

// Connection is the stand-in's own record of one connection: constructible from the accepted
// socket, which it keeps as `std::unique_ptr<platform::net::Conn> conn`.
template <class Connection>
class ConnServer {
 public:
  // serve runs once per accepted connection, on a task of its own, with the connection's number
  // (1 for the first accepted); when it returns the connection is closed and forgotten.
  // accepted, when given, runs on the accepting thread after each connection is counted.
  using ServeFn = std::function<void(const std::shared_ptr<Connection>&, int number)>;

  // name goes into the error of SetListening on a server that is not running.
  ConnServer(std::string name, ServeFn serve, std::function<void()> accepted = nullptr)
      : name_(std::move(name)), serve_(std::move(serve)), accepted_fn_(std::move(accepted)) {}
  ~ConnServer() { Stop(); }
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port). Fails with the bind error.
  base::Status Start(int port) {
    base::Result<std::unique_ptr<platform::net::Listener>> l = Listen(port);
    if (!l) return base::Fail(l.error());
    std::lock_guard lock(mu_);
    listener_ = std::move(*l);
    port_ = listener_->Port();
    started_ = true;
    accept_ = std::thread([this, listener = listener_.get()] { AcceptLoop(listener); });
    return {};
  }

  // Closes the listener and every connection, then waits for the accepting thread and every
  // connection's task. Safe to call more than once, and before Start.
  void Stop() {
    std::thread accept;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !started_) return;
      stopping_ = true;
      if (listener_) listener_->Close();
      for (auto& c : conns_) c->conn->Close();
      accept = std::move(accept_);
    }
    if (accept.joinable()) accept.join();
    tasks_.Wait();
  }

  // false closes the listening socket, so connection attempts are refused; true listens again
  // on the same port.
  base::Status SetListening(bool listening) {
    std::thread old;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !started_) return base::Fail(name_ + " stand-in is not running");
      if (!listening) {
        if (listener_) listener_->Close();
        old = std::move(accept_);
      } else if (!accept_.joinable()) {
        base::Result<std::unique_ptr<platform::net::Listener>> l = Listen(port_);
        if (!l) return base::Fail(l.error());
        listener_ = std::move(*l);
        accept_ = std::thread([this, listener = listener_.get()] { AcceptLoop(listener); });
      }
    }
    if (old.joinable()) old.join();
    return {};
  }

  // "127.0.0.1:port"; the port is 0 before Start.
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  int Port() const {
    std::lock_guard lock(mu_);
    return port_;
  }

  bool Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Connections accepted so far, and connections open now.
  int Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int OpenConnections() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

  // The connections open now.
  std::vector<std::shared_ptr<Connection>> Connections() const {
    std::lock_guard lock(mu_);
    return conns_;
  }

  // Closes every open connection now; each one's task then ends.
  void DropConnections() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->conn->Close();
  }

 private:
  static base::Result<std::unique_ptr<platform::net::Listener>> Listen(int port) {
    return platform::net::Listen("tcp4", "127.0.0.1:" + std::to_string(port));
  }

  void AcceptLoop(platform::net::Listener* listener) {
    for (;;) {
      base::Result<std::unique_ptr<platform::net::Conn>> conn = listener->Accept();
      if (!conn) return;
      auto c = std::make_shared<Connection>(std::move(*conn));
      int number = 0;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          c->conn->Close();
          return;
        }
        conns_.push_back(c);
        number = ++accepted_;
        tasks_.Add();
      }
      if (accepted_fn_) accepted_fn_();
      base::Go([this, c, number] {
        Serve(c, number);
        tasks_.Done();
      });
    }
  }

  void Serve(const std::shared_ptr<Connection>& c, int number) {
    serve_(c, number);
    c->conn->Close();
    std::lock_guard lock(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
  }

  const std::string name_;
  const ServeFn serve_;
  const std::function<void()> accepted_fn_;

  mutable std::mutex mu_;
  int port_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  std::unique_ptr<platform::net::Listener> listener_;
  std::thread accept_;
  std::vector<std::shared_ptr<Connection>> conns_;
  base::WaitGroup tasks_;
  int accepted_ = 0;
};

}  // namespace standins
