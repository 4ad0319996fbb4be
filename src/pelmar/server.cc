#include "pelmar/server.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/task_pool.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/slots.h"
#include "pelmar/util/bufferpool/bufferpool.h"
#include "pelmar/util/local_ipv4.h"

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

std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

// An accepted connection shared by its reader and its request tasks; it is closed once the last
// of them lets go.
struct server::conn {
  explicit conn(std::shared_ptr<Transporter> t) : tr(std::move(t)) {}
  ~conn() { (void)tr->Close(); }
  std::shared_ptr<Transporter> tr;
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
    : option_(option),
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
  std::vector<std::string> parts = SplitAll(addr, ':');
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
      auto c = std::make_shared<conn>(std::move(*accepted));
      try {
        base::Go([self = shared_from_this(), c = std::move(c)]() mutable {
          self->serveTransport(std::move(c));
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

void server::serveTransport(std::shared_ptr<conn> c) {
  std::shared_ptr<const RequestHandlerFunc> handler;
  {
    std::lock_guard lock(mu_);
    handler = reqHandler_;
  }
  base::Error err;
  for (;;) {
    if (status_.IsClosing()) return;
    base::Result<std::unique_ptr<Message>> req = protocol_->DecodeMessage(*c->tr);
    if (!req.has_value()) {
      err = req.error();
      break;
    }
    std::unique_ptr<Message> reply = CloneMessage(**req);
    reply->SetType(MessageTypeResponse);
    wg_.Add();
    try {
      base::GoReused([self = shared_from_this(), c, handler, request = std::move(*req),
                      reply = std::move(reply)]() mutable {
        try {
          (*handler)(base::Context(), *request, *reply, c->tr);
        } catch (const std::exception& e) {
          GetLogger()->Errorf("pelmar.server.requestHandle: request failed: %s", {e.what()});
        } catch (...) {
          GetLogger()->Errorf("pelmar.server.requestHandle: request failed", {});
        }
        PutMessage(std::move(reply));
        PutMessage(std::move(request));
        c.reset();
        self->wg_.Done();
      });
    } catch (const std::system_error& e) {
      // No thread for the request (the process is out of them): it is not counted as running,
      // and the connection ends so that its caller learns at once instead of waiting for a reply.
      wg_.Done();
      GetLogger()->Errorf("pelmar.server.serveTransport: failed to start a request task: %s",
                          {e.what()});
      return;
    }
  }
  if (err.Is(base::ErrEOF())) return;
  if (err.Text().find("use of closed network connection") != std::string::npos) {
    GetLogger()->Errorf("pelmar.server.serveTransport: connection %s is closed",
                        {c->tr->RemoteAddr()});
    return;
  }
  GetLogger()->Errorf("pelmar.server.serveTransport: failed to read request: %v", {err});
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
  base::Context callCtx = ctx;
  if (const MetaDataPtr& md = request.GetMetaData(); md && !md->empty()) {
    callCtx = SetMetaData(ctx, md);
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

base::Status server::close() {
  if (status_.IsClosing() || close_started_.exchange(true)) return {};
  status_.ToClosing();
  wg_.Wait();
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
