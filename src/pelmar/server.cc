#include "pelmar/server.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/strings.h"
#include "base/task_pool.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/slots.h"
#include "pelmar/util/bufferpool/bufferpool.h"
#include "pelmar/util/local_ipv4.h"
#include "platform/net/conn.h"
#include "base/sprintf.h"

namespace pelmar {
namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr nanoseconds kMaxAcceptDelay = std::chrono::seconds(1);

bool IsExportedMethodName(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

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

// The connection as the request handlers see it: a reply written while another task is writing
// on the connection is queued, and that task writes the queued replies after its own, so that
// replies ready together leave in one system call. While the reader holds the replies (it is
// about to answer more requests it has read already), they are queued too and leave together
// when it releases them. Every reply stays whole. A queued Write succeeds at once; a failure of
// the write that carries it is the result of the Write or Release that writes it.
class coalescingTransporter final : public Transporter {
 public:
  explicit coalescingTransporter(std::shared_ptr<Transporter> inner) : inner_(std::move(inner)) {}

  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Result<size_t> Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (writing_ || holding_) {
        queued_.append(data);
        return data.size();
      }
      writing_ = true;
    }
    base::Result<size_t> result = inner_->Write(data);
    if (base::Status st = writeQueued(); !st && result) result = base::Fail(st.error());
    return result ? base::Result<size_t>(data.size()) : result;
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status Dial(const std::string& network, const std::string& address) override {
    return inner_->Dial(network, address);
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // Replies written from now on wait for Release.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Writes the replies held, unless another task is writing (it takes them along).
  base::Status Release() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      if (writing_ || queued_.empty()) return {};
      writing_ = true;
    }
    return writeQueued();
  }

 private:
  // The storage a burst of replies leaves behind is kept up to this size.
  static constexpr size_t kMaxKeptBytes = 64 * 1024;

  // Called with writing_ set by this task: writes what is queued until nothing is.
  base::Status writeQueued() {
    base::Status result;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        flushing_.clear();
        if (queued_.empty()) {
          // flushing_ belongs to the next writer as soon as writing_ is clear.
          if (flushing_.capacity() > kMaxKeptBytes) std::string().swap(flushing_);
          writing_ = false;
          return result;
        }
        flushing_.swap(queued_);
      }
      base::Result<size_t> n = inner_->Write(flushing_);
      if (!n && result) result = base::Fail(n.error());
    }
  }

  const std::shared_ptr<Transporter> inner_;
  std::mutex mu_;
  bool writing_ = false;  // a task is in the write loop
  bool holding_ = false;  // the reader holds the replies back
  std::string queued_;    // replies waiting
  std::string flushing_;  // what the writing task writes now; its own
};

// How long a connection's reader may answer a request itself before a new task takes over
// reading the connection, and how often the watch looks while readers answer.
constexpr auto kReaderHandOver = std::chrono::microseconds(200);
constexpr auto kWatchTick = std::chrono::microseconds(100);
// Without an answer begun for this long the watch sleeps until the next one.
constexpr auto kWatchIdle = std::chrono::milliseconds(20);

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection whose reader may answer a request itself. since is the time its reader began
// answering (steady-clock nanoseconds), 0 while it reads, and kHandedOver once the watch has
// given the reading to a new task; last is the time it last began answering.
struct watchedReader {
  static constexpr int64_t kHandedOver = -1;
  virtual ~watchedReader() = default;
  // The connection held, or null while it is being destroyed.
  virtual std::shared_ptr<watchedReader> Hold() = 0;
  // Starts a new reader task. When none can be started the connection is no longer read, and
  // it closes once its requests are done.
  virtual void HandOver() = 0;
  std::atomic<int64_t> since{0};
  std::atomic<int64_t> last{0};
};

// The process's one watch over the readers that answer requests themselves: a reader that has
// been answering for kReaderHandOver has its reading handed to a new task, so a slow or blocked
// method holds up the other requests of its connection for no longer than that. The watch's
// task looks every kWatchTick while readers answer, which costs no system call on the readers'
// side, and sleeps once none has begun an answer for kWatchIdle.
class readerWatch {
 public:
  static readerWatch& Get() {
    static readerWatch* current = [] {
      pthread_atfork(nullptr, nullptr, [] {
        // The child has no watch task, and the old state may be locked: start afresh.
        current = new readerWatch();  // NOLINT: lives as long as the process
      });
      return new readerWatch();  // NOLINT
    }();
    return *current;
  }

  void Add(watchedReader* r) {
    std::lock_guard lock(mu_);
    readers_.push_back(r);
    if (!started_) {
      started_ = true;
      base::Go([this] { loop(); });
    }
  }

  void Remove(watchedReader* r) {
    std::lock_guard lock(mu_);
    std::erase(readers_, r);
  }

  // The reader begins answering a request itself; the result goes to End.
  int64_t Begin(watchedReader& r) {
    const int64_t stamp = std::max<int64_t>(SteadyNanos(), 1);
    r.last.store(stamp, std::memory_order_relaxed);
    r.since.store(stamp);
    if (sleeping_.load()) {
      std::lock_guard lock(mu_);
      woken_ = true;
      cv_.notify_one();
    }
    return stamp;
  }

  // The reader has answered; false when the reading has been handed to a new task meanwhile.
  static bool End(watchedReader& r, int64_t stamp) {
    return r.since.compare_exchange_strong(stamp, 0);
  }

 private:
  void loop() {
    using std::chrono::nanoseconds;
    std::unique_lock lock(mu_);
    // The connections held while they are looked at, and whether theirs is handed over.
    std::vector<std::pair<std::shared_ptr<watchedReader>, bool>> late;
    for (;;) {
      cv_.wait_for(lock, kWatchTick);
      const int64_t now = SteadyNanos();
      int64_t last = 0;
      for (watchedReader* r : readers_) {
        last = std::max(last, r->last.load(std::memory_order_relaxed));
        int64_t since = r->since.load();
        if (since <= 0 || now - since < nanoseconds(kReaderHandOver).count()) continue;
        if (std::shared_ptr<watchedReader> held = r->Hold()) {
          bool taken = r->since.compare_exchange_strong(since, watchedReader::kHandedOver);
          late.emplace_back(std::move(held), taken);
        }
      }
      // Not under the lock: letting go of the last hold of a connection removes it.
      if (!late.empty()) {
        lock.unlock();
        for (const auto& [r, taken] : late) {
          if (taken) r->HandOver();
        }
        late.clear();
        lock.lock();
      }
      if (now - last < nanoseconds(kWatchIdle).count()) continue;
      sleeping_.store(true);
      // A reader that began answering before it could see sleeping_ is seen here.
      bool answering = std::any_of(readers_.begin(), readers_.end(),
                                   [](watchedReader* r) { return r->since.load() > 0; });
      // Waits without limit: nothing is to be done until a reader begins an answer.
      if (!answering) cv_.wait(lock, [&] { return woken_; });
      woken_ = false;
      sleeping_.store(false);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<watchedReader*> readers_;
  bool started_ = false;
  bool woken_ = false;
  std::atomic<bool> sleeping_{false};
};

// The socket side of a connection's reader: a wait for the first byte of a frame is bounded by
// the idle time-out, and once a frame has begun the rest of it must arrive within the read
// time-out, so a peer can hold a connection and its buffer only that long.
class deadlineReader final : public Reader {
 public:
  deadlineReader(Transporter& tr, const ServerOption& o) : tr_(tr), o_(o) {}

  // The next read waits for a new frame (nothing of it is buffered yet).
  void AwaitFrame() { frame_ = false; }
  // Part of the next frame is buffered already: its rest is due within the read time-out.
  void FrameBegun() {
    if (!frame_) startFrame();
  }
  // Whether the last failed read waited for a new frame.
  bool WasIdle() const { return !frame_; }

  base::Result<size_t> Read(std::span<char> buf) override {
    using std::chrono::steady_clock;
    if (!frame_) {
      tr_.SetReadDeadline(o_.IdleTimeout.count() > 0
                              ? std::optional(steady_clock::now() + o_.IdleTimeout)
                              : std::nullopt);
    } else {
      tr_.SetReadDeadline(due_);
    }
    base::Result<size_t> n = tr_.Read(buf);
    if (n && *n > 0 && !frame_) startFrame();
    return n;
  }

 private:
  void startFrame() {
    frame_ = true;
    due_ = o_.ReadTimeout.count() > 0
               ? std::optional(std::chrono::steady_clock::now() + o_.ReadTimeout)
               : std::nullopt;
  }

  Transporter& tr_;
  const ServerOption& o_;
  bool frame_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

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

std::map<std::string, methodType, std::less<>> suitableMethods(const Receiver& rcvr,
                                                               bool as_pointer, bool report) {
  std::map<std::string, methodType, std::less<>> methods;
  Logger& log = *GetLogger();
  for (const MethodDesc& m : rcvr.methods()) {
    if (!IsExportedMethodName(m.name)) continue;
    // A non-const member function is not in the method set of a receiver held by value.
    if (m.needs_pointer && !as_pointer) continue;
    if (m.in.size() != 4) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: method %q has %d input parameters; needs exactly four",
                   {m.name, m.in.size()});
      }
      continue;
    }
    if (!m.in[1].is_context) {
      if (report) {
        log.Errorf(
            "pelmar.suitableMethods: method %s must take the call context as its first "
            "parameter",
            {m.name});
      }
      continue;
    }
    const TypeDesc& arg = m.in[2];
    if (!arg.exported) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: argument type of method %q is not exported: %q",
                   {m.name, arg.name});
      }
      continue;
    }
    const TypeDesc& reply = m.in[3];
    if (!reply.is_pointer) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: reply type of method %q is not a pointer: %q",
                   {m.name, reply.name});
      }
      continue;
    }
    if (!reply.exported) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: reply type of method %q is not exported: %q",
                   {m.name, reply.name});
      }
      continue;
    }
    if (m.out.size() != 1) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: method %q has %d output parameters; needs exactly one",
                   {m.name, m.out.size()});
      }
      continue;
    }
    if (!m.out[0].is_error) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: return type of method %q is %q, must be error",
                   {m.name, m.out[0].name});
      }
      continue;
    }
    methodType mt;
    mt.method = m;
    mt.ArgType = arg.name;
    mt.ReplyType = reply.name;
    mt.IsDummyReply = reply.is_dummy_reply;
    methods.emplace(m.name, std::move(mt));
  }
  return methods;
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

base::Status server::Register(std::any rcvr, const MetaData&) {
  const Receiver* r = std::any_cast<Receiver>(&rcvr);
  std::string name = info().Name;
  if (r != nullptr) {
    auto methods = suitableMethods(*r, r->by_pointer(), true);
    if (!methods.empty()) {
      auto svc = std::make_shared<service>();
      svc->name = name;
      svc->methods = std::move(methods);
      std::lock_guard lock(mu_);
      if (serviceMap_.contains(name)) {
        return base::Fail("pelmar.server.Register: service already defined: " + name);
      }
      serviceMap_.emplace(name, std::move(svc));
      return {};
    }
  }
  std::string text =
      "pelmar.server.Register: type " + name + " has no exported methods of suitable type";
  if (r != nullptr && !r->by_pointer() && !suitableMethods(*r, true, false).empty()) {
    text += " (hint: pass a pointer to value of that type)";
  }
  return base::Fail(text);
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
        base::Go([c = std::move(c)]() mutable {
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
  if (err.Text().find("exceeds the maximum frame size") != std::string::npos) {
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
  if (err.Text().find("use of closed network connection") != std::string::npos) {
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

std::shared_ptr<const service> server::findService(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = serviceMap_.find(name);
  return it == serviceMap_.end() ? nullptr : it->second;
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
  (void)awaitRequests();
  return listener;
}

base::Status server::close() {
  if (status_.IsClosing() || close_started_.exchange(true)) return {};
  status_.ToClosing();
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
