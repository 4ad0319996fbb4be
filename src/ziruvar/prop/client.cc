#include "ziruvar/prop/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <shared_mutex>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "pelmar/util/bufferpool/bufferpool.h"
#include "ziruvar/prop/logger.h"
#include "ziruvar/protocol/uuid.h"

namespace ziruvar::prop {
namespace {

namespace bufferpool = pelmar::util::bufferpool;
namespace net = platform::net;

// The first address host:port resolves to, as "ip:port" ("[ip]:port" for IPv6).
base::Result<std::string> ResolveTCPAddr(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return base::Fail(base::Sprintf("address %s: missing port in address", address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port has to be a number: "host:http" fails here instead of being looked up among the
  // service names.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // An empty host becomes null, for which getaddrinfo without AI_PASSIVE gives the loopback
  // address, so ":9000" dials this machine.
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Fail(base::Sprintf("lookup %s: %s", hp->first, std::string(gai_strerror(rc))));
  }
  char ip[NI_MAXHOST] = {0};
  rc = getnameinfo(res->ai_addr, res->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST);
  // Read before freeaddrinfo releases res. The family decides on the brackets, because an IPv6
  // address has colons of its own.
  const bool v6 = res->ai_family == AF_INET6;
  freeaddrinfo(res);
  if (rc != 0) {
    return base::Fail(base::Sprintf("lookup %s: %s", hp->first, std::string(gai_strerror(rc))));
  }
  return v6 ? base::Sprintf("[%s]:%s", std::string(ip), hp->second)
            : base::Sprintf("%s:%s", std::string(ip), hp->second);
}

struct PackageState {
  std::mutex mu;
  std::shared_ptr<Client> defaultClient;
  // Kept apart from defaultClient: it records that a first attempt was made, whether or not that
  // attempt connected.
  bool initialized = false;
};

PackageState& state() {
  static base::NoDestructor<PackageState> s;
  return *s;
}

}  // namespace

// timeout_ is computed from the parameter, not from config_, because members are initialised in
// declaration order and config_ comes later.
Client::Client(const Config& config) : timeout_(RequestTimeoutDuration(config)), config_(config) {}

// The handlers' weak pointers no longer lock at this point, so closing the socket here does not
// start a reconnection.
Client::~Client() { Close(); }

std::shared_ptr<Socket> Client::CurrentSocket() {
  std::shared_lock l(mu_);
  return socket_;
}

std::shared_ptr<Socket> Client::MakeSocket(std::unique_ptr<net::Conn> conn) {
  std::shared_ptr<Socket> s = NewSocket(std::move(conn), config_);
  // The client owns the socket, so a strong pointer in the handlers would form a cycle that keeps
  // both alive. The client must already be owned by a shared_ptr; otherwise this pointer is empty
  // and both handlers do nothing, which is why the constructor cannot make the socket.
  std::weak_ptr<Client> self = weak_from_this();
  s->SetCloseHandle([self](Socket&, const base::List& args) {
    if (std::shared_ptr<Client> c = self.lock()) c->reconnectOnClose(args);
  });
  s->RegisterHandler(kResultMsgID, [self](Socket& socket, Message& msg) -> base::Status {
    if (std::shared_ptr<Client> c = self.lock()) return c->Recv(socket, msg);
    return {};
  });
  return s;
}

base::Result<std::shared_ptr<Client>> NewClient(Config& config) {
  ApplyClientDefaults(config);
  base::Result<std::unique_ptr<net::Conn>> conn = Dial(config);
  if (!conn) return base::Fail(conn.error());
  auto c = std::make_shared<Client>(config);
  std::shared_ptr<Socket> s = c->MakeSocket(std::move(*conn));
  {
    std::unique_lock l(c->mu_);
    c->socket_ = s;
  }
  // Started only after the socket is stored, so a handler that fires at once finds the client
  // complete.
  s->Run();
  config = c->config_;
  return c;
}

base::Result<std::unique_ptr<net::Conn>> Dial(const Config& config) {
  base::Result<std::string> addr = ResolveTCPAddr(config.Addr);
  if (!addr) return base::Fail(base::Error::Wrap("failed to resolve center address", addr.error()));
  base::Result<std::unique_ptr<net::Conn>> conn = net::Dial("tcp", *addr, kDialTimeout);
  if (!conn) {
    return base::Fail(
        base::Error::Wrap(base::Sprintf("failed to dial addr: %s", *addr), conn.error()));
  }
  if (base::Status st = SetConn(**conn, config); !st) {
    return base::Fail(base::Error::Wrap("failed to set conn params", st.error()));
  }
  return conn;
}

base::Status SetConn(net::Conn& conn, const Config& config) {
  net::SocketOptions buffers;
  buffers.read_buffer = config.TcpReadBufSize == 0 ? kDefaultTcpBufSize : config.TcpReadBufSize;
  buffers.write_buffer = config.TcpWriteBufSize == 0 ? kDefaultTcpBufSize : config.TcpWriteBufSize;
  if (base::Status st = conn.Apply(buffers); !st) return st;
  net::SocketOptions rest;
  rest.no_delay = true;
  rest.keep_alive = true;
  // The options only tune the connection, which works without them.
  (void)conn.Apply(rest);
  return {};
}

Result Client::Action(const base::Context&, std::string_view opType, uint32_t userID,
                      const ItemMap& data, uint8_t options, const std::vector<std::string>& ext) {
  // Only an early exit. The connection can still drop after this check; the call then ends with
  // the socket's error, with the sweep in Reconn or with the time-out.
  if (IsClosed()) return ClosedResult();
  std::string uuid = protocol::GetUUID().Str();
  std::string body = bufferpool::Get();
  AppendActionBody(body, {.RequestID = uuid,
                          .OpType = opType,
                          .UserID = userID,
                          .Data = &data,
                          .Options = options,
                          .Ext = &ext});
  return SendBody(kActionMsgID, uuid, std::move(body));
}

Result Client::ActionWithSession(const base::Context&, std::string_view opType, uint32_t userID,
                                 uint32_t hallID, std::string_view session, const ItemMap& data,
                                 uint8_t options, const std::vector<std::string>& ext) {
  if (IsClosed()) return ClosedResult();
  std::string uuid = protocol::GetUUID().Str();
  std::string body = bufferpool::Get();
  AppendActionWithSessionBody(body,
                              {.RequestID = uuid,
                               .OpType = opType,
                               .UserID = userID,
                               .Data = &data,
                               .Options = options,
                               .Ext = &ext},
                              hallID, session);
  return SendBody(kActionWithSessionMsgID, uuid, std::move(body));
}

// Ends the round trip of the pooled buffer: the caller took it from the pool, msg holds it during
// the send, and it goes back once Send, which works on msg by reference, has returned.
Result Client::SendBody(uint16_t msgID, const std::string& uuid, std::string body) {
  Message msg = NewMessage(msgID);
  msg.SetBody(std::move(body));
  Result r = Send(uuid, msg);
  bufferpool::Put(std::move(msg.MutableBody()));
  return r;
}

ItemMap Client::GetOnlineProps(const base::Context& ctx, uint32_t userID,
                               const std::vector<int32_t>& dataID) {
  if (IsClosed() || dataID.empty()) return {};
  ItemMap props;
  // The zeros serve both as the request's data and as the defaults of the answer. Asking for 19
  // and 20 and receiving only 19 with 5 gives {19: 5, 20: 0}; an id asked twice takes one entry.
  for (int32_t id : dataID) props[id] = 0;
  Result r = Action(ctx, "getdata", userID, props, 1, {});
  if (!r.IsOK()) return {};
  for (const auto& [id, amount] : r.Data) props[id] = amount;
  return props;
}

// Whoever removes an entry owes that call its answer. Removal happens under the mutex, so a result
// and a time-out cannot both claim the same call.
std::shared_ptr<base::Chan<Result>> Client::TakePending(const std::string& uuid) {
  std::lock_guard l(pending_mu_);
  auto it = pending_.find(uuid);
  if (it == pending_.end()) return nullptr;
  std::shared_ptr<base::Chan<Result>> ch = std::move(it->second);
  pending_.erase(it);
  return ch;
}

Result Client::Send(const std::string& uuid, Message& msg) {
  // One slot lets the answering side put its result down and go on, even when the caller has not
  // started to wait.
  auto ch = std::make_shared<base::Chan<Result>>(1);
  {
    std::lock_guard l(pending_mu_);
    // Filed before the frame is sent, because the reply can arrive before the socket's Send has
    // returned.
    pending_[uuid] = ch;
  }
  base::Status sent;
  {
    // The read side lets many calls queue frames at once; only replacing the socket needs the
    // write side.
    std::shared_lock l(mu_);
    sent = socket_ ? socket_->Send(msg) : base::Status(base::Fail(ErrClientClosed()));
  }
  if (!sent) {
    // No reply is awaited for a frame that was not queued, so the entry must go or it would stay
    // until the next sweep.
    TakePending(uuid);
    return LocalFailure(sent.error());
  }
  Result r;
  if (ch->RecvFor(r, timeout_) == base::ChanOp::kOk) return r;
  // An entry still present proves that nobody has answered, so the time-out stands.
  if (TakePending(uuid)) return LocalFailure(ErrTimeout());
  // The result handler or the reconnection loop took the entry just as the wait ran out: its
  // one result is on the way and is the call's answer (an operation the server carried out is
  // not reported as timed out).
  std::optional<Result> late = ch->Recv();
  return late ? std::move(*late) : LocalFailure(ErrTimeout());
}

base::Status Client::Recv(Socket&, Message& msg) {
  std::optional<ResultBody> rb = ReadResultBody(msg.GetBody());
  if (!rb) {
    throw base::Panic(
        base::Sprintf("result body of %d bytes holds no request id", msg.GetBody().size()));
  }
  std::shared_ptr<base::Chan<Result>> ch = TakePending(rb->RequestID);
  // The slot is free here: the channel was just taken out of the map, and its one answer is this
  // one.
  if (ch) ch->TrySend(std::move(rb->Res));
  return {};
}

void Client::reconnectOnClose(const base::List& args) {
  // A single argument marks a deliberate close, as in Close, which passes List{true}; only the
  // count is looked at. Any other count means a lost connection, and the reconnection then runs on
  // the calling thread until it ends.
  if (args.size() == 1) return;
  // Set before the sweep in Reconn, so calls that start during it are turned away at once instead
  // of filing an entry that waits for the time-out.
  closed_.store(true);
  Reconn();
}

void Client::Reconn() {
  LogInfof("reconnection...");
  {
    std::lock_guard l(pending_mu_);
    // Sent under the mutex and followed by the clear, so no late result can find these entries
    // again.
    for (auto& [uuid, ch] : pending_) ch->TrySend(ClosedResult());
    pending_.clear();
  }
  DialUntilConnected();
}

void Client::ConnectInBackground() {
  closed_.store(true);
  std::shared_ptr<Client> self = shared_from_this();
  base::Go([self] { self->DialUntilConnected(); });
}

void Client::DialUntilConnected() {
  const std::chrono::nanoseconds interval = RetryConnDuration(config_);
  for (;;) {
    // Serves as both the pause and the stop check, so the first dial comes one full interval after
    // the loss and a stop cuts the pause short.
    if (stopped_.WaitFor(interval)) return;
    base::Result<std::unique_ptr<net::Conn>> conn = Dial(config_);
    if (!conn) {
      LogErrorf("failed to reconn server: %s", conn.error().Text());
      continue;
    }
    std::shared_ptr<Socket> s = MakeSocket(std::move(*conn));
    s->Run();
    {
      std::unique_lock l(mu_);
      // A stop can arrive while Dial is running. Close only closes the socket it finds in socket_,
      // and this one is not there yet, so it has to be closed here.
      if (stopped_.IsSet()) {
        l.unlock();
        s->Close(base::List{true});
        return;
      }
      socket_ = std::move(s);
      // Cleared after the swap and under the same lock, so a call that sees the client open gets
      // the new socket.
      closed_.store(false);
    }
    LogInfof("reconnection successfully");
    return;
  }
}

void Client::Close() {
  // Has to precede the lock below: set afterwards, a reconnection could store its socket in
  // between, and that socket would stay open.
  stopped_.Set();
  std::shared_ptr<Socket> s;
  {
    // Taken under the write side so that a reconnection swapping in a new socket is either
    // seen here or sees the stop; the socket is closed outside the lock, so a caller blocked
    // on a full send queue (holding the read side) cannot hold up its own wake-up.
    std::unique_lock l(mu_);
    s = socket_;
  }
  if (s && !s->IsClosed()) s->Close(base::List{true});
}

base::Status InitClient(Config& config) {
  PackageState& st = state();
  // Held through the dial, so package calls made meanwhile wait in DefaultClient for the outcome
  // instead of finding no client.
  std::lock_guard l(st.mu);
  if (st.initialized) return {};
  st.initialized = true;
  base::Result<std::shared_ptr<Client>> c = NewClient(config);
  if (!c) {
    // NewClient has written the defaults into config.
    st.defaultClient = std::make_shared<Client>(config);
    st.defaultClient->ConnectInBackground();
    return base::Fail(c.error());
  }
  st.defaultClient = std::move(*c);
  return {};
}

std::shared_ptr<Client> DefaultClient() {
  PackageState& st = state();
  std::lock_guard l(st.mu);
  return st.defaultClient;
}

void ResetDefaultClient() {
  std::shared_ptr<Client> old;
  {
    PackageState& st = state();
    std::lock_guard l(st.mu);
    old = std::move(st.defaultClient);
    st.defaultClient = nullptr;
    st.initialized = false;
  }
  // Closed after the unlock, so callers of DefaultClient do not wait for the socket to close.
  if (old) old->Close();
}

Result Action(const base::Context& ctx, std::string_view opType, uint32_t userID,
              const ItemMap& data, uint8_t options, const std::vector<std::string>& ext) {
  // This copy keeps the client alive until the call ends, even if ResetDefaultClient drops it
  // meanwhile.
  std::shared_ptr<Client> c = DefaultClient();
  if (!c) return ClosedResult();
  return c->Action(ctx, opType, userID, data, options, ext);
}

ItemMap GetOnlineProps(const base::Context& ctx, uint32_t userID,
                       const std::vector<int32_t>& dataID) {
  std::shared_ptr<Client> c = DefaultClient();
  if (!c) return {};
  return c->GetOnlineProps(ctx, userID, dataID);
}

}  // namespace ziruvar::prop
