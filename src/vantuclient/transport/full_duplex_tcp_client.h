// The Vantu client's transport: Hprose calls over one TCP connection with many requests in
// flight. Every request gets a 32-bit id and travels in a full-duplex frame; one send task
// writes all frames, one receive task hands each answer to the call waiting for its id, in
// whatever order answers arrive. A limiter bounds the requests in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "platform/hprose/client.h"
#include "vantuclient/transport/frame.h"

namespace vantuclient::transport {

// Request ids: 1, 2, ... and after 2^32 - 1 on from 0; never reset.
class RequestIDs {
 public:
  explicit RequestIDs(uint32_t last = 0) : last_(last) {}
  uint32_t Next() { return last_.fetch_add(1) + 1; }

 private:
  std::atomic<uint32_t> last_;
};

class FullDuplexTCPClient : public platform::hprose::Client {
 public:
  // Closed until Init; addresses as SetURIList takes them.
  explicit FullDuplexTCPClient(std::vector<std::string> uri_list);
  // Closes the connection and waits for its tasks, which end at once on the closed socket.
  ~FullDuplexTCPClient() override;

  // At least one address; the first one's scheme must be "tcp", "tcp4" or "tcp6" and every
  // other must use the same. Raises base::Panic with "uriList must contain at least one uri",
  // "This client desn't support <scheme> scheme." or "Not support multiple protocol".
  void SetURIList(std::vector<std::string> uri_list) override;

  // Opens a connection to the current address and starts its tasks; also reconnects (closing
  // the previous connection first). Gives the dial or socket-option error; the client then
  // stays closed. Init is DialConn followed by Use.
  base::Status Init();
  // Dials the current address, giving up after DialTimeout, and applies the socket settings.
  // Touches no state of the client, so it needs no lock of the caller.
  base::Result<std::unique_ptr<platform::net::Conn>> DialConn() const;
  // Makes conn the current connection, closing the previous one first, and starts its tasks.
  void Use(std::unique_ptr<platform::net::Conn> conn);

  // One request and its answer. Fails with "The Client is already closed" on a closed client,
  // "timeout" when no answer comes within the call's time-out, or the connection's error.
  // Beyond MaxConcurrentRequests a caller first waits for a request in flight to end, which
  // each does by its answer, its time-out or a close.
  base::Result<std::string> sendAndReceive(std::string_view data,
                                           platform::hprose::ClientContext& ctx) override;

  // Closes the current connection; pending calls fail with "The Client is already closed".
  void Close();

  // Requests now counted by the limiter.
  int RequestCount() const;

  // Socket settings, read by Init: 0 / -1 keep the operating system's defaults.
  int ReadBuffer = 0;
  int WriteBuffer = 0;
  int Linger = -1;
  bool NoDelay = true;
  bool KeepAlive = true;
  std::chrono::seconds KeepAlivePeriod{0};
  // A connection attempt gives up after this long (0: the kernel's connect limit).
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(5);
  // How a connection is opened: network, "host:port", time-out. Default platform::net::Dial.
  std::function<base::Result<std::unique_ptr<platform::net::Conn>>(
      std::string_view, std::string_view, std::chrono::nanoseconds)>
      Dialer;
  // Requests in flight at once; read by Init (values below 1 count as 1).
  int MaxConcurrentRequests = 10;
  // Longest answer payload accepted; a longer frame closes the connection with an error.
  size_t MaxPayloadLength = kDefaultMaxPayloadLength;

 private:
  struct Slot;
  struct Packet {
    uint32_t id = 0;
    std::string body;
  };
  struct Connection;

  // Writes have no deadline: a peer that stops reading holds the send task, and the calls
  // behind it end by their time-outs. Reads wait as long as the connection lives.
  void SendLoop(const std::shared_ptr<Connection>& conn);
  void ReceiveLoop(const std::shared_ptr<Connection>& conn);
  void CloseConnection(const std::shared_ptr<Connection>& conn, const base::Error& err);

  RequestIDs nextid_;
  std::mutex init_mu_;  // one Init or Close at a time

  // Guards requestCount, the current connection, its pending table and closed.
  mutable std::mutex mu_;
  std::condition_variable limiter_;
  int max_requests_ = 10;
  int request_count_ = 0;
  bool closed_ = true;
  std::shared_ptr<Connection> current_;

  base::WaitGroup tasks_;
};

// A client for the addresses, closed until Init.
std::unique_ptr<FullDuplexTCPClient> NewFullDuplexTCPClient(std::vector<std::string> uri_list);

}  // namespace vantuclient::transport
