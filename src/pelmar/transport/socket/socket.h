// The framework's TCP transport: Socket carries one connection for a client or an accepted
// peer, ServerSocket one listener. Connections send small writes at once and probe an idle peer
// with TCP keep-alive every 15 seconds; the listener reuses its address at once after a restart.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "pelmar/transport.h"
#include "platform/net/conn.h"

namespace pelmar::transport::socket {

// Keep-alive probe period of every connection.
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};

// One TCP connection. Read is for one task; Write may be called from many tasks at once and puts
// each call's bytes on the connection whole before the next Write starts; Close may be called
// from any task and wakes a blocked Read.
class Socket final : public Transporter {
 public:
  // Without a connection until Dial succeeds.
  Socket() = default;
  // Holds an accepted connection.
  explicit Socket(std::unique_ptr<platform::net::Conn> conn);

  // Connects with no time-out of its own; on failure keeps no connection and returns the
  // platform's error.
  base::Status Dial(const std::string& network, const std::string& address) override;
  // What the connection has, up to buf.size() bytes; base::ErrEOF() at the end of the stream.
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::string_view data) override;
  // Without a connection it does nothing and succeeds.
  base::Status Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) override;

 private:
  std::shared_ptr<platform::net::Conn> conn() const;

  mutable std::mutex mu_;  // guards conn_ (set once by Dial)
  std::shared_ptr<platform::net::Conn> conn_;
  std::mutex write_mu_;  // one Write on the connection at a time
};

// One TCP listener.
class ServerSocket final : public ServerTransporter {
 public:
  base::Status Listen(const std::string& network, const std::string& address) override;
  // The next connection as a new Socket. Errors are the platform's; those worth retrying (too
  // many open files, resources temporarily unavailable, a time-out, a peer that reset or
  // aborted, an interrupted call) carry the identity of ErrTemporary().
  base::Result<std::shared_ptr<Transporter>> Accept() override;
  // Closes the listener; a waiting Accept returns with an error. Without a listener it does
  // nothing and succeeds.
  base::Status Close() override;

 private:
  std::shared_ptr<platform::net::Listener> listener() const;

  mutable std::mutex mu_;
  std::shared_ptr<platform::net::Listener> ln_;
};

// Whether an accept error text names one of the temporary failures above.
bool IsTemporaryAcceptError(const std::string& text);

// Start-up of the transport, before any server or client exists: installs makers of new Socket
// and ServerSocket objects in the framework's transport slots.
void Init();

}  // namespace pelmar::transport::socket
