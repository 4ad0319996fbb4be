#include "pelmar/server.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/sprintf.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "pelmar/coalescing_writer.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/reader_watch.h"
#include "pelmar/slots.h"
#include "pelmar/util/bufferpool/bufferpool.h"
#include "pelmar/util/local_ipv4.h"
#include "platform/net/conn.h"

namespace pelmar {
namespace {

using detail::coalescingTransporter;
using detail::deadlineReader;
using detail::readerWatch;
using detail::watchedReader;
using std::chrono::nanoseconds;

constexpr nanoseconds kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr nanoseconds kMaxAcceptDelay = std::chrono::seconds(1);

// A duration as a number and its unit: "5ms", "1s", "1.5s", "250µs".
std::string DurationText(nanoseconds d) {
  struct Unit {
    int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  n = n < 0 ? -n : n;
  for (const Unit& u : kUnits) {
    if (n < u.size) continue;
    std::string text = sign + std::to_string(n / u.size);
    if (int64_t rest = n % u.size; rest != 0) {
      std::string frac = std::to_string(rest);
      frac.insert(0, std::to_string(u.size).size() - 1 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.name;
  }
  return sign + std::to_string(n) + "ns";
}

// What a connection's reader reads from the socket at once.
constexpr size_t kReadBufferBytes = 16 * 1024;

// One warning line per peer and burst: a peer refused again within kBurst of its last warning
// is counted, and the count goes into its next warning.
class refusalLog {
 public:
  void Warn(const std::string& peer, const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    std::string host = peer.substr(0, peer.rfind(':'));
    uint64_t quiet = 0;
    {
      std::lock_guard lock(mu_);
      if (last_.size() > kMaxPeers) last_.clear();
      auto [it, fresh] = last_.try_emplace(host, entry{now, 0});
      if (!fresh && now - it->second.at < kBurst) {
        ++it->second.quiet;
        return;
      }
      quiet = fresh ? 0 : it->second.quiet;
      it->second = entry{now, 0};
    }
    GetLogger()->Errorf("pelmar.server: %s from %s (%d more since the last warning)",
                        {what, host, quiet});
  }

 private:
  static constexpr auto kBurst = std::chrono::seconds(10);
  static constexpr size_t kMaxPeers = 4096;
  struct entry {
    std::chrono::steady_clock::time_point at;
    uint64_t quiet;
  };
  std::mutex mu_;
  std::map<std::string, entry> last_;
};

refusalLog& refusals() {
  static refusalLog* log = new refusalLog();  // NOLINT: lives as long as the process
  return *log;
}

}  // namespace

// An accepted connection shared by its reader and its request tasks; it is closed once the last
// of them lets go. The reading role passes from one task to the next with the buffered reader.
struct server::conn final : watchedReader {
  conn(std::shared_ptr<server> s, std::shared_ptr<Transporter> socket,
       std::shared_ptr<const RequestHandlerFunc> h)
      : srv(std::move(s)),
        raw(std::move(socket)),
        out(std::make_shared<coalescingTransporter>(raw)),
        tr(out),
        handler(std::move(h)),
        deadlines(*raw, srv->option_),
        in(deadlines, kReadBufferBytes) {
    srv->conns_.fetch_add(1);
    readerWatch::Get().Add(this);
  }
  ~conn() override {
    readerWatch::Get().Remove(this);
    // Uncounted first: a peer that sees the close may connect again at once.
    srv->conns_.fetch_sub(1);
    // Closing: a close that fails leaves nothing to do.
    (void)tr->Close();
  }

  std::shared_ptr<watchedReader> Hold() override { return self.lock(); }
  void HandOver() override {
    std::shared_ptr<conn> c = self.lock();
    if (!c) return;
    spread.store(true, std::memory_order_relaxed);
    try {
      base::GoReused([c]() mutable {
        server& s = *c->srv;
        s.serveTransport(std::move(c));
      });
    } catch (const std::system_error& e) {
      // The connection is given up: a failure of the held replies changes nothing.
      (void)out->Release();
      GetLogger()->Errorf("pelmar.server.serveTransport: failed to start a reader task: %s",
                          {e.what()});
    }
  }

  const std::shared_ptr<server> srv;
  const std::shared_ptr<Transporter> raw;
  const std::shared_ptr<coalescingTransporter> out;
  const std::shared_ptr<Transporter> tr;  // out, as the request handlers see it
  const std::shared_ptr<const RequestHandlerFunc> handler;
  deadlineReader deadlines;  // used by the one task that reads the connection at a time
  BufferedReader in;         // reads through deadlines
  // Set by a hand-over: the requests read while more are buffered get tasks of their own.
  std::atomic<bool> spread{false};
  std::weak_ptr<conn> self;
};

// One request read from a connection, with the reply made for it.
struct server::request {
  std::shared_ptr<conn> c;
  std::unique_ptr<Message> msg;
  std::unique_ptr<Message> reply;
};

base::Result<std::shared_ptr<Server>> NewServer(const std::string& name, ServerOption* option) {
  std::shared_ptr<ServerTransporter> tr = GetServerTransporter();
  if (!tr) return base::Fail("transporter undefined");
  if (!GetProtocol()) return base::Fail("protocol undefined");
  if (!GetCodec()) return base::Fail("codec undefined");
  return std::make_shared<server>(name, option, GetProtocol(), GetCodec(), std::move(tr),
                                  GlobalServerFilters());
}

server::server(std::string name, ServerOption* option, std::shared_ptr<Protocol> protocol,
               std::shared_ptr<Codec> codec, std::shared_ptr<ServerTransporter> tr,
               std::vector<std::shared_ptr<ServerFilter>> filters)
    : option_(option != nullptr ? *option : ServerOption{}),
      protocol_(std::move(protocol)),
      codec_(std::move(codec)),
      tr_(std::move(tr)),
      filters_(std::move(filters)),
      sleep_([](nanoseconds d) { std::this_thread::sleep_for(d); }) {
  info_.Name = std::move(name);
}

void server::AddFilter(std::shared_ptr<ServerFilter> f) {
  std::lock_guard lock(mu_);
  filters_.push_back(std::move(f));
}

std::vector<std::shared_ptr<ServerFilter>> server::filters() const {
  std::lock_guard lock(mu_);
  return filters_;
}

ServiceInfo server::info() const {
  std::lock_guard lock(mu_);
  return info_;
}

std::string server::Addr() const { return info().Addr; }

void server::SetSleep(SleepFunc sleep) {
  std::lock_guard lock(mu_);
  sleep_ = std::move(sleep);
}

base::Status server::Serve(const std::string& network, const std::string& addr) {
  std::vector<std::string> parts = base::Split(addr, ':');
  if (parts.size() != 2) return base::Fail("serve addr invalid");
  std::string completed = addr;
  if (parts[0].empty() || parts[0] == "0.0.0.0") completed = util::GetLocalIPv4() + ":" + parts[1];

  std::vector<std::shared_ptr<ServerFilter>> fs;
  {
    std::lock_guard lock(mu_);
    info_.Addr = completed;
    fs = filters_;
  }
  // The stored handler refers to the server without owning it: the tasks that run it hold the
  // server themselves.
  RequestHandlerFunc handler = [this](const base::Context& ctx, Message& request, Message& reply,
                                      const std::shared_ptr<Transporter>& tr) {
    requestHandle(ctx, request, reply, tr);
  };
  ServeFunc serveFn = [self = shared_from_this()](const std::string& n, const std::string& a) {
    return self->serve(n, a);
  };
  for (size_t i = fs.size(); i-- > 0;) {
    handler = fs[i]->FilterRequestHandler(std::move(handler));
    serveFn = fs[i]->FilterServe(std::move(serveFn));
  }
  {
    std::lock_guard lock(mu_);
    reqHandler_ = std::make_shared<const RequestHandlerFunc>(std::move(handler));
  }
  return serveFn(network, completed);
}

base::Status server::serve(const std::string& network, const std::string& addr) {
  if (status_.IsClosing()) return {};
  if (base::Status st = GetRegistry()->Register(info()); !st) {
    return base::Fail(base::Error::Wrap("failed to register service", st.error()));
  }
  if (base::Status st = tr_->Listen(network, addr); !st) return st;

  nanoseconds delay{0};
  for (;;) {
    if (status_.IsClosing()) return base::Fail(ErrShutdown());
    base::Result<std::shared_ptr<Transporter>> accepted = tr_->Accept();
    if (accepted.has_value()) {
      // A refused peer gets no task and not one byte read.
      if (const AcceptCheck& check = GetAcceptCheck(); check && !check((*accepted)->RemoteAddr())) {
        // Closing: a close that fails leaves nothing to do.
        (void)(*accepted)->Close();
        continue;
      }
      if (!admit(**accepted)) continue;
      std::shared_ptr<const RequestHandlerFunc> handler;
      {
        std::lock_guard lock(mu_);
        handler = reqHandler_;
      }
      auto c = std::make_shared<conn>(shared_from_this(), std::move(*accepted), std::move(handler));
      c->self = c;
      try {
        // A task of its own for the connection, on a thread kept from an ended one when there
        // is one: a peer that connects per call costs no thread start each time.
        base::GoReused([c = std::move(c)]() mutable {
          server& s = *c->srv;
          s.serveTransport(std::move(c));
        });
      } catch (const std::system_error& e) {
        // No thread for the connection (the process is out of them): it is closed unread.
        GetLogger()->Errorf("pelmar.server.serve: failed to start a connection task: %s",
                            {e.what()});
      }
      continue;
    }
    if (status_.IsClosing()) return base::Fail(ErrShutdown());
    if (accepted.error().Is(ErrTemporary())) {
      delay =
          delay == nanoseconds::zero() ? kFirstAcceptDelay : std::min(2 * delay, kMaxAcceptDelay);
      GetLogger()->Errorf("pelmar.server.serve: Accept error: %v; retrying in %v",
                          {accepted.error(), DurationText(delay)});
      SleepFunc sleep;
      {
        std::lock_guard lock(mu_);
        sleep = sleep_;
      }
      sleep(delay);
      continue;
    }
    return base::Fail(base::Error::Wrap("failed to accept connection", accepted.error()));
  }
}

bool server::admit(Transporter& accepted) {
  if (option_.MaxConns == 0 || conns_.load() < option_.MaxConns) return true;
  refusals().Warn(accepted.RemoteAddr(),
                  base::Sprintf("connection refused: %d connections open", option_.MaxConns));
  // Closing: a close that fails leaves nothing to do.
  (void)accepted.Close();
  return false;
}

namespace {

// Writes the replies the reader held back; a failure is logged like that of any reply.
void releaseReplies(coalescingTransporter& out) {
  if (base::Status st = out.Release(); !st) {
    GetLogger()->Errorf("pelmar.server.writeMessage: failed to write data: %s",
                        {st.error().Text()});
  }
}

}  // namespace

void server::serveTransport(std::shared_ptr<conn> c) {
  // Replies held back go out before this task stops reading, whichever way it stops.
  struct releaseOnReturn {
    conn& c;
    ~releaseOnReturn() { releaseReplies(*c.out); }
  } release{*c};
  // A reader taking over from one that answers slowly sends what that one held back.
  releaseReplies(*c->out);
  base::Error err;
  for (;;) {
    if (status_.IsClosing()) return;
    // Before a read that may wait for the peer, the replies held back go out.
    if (!protocol_->HoldsFrame(c->in.BufferedBytes())) releaseReplies(*c->out);
    if (c->in.Buffered() == 0) {
      c->deadlines.AwaitFrame();
    } else {
      c->deadlines.FrameBegun();
    }
    base::Result<std::unique_ptr<Message>> req = protocol_->DecodeMessage(c->in);
    if (!req.has_value()) {
      err = req.error();
      break;
    }
    std::unique_ptr<Message> reply = CloneMessage(**req);
    reply->SetType(MessageTypeResponse);
    wg_.Add();
    request r{c, std::move(*req), std::move(reply)};
    // The reader answers each request itself, with no hand-over to another task on the way to
    // the answer, and reads on afterwards. Should an answer take long, the watch hands the
    // reading to a new task meanwhile, which gives each request already read behind the slow one
    // a task of its own, so that the connection's other requests are not held up.
    if (c->in.Buffered() == 0) {
      c->spread.store(false, std::memory_order_relaxed);
    } else if (c->spread.load(std::memory_order_relaxed)) {
      try {
        // The task holds the server: letting go of the connection may let go of it.
        base::GoReused(
            [srv = c->srv, r = std::move(r)]() mutable { srv->runRequest(std::move(r)); });
      } catch (const std::system_error& e) {
        // No thread (the process is out of them): the request is not counted as running, and
        // the connection ends so that its caller learns at once instead of waiting for a reply.
        wg_.Done();
        GetLogger()->Errorf("pelmar.server.serveTransport: failed to start a request task: %s",
                            {e.what()});
        return;
      }
      continue;
    }
    // Another request is read already and will be answered next: this reply waits for it.
    if (protocol_->HoldsFrame(c->in.BufferedBytes())) c->out->Hold();
    const int64_t stamp = readerWatch::Get().Begin(*c);
    runRequest(std::move(r));  // c holds the server meanwhile
    if (!readerWatch::End(*c, stamp)) return;
  }
  if (err.Is(base::ErrEOF())) return;
  // A frame refused for its declared length: one warning per peer and burst, so a flood of them
  // does not flood the log.
  if (err.Is(ErrFrameTooLarge())) {
    refusals().Warn(c->tr->RemoteAddr(), "frame refused: " + err.Text());
    return;
  }
  if (err.Is(platform::net::ErrTimeout())) {
    // An idle connection closes quietly; a frame that stalls half-way is the peer's fault.
    if (!c->deadlines.WasIdle()) {
      refusals().Warn(c->tr->RemoteAddr(), "frame not complete within the read time-out");
    }
    return;
  }
  if (err.Is(platform::net::ErrClosed())) {
    GetLogger()->Errorf("pelmar.server.serveTransport: connection %s is closed",
                        {c->tr->RemoteAddr()});
    return;
  }
  GetLogger()->Errorf("pelmar.server.serveTransport: failed to read request: %v", {err});
}

void server::runRequest(request r) {
  try {
    (*r.c->handler)(base::Context(), *r.msg, *r.reply, r.c->tr);
  } catch (const std::exception& e) {
    GetLogger()->Errorf("pelmar.server.requestHandle: request failed: %s", {e.what()});
  } catch (...) {
    GetLogger()->Errorf("pelmar.server.requestHandle: request failed", {});
  }
  PutMessage(std::move(r.reply));
  PutMessage(std::move(r.msg));
  // The connection is let go before the request counts as finished, so that a close that waits
  // for the requests finds it closed when it was the last holder.
  r.c.reset();
  wg_.Done();
}

void server::requestHandle(const base::Context& ctx, Message& request, Message& reply,
                           const std::shared_ptr<Transporter>& tr) {
  switch (request.GetType()) {
    case MessageTypeHeartbeat:
      reply.SetType(MessageTypeHeartbeat);
      writeMessage(tr, reply);
      return;
    case MessageTypeFilterError:
      writeErrorResponse(tr, reply, request.GetError());
      return;
    default:
      break;
  }
  std::shared_ptr<const service> svc = findService(request.GetService());
  if (!svc) {
    writeErrorResponse(tr, reply, "can not find service: " + request.GetService());
    return;
  }
  auto mt = svc->methods.find(request.GetMethod());
  if (mt == svc->methods.end() || !mt->second.method.new_call) {
    writeErrorResponse(tr, reply, "can not find method: " + request.GetMethod());
    return;
  }
  std::unique_ptr<MethodCall> call = mt->second.method.new_call();
  if (!codec_->Decode(request.Data, call->Arg()).has_value()) {
    writeErrorResponse(tr, reply, "can not decode request");
    return;
  }
  // The method learns who called it: a receiver may serve only some networks.
  base::Context callCtx = SetPeerAddr(ctx, tr->RemoteAddr());
  if (const MetaDataPtr& md = request.GetMetaData(); md && !md->empty()) {
    callCtx = SetMetaData(callCtx, md);
  }
  base::Status result;
  try {
    result = call->Invoke(callCtx);
  } catch (const std::exception& e) {
    result = base::Fail("method " + request.GetMethod() + " failed: " + e.what());
  } catch (...) {
    result = base::Fail("method " + request.GetMethod() + " failed");
  }
  if (request.MetaIsExist(kIgnoreReplyKey)) return;
  if (!result.has_value()) {
    writeErrorResponse(tr, reply, result.error().Text());
    return;
  }
  if (!mt->second.IsDummyReply) {
    base::Result<std::string> body = codec_->Encode(call->Reply());
    if (!body.has_value()) {
      writeErrorResponse(tr, reply, body.error().Text());
      return;
    }
    reply.Data = std::move(*body);
  }
  reply.SetStatus(StatusOK);
  writeMessage(tr, reply);
}

void server::writeErrorResponse(const std::shared_ptr<Transporter>& tr, Message& reply,
                                const std::string& text) {
  GetLogger()->Errorf("pelmar.server.writeErrorResponse: server.requestHandle: %s", {text});
  reply.SetError(text);
  reply.SetStatus(StatusError);
  reply.Data.clear();
  writeMessage(tr, reply);
}

void server::writeMessage(const std::shared_ptr<Transporter>& tr, const Message& msg) {
  std::string buf = util::bufferpool::Get();
  if (base::Status st = protocol_->EncodeMessage(msg, buf); !st) {
    GetLogger()->Errorf("pelmar.server.writeMessage: failed to encode message: %s",
                        {st.error().Text()});
  } else if (base::Result<size_t> n = tr->Write(buf); !n) {
    GetLogger()->Errorf("pelmar.server.writeMessage: failed to write data: %s", {n.error().Text()});
  }
  util::bufferpool::Put(std::move(buf));
}

base::Status server::Close() {
  CloseFunc fn = [self = shared_from_this()] { return self->close(); };
  std::vector<std::shared_ptr<ServerFilter>> fs = filters();
  for (size_t i = fs.size(); i-- > 0;) fn = fs[i]->FilterClose(std::move(fn));
  return fn();
}

bool server::awaitRequests() {
  if (option_.ShutdownTimeout.count() <= 0) {
    wg_.Wait();
    return true;
  }
  if (wg_.WaitFor(option_.ShutdownTimeout)) return true;
  GetLogger()->Errorf("pelmar.server.close: requests still running after %v; closing anyway",
                      {DurationText(option_.ShutdownTimeout)});
  return false;
}

base::Status server::Drain() {
  if (status_.IsClosing() || close_started_.exchange(true)) return {};
  status_.ToClosing();
  // The listener closes first, so that the accept loop ends and no new connection waits.
  base::Status listener = tr_->Close();
  // Requests still running are logged by awaitRequests; the close goes on.
  (void)awaitRequests();
  return listener;
}

base::Status server::close() {
  if (status_.IsClosing() || close_started_.exchange(true)) return {};
  status_.ToClosing();
  // Requests still running are logged by awaitRequests; the close goes on.
  (void)awaitRequests();
  base::Status listener = tr_->Close();
  base::Status registry = GetRegistry()->Deregister(info());
  base::Status result;
  if (!listener.has_value()) {
    result = registry.has_value()
                 ? listener
                 : base::Fail(base::Error::Wrap(registry.error().Text(), listener.error()));
  }
  {
    std::lock_guard lock(mu_);
    serviceMap_.clear();
  }
  status_.ToClosed();
  return result;
}

}  // namespace pelmar
