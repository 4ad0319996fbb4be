// Test doubles of the client tests: a frame server over the socket layer whose answers are
// scripted by method name and which records every frame it reads, a registry with fixed
// instances, and a transport that counts (and can hold) its dials.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/task.h"
#include "pelmar/message.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/net/conn.h"
#include "support/gate.h"

namespace pelmar::clienttest {

inline constexpr std::chrono::seconds kTestTimeout{10};

// One frame the server read, and on which of its connections (from 1).
struct Frame {
  int conn = 0;
  uint64_t seq = 0;
  uint32_t type = 0;
  std::string service;
  std::string method;
  MetaData meta;
  std::string body;
};

// Answers by method: "Echo" with the request's body; "Fail" with the error reply "boom";
// "Hold" like Echo once `hold` is set; "Garbage" with a body that is not a record;
// "StatusOne" like Echo but with status 1 and no error text; "Hangup" by closing the
// connection. Heartbeats are echoed, or answered with the error "heartbeat refused" while
// fail_heartbeats is set. Requests that carry the no-reply flag get nothing back.
class FrameServer {
 public:
  FrameServer() : state_(std::make_shared<State>()) {}
  ~FrameServer() { Stop(); }
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free one).
  bool Start(int port = 0) {
    auto ln = platform::net::Listen("tcp", "127.0.0.1:" + std::to_string(port));
    if (!ln) return false;
    state_->port = (*ln)->Port();
    state_->listener = std::shared_ptr<platform::net::Listener>(std::move(*ln));
    base::Go([s = state_] { s->AcceptLoop(); });
    return true;
  }
  void Stop() {
    if (state_->listener) state_->listener->Close();
    state_->hold.Set();
    std::lock_guard lock(state_->mu);
    for (auto& c : state_->conns) c->Close();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(state_->port); }
  int Accepted() const {
    std::lock_guard lock(state_->mu);
    return static_cast<int>(state_->conns.size());
  }
  // Connections whose peer has gone (the server read the end of the stream or an error).
  int Ended() const {
    std::lock_guard lock(state_->mu);
    return state_->ended;
  }
  std::vector<Frame> Frames() const {
    std::lock_guard lock(state_->mu);
    return state_->frames;
  }
  // Waits until pred holds over the server's counters; checked after every frame and
  // connection event.
  bool WaitFor(const std::function<bool(const FrameServer&)>& pred) const {
    auto deadline = std::chrono::steady_clock::now() + kTestTimeout;
    std::unique_lock lock(state_->mu);
    for (;;) {
      uint64_t seen = state_->version;
      lock.unlock();
      if (pred(*this)) return true;
      lock.lock();
      if (!state_->changed.wait_until(lock, deadline, [&] { return state_->version != seen; })) {
        lock.unlock();
        return pred(*this);
      }
    }
  }

  base::Event& hold() { return state_->hold; }
  void SetFailHeartbeats(bool fail) { state_->fail_heartbeats = fail; }

 private:
  struct Conn {
    std::shared_ptr<platform::net::Conn> conn;
    std::mutex write_mu;
    void Close() { conn->Close(); }
  };

  class ConnReader final : public Reader {
   public:
    explicit ConnReader(platform::net::Conn& c) : c_(c) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      return c_.Read(buf.data(), buf.size());
    }

   private:
    platform::net::Conn& c_;
  };

  struct State : std::enable_shared_from_this<State> {
    int port = 0;
    std::shared_ptr<platform::net::Listener> listener;
    base::Event hold;
    std::atomic<bool> fail_heartbeats{false};
    protocol::tcp::TCPProtocol protocol;

    mutable std::mutex mu;
    std::condition_variable changed;
    uint64_t version = 0;
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<Frame> frames;
    int ended = 0;

    void Changed() {
      ++version;
      changed.notify_all();
    }

    void AcceptLoop() {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        auto conn = std::make_shared<Conn>();
        conn->conn = std::shared_ptr<platform::net::Conn>(std::move(*c));
        int id;
        {
          std::lock_guard lock(mu);
          conns.push_back(conn);
          id = static_cast<int>(conns.size());
          Changed();
        }
        base::Go([s = shared_from_this(), conn, id] { s->Serve(conn, id); });
      }
    }

    void Serve(const std::shared_ptr<Conn>& conn, int id) {
      ConnReader in(*conn->conn);
      for (;;) {
        auto m = protocol.DecodeMessage(in);
        if (!m) break;
        std::shared_ptr<Message> req = std::move(*m);
        Frame f{id,
                req->GetSeq(),
                req->GetType(),
                req->GetService(),
                req->GetMethod(),
                req->GetMetaData() ? *req->GetMetaData() : MetaData{},
                req->Data};
        {
          std::lock_guard lock(mu);
          frames.push_back(f);
          Changed();
        }
        if (f.method == "Hangup") {
          conn->Close();
          break;
        }
        if (f.method == "Hold") {
          base::Go([s = shared_from_this(), conn, req] {
            s->hold.WaitFor(kTestTimeout);
            s->Answer(*conn, *req);
          });
          continue;
        }
        Answer(*conn, *req);
      }
      std::lock_guard lock(mu);
      ++ended;
      Changed();
    }

    void Answer(Conn& conn, const Message& req) {
      if (req.MetaIsExist("pelmar_ignore_reply")) return;
      std::unique_ptr<Message> reply = CloneMessage(req);
      reply->SetType(MessageTypeResponse);
      const std::string& method = req.GetMethod();
      if (req.GetType() == MessageTypeHeartbeat) {
        reply->SetType(MessageTypeHeartbeat);
        if (fail_heartbeats) {
          reply->SetError("heartbeat refused");
          reply->SetStatus(StatusError);
        }
      } else if (method == "Fail") {
        reply->SetError("boom");
        reply->SetStatus(StatusError);
      } else if (method == "Garbage") {
        reply->Data = "\x0a\x7f";  // a text field whose length runs past the end
      } else {
        reply->Data = req.Data;
        if (method == "StatusOne") reply->SetStatus(StatusError);
      }
      std::string buf;
      if (protocol.EncodeMessage(*reply, buf)) {
        std::lock_guard lock(conn.write_mu);
        (void)conn.conn->WriteAll(buf);
      }
      PutMessage(std::move(reply));
    }
  };

  std::shared_ptr<State> state_;
};

// Gives fixed instances by service name and records every lookup and Stop.
class FixedRegistry final : public Registry {
 public:
  void Set(const std::string& name, std::vector<std::string> addrs) {
    auto list = std::make_shared<std::vector<ServiceInfo>>();
    for (auto& a : addrs) {
      ServiceInfo info;
      info.Name = name;
      info.Addr = a;
      info.Key = name + "@" + a;
      list->push_back(std::move(info));
    }
    std::lock_guard lock(mu_);
    services_[name] = std::move(list);
  }
  base::Status Register(const ServiceInfo&) override { return {}; }
  base::Status Deregister(const ServiceInfo&) override { return {}; }
  ServiceList GetServices(std::string_view name) override {
    std::lock_guard lock(mu_);
    lookups_.emplace_back(name);
    auto it = services_.find(std::string(name));
    if (it == services_.end()) return std::make_shared<const std::vector<ServiceInfo>>();
    return it->second;
  }
  void Stop() override { ++stops; }

  std::vector<std::string> Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  std::atomic<int> stops{0};

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServiceList> services_;
  std::vector<std::string> lookups_;
};

// Counts dials; while hold_dials is set, each dial enters `dials` and waits for its release.
struct DialLog {
  std::atomic<int> count{0};
  std::atomic<bool> hold_dials{false};
  testsupport::Gate dials;
};

class CountingSocket final : public Transporter {
 public:
  explicit CountingSocket(std::shared_ptr<DialLog> log) : log_(std::move(log)) {}
  base::Status Dial(const std::string& network, const std::string& address) override {
    ++log_->count;
    if (log_->hold_dials) {
      log_->dials.Enter();
      log_->dials.release.WaitFor(kTestTimeout);
    }
    return inner_.Dial(network, address);
  }
  base::Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }
  base::Result<size_t> Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Close() override { return inner_.Close(); }
  std::string LocalAddr() const override { return inner_.LocalAddr(); }
  std::string RemoteAddr() const override { return inner_.RemoteAddr(); }

 private:
  std::shared_ptr<DialLog> log_;
  transport::socket::Socket inner_;
};

}  // namespace pelmar::clienttest
