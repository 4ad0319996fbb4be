// The connection interfaces the server and the client use; the TCP transport implements them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "pelmar/stream.h"

namespace pelmar {

// One connection. Read is used by one task; Write may be called from several tasks at once and
// puts each call's bytes on the connection whole, without interleaving. Close may be called
// while another task is blocked in Read, which then returns an error.
class Transporter : public Reader, public Writer {
 public:
  virtual base::Status Close() = 0;
  virtual base::Status Dial(const std::string& network, const std::string& address) = 0;
  // IPv4 address, a colon and the port.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Later reads fail with "i/o timeout" once t has passed; nullopt waits without limit. A
  // transport without deadlines ignores it.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) { (void)t; }
};

// The kind of a failure worth retrying (an interrupted call, too many open files, resources
// temporarily unavailable, a time-out, a peer that reset or aborted before it was accepted).
// Transports tag such errors with ErrTemporary().WithText(the platform's text), so the text stays
// the platform's and callers tell them apart with Is.
const base::Error& ErrTemporary();

// One listener. Close wakes an Accept that is waiting, which then returns an error.
class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  virtual base::Result<std::shared_ptr<Transporter>> Accept() = 0;
  virtual base::Status Close() = 0;
  virtual base::Status Listen(const std::string& network, const std::string& address) = 0;
};

}  // namespace pelmar
