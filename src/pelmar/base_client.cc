#include "pelmar/base_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/chan.h"
#include "base/event.h"
#include "base/panic.h"
#include "base/scope_guard.h"
#include "base/select.h"
#include "base/task.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/slots.h"
#include "pelmar/status.h"
#include "pelmar/util/bufferpool/bufferpool.h"

namespace pelmar {
namespace {

// Frames queued behind the one being written go out with it in the same write, up to this many
// bytes, so that pipelined calls cost one system call for many frames.
constexpr size_t kMaxCoalescedBytes = 64 * 1024;
// What the receive task reads from the connection at once.
constexpr size_t kReadBufferBytes = 64 * 1024;

class baseClient final : public BaseClient, public std::enable_shared_from_this<baseClient> {
 public:
  baseClient(std::shared_ptr<Protocol> p, std::shared_ptr<Codec> c, std::shared_ptr<Transporter> t,
             ClientOption o)
      : protocol(std::move(p)),
        codec(std::move(c)),
        tr(std::move(t)),
        sending(o.MaxConcurrentRequests > 0 ? static_cast<size_t>(o.MaxConcurrentRequests)
                                            : static_cast<size_t>(DefaultMaxConcurrentRequests)),
        closingErr(1),
        option(o) {}

  // Starts the send, receive and heartbeat tasks; each holds the base client until it ends.
  void Start() {
    auto self = shared_from_this();
    base::Go([self] { self->sendLoop(); });
    base::Go([self] { self->recvLoop(); });
    base::Go([self] { self->heartbeat(); });
  }

  base::Status Call(const base::Context& ctx, const std::string& serviceMethod, ConstRecord args,
                    Record reply) override;
  base::Status Close() override;
  std::shared_ptr<::pelmar::Call> Go(const base::Context& ctx, const std::string& serviceMethod,
                                     ConstRecord args, Record reply, CallQueue done) override;
  bool IsShutdown() const override { return status_.IsClosing(); }

 private:
  void send(const base::Context& ctx, const std::shared_ptr<::pelmar::Call>& call);
  void sendLoop();
  void recvLoop();
  void heartbeat();
  // Takes the call out of pending; null when another task took it already.
  std::shared_ptr<::pelmar::Call> take(uint64_t seq);
  // Takes every pending call out and completes it with err.
  void failPending(const base::Error& err);
  // No frame is queued any more; the frames queued but not written are dropped.
  void shutSending();

  const std::shared_ptr<Protocol> protocol;
  const std::shared_ptr<Codec> codec;
  const std::shared_ptr<Transporter> tr;
  std::mutex pendingMu;
  std::unordered_map<uint64_t, std::shared_ptr<::pelmar::Call>> pending;
  base::Chan<std::string> sending;
  base::Chan<base::Error> closingErr;
  status status_;
  const ClientOption option;
  std::atomic<uint64_t> seq{0};
  // Set when the receive task has ended, so the heartbeat task leaves at once.
  base::Event stopped;
};

std::shared_ptr<::pelmar::Call> baseClient::take(uint64_t s) {
  std::lock_guard lock(pendingMu);
  auto it = pending.find(s);
  if (it == pending.end()) return nullptr;
  std::shared_ptr<::pelmar::Call> call = std::move(it->second);
  pending.erase(it);
  return call;
}

void baseClient::failPending(const base::Error& err) {
  std::unordered_map<uint64_t, std::shared_ptr<::pelmar::Call>> all;
  {
    std::lock_guard lock(pendingMu);
    all.swap(pending);
  }
  for (auto& [s, call] : all) {
    call->Error = err;
    call->done();
  }
}

void baseClient::shutSending() {
  sending.Close();
  std::string buf;
  while (sending.TryRecv(buf) == base::ChanOp::kOk) util::bufferpool::Put(std::move(buf));
}

std::shared_ptr<::pelmar::Call> baseClient::Go(const base::Context& ctx,
                                               const std::string& serviceMethod, ConstRecord args,
                                               Record reply, CallQueue done) {
  auto call = std::make_shared<::pelmar::Call>();
  call->ServiceMethod = serviceMethod;
  call->Args = args;
  call->Reply = reply;
  call->seq = seq.fetch_add(1) + 1;
  if (done == nullptr) {
    done = std::make_shared<base::Chan<std::shared_ptr<::pelmar::Call>>>(10);
  } else if (done->Cap() == 0) {
    base::Fatal("pelmar.baseClient.Go: done channel is unbuffered");
  }
  call->Done = std::move(done);
  send(ctx, call);
  return call;
}

base::Status baseClient::Call(const base::Context& ctx, const std::string& serviceMethod,
                              ConstRecord args, Record reply) {
  auto done = std::make_shared<base::Chan<std::shared_ptr<::pelmar::Call>>>(1);
  std::shared_ptr<::pelmar::Call> call = Go(ctx, serviceMethod, args, reply, done);
  std::shared_ptr<base::Event> ended = ctx.Done();
  if (ended == nullptr) {
    done->Recv();
  } else {
    std::optional<std::shared_ptr<::pelmar::Call>> got;
    if (base::Select(base::Recv(*done, got), base::On(ended)) == 1) {
      // A reply that comes later finds no pending call.
      take(call->seq);
      return base::Fail(ErrClientRequestTimeout());
    }
  }
  if (call->Error) return base::Fail(*call->Error);
  return {};
}

void baseClient::send(const base::Context& ctx, const std::shared_ptr<::pelmar::Call>& call) {
  if (status_.IsClosing()) {
    call->Error = ErrShutdown();
    call->done();
    return;
  }
  const bool expectReply = ctx.Find(kIgnoreReplyKey) == nullptr;
  // Filed before anything is written, so the reply cannot come first.
  if (expectReply) {
    std::lock_guard lock(pendingMu);
    pending[call->seq] = call;
  }
  // Completes the call with err, unless another task (a failing connection) took it first.
  auto fail = [&](base::Error err) {
    if (expectReply && take(call->seq) == nullptr) return;
    call->Error = std::move(err);
    call->done();
  };

  std::unique_ptr<Message> msg = GetMessage();
  base::ScopeGuard put_back([&msg] { PutMessage(std::move(msg)); });
  msg->SetSeq(call->seq);
  const std::string& name = call->ServiceMethod;
  if (!name.empty()) {
    msg->SetType(MessageTypeRequest);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
      return fail(
          base::Error("pelmar.baseClient.send: service.method request ill-formed: " + name));
    }
    msg->SetService(name.substr(0, dot));
    msg->SetMethod(name.substr(dot + 1));
    if (MetaDataPtr md = GetMetaData(ctx)) {
      // The flag that asks for no reply goes into a copy: in the caller's own map it would
      // silence the caller's later calls that share the map.
      msg->SetMetaData(expectReply ? std::move(md) : std::make_shared<MetaData>(*md));
    }
    base::Result<std::string> body = codec->Encode(call->Args);
    if (!body) return fail(body.error());
    msg->Data = std::move(*body);
  } else {
    msg->SetType(MessageTypeHeartbeat);
  }

  std::string buf = util::bufferpool::Get();
  if (!expectReply) msg->SetMeta(std::string(kIgnoreReplyKey), "yes");
  if (base::Status st = protocol->EncodeMessage(*msg, buf); !st) {
    util::bufferpool::Put(std::move(buf));
    return fail(st.error());
  }
  // A call without reply is done once its frame is made.
  if (!expectReply) call->done();
  // Waits while the queue is full. A closed queue means the connection has ended.
  if (!sending.Send(std::move(buf)) && expectReply) fail(ErrShutdown());
}

void baseClient::sendLoop() {
  std::string batch;
  for (;;) {
    std::optional<std::string> buf;
    std::optional<base::Error> closing;
    // The end of the connection first: frames still queued then have nowhere to go.
    if (base::Select(base::Recv(closingErr, closing), base::Recv(sending, buf)) == 0 || !buf) {
      shutSending();
      failPending(closing.value_or(ErrShutdown()));
      return;
    }
    // Frames queued behind this one join it in the same write; every frame stays whole.
    batch = std::move(*buf);
    std::string more;
    while (batch.size() < kMaxCoalescedBytes && sending.TryRecv(more) == base::ChanOp::kOk) {
      batch += more;
      util::bufferpool::Put(std::move(more));
    }
    base::Result<size_t> n = tr->Write(batch);
    util::bufferpool::Put(std::move(batch));
    if (!n) {
      GetLogger()->Errorf("pelmar.baseClient.sendLoop: failed to sending data, %s: %s",
                          {tr->RemoteAddr(), n.error().Text()});
      // The connection is of no further use: new calls are refused, the receive task ends.
      status_.ToClosing();
      shutSending();
      failPending(n.error());
      // Closing: a close that fails leaves nothing to do.
      (void)tr->Close();
      return;
    }
  }
}

void baseClient::recvLoop() {
  BufferedReader in(*tr, kReadBufferBytes);
  base::Error err;
  for (;;) {
    base::Result<std::unique_ptr<Message>> got = protocol->DecodeMessage(in);
    if (!got) {
      err = got.error();
      break;
    }
    std::unique_ptr<Message> reply = std::move(*got);
    std::shared_ptr<::pelmar::Call> call = take(reply->GetSeq());
    if (call == nullptr) {
      GetLogger()->Errorf("pelmar.baseClient.recvLoop: pending miss: %d %s.%s, %s, error: %s",
                          {reply->GetSeq(), reply->GetService(), reply->GetMethod(),
                           tr->RemoteAddr(), reply->GetError()});
      PutMessage(std::move(reply));
      continue;
    }
    bool broken = false;
    if (!reply->GetError().empty()) {
      call->Error = ServiceError(reply->GetError());
    } else if (reply->GetType() != MessageTypeHeartbeat && !call->Reply.empty()) {
      if (base::Status st = codec->Decode(reply->Data, call->Reply); !st) {
        call->Error = base::Error("reading body " + st.error().Text());
        err = st.error();
        broken = true;
      }
    }
    PutMessage(std::move(reply));
    call->done();
    if (broken) break;
  }
  const bool wasClosing = status_.IsClosing();
  status_.ToClosed();
  stopped.Set();
  if (err.Is(base::ErrEOF())) err = wasClosing ? ErrShutdown() : base::ErrUnexpectedEOF();
  closingErr.Send(std::move(err));
}

void baseClient::heartbeat() {
  if (option.DisableHeartbeat) return;
  const std::chrono::seconds interval(option.HeartbeatInterval > 0 ? option.HeartbeatInterval
                                                                   : DefaultHeartbeatInterval);
  auto tick = std::chrono::steady_clock::now() + interval;
  while (!stopped.WaitUntil(tick)) {
    // Ticks missed while a heartbeat waited for its echo are skipped.
    const auto now = std::chrono::steady_clock::now();
    while (tick <= now) tick += interval;
    if (IsShutdown()) break;
    if (base::Status st = Call(base::Context(), "", {}, {}); !st) {
      GetLogger()->Errorf("failed to sent heartbeat: %s", {st.error().Text()});
      break;
    }
  }
  // Closing: a close that fails leaves nothing to do.
  (void)Close();
}

base::Status baseClient::Close() {
  if (status_.IsClosing()) return base::Fail(ErrShutdown());
  status_.ToClosing();
  return tr->Close();
}

}  // namespace

base::Result<std::shared_ptr<BaseClient>> NewBaseClient(const std::string& network,
                                                        const std::string& addr,
                                                        ClientOption option) {
  std::shared_ptr<Transporter> tr = GetTransporter();
  if (tr == nullptr) return base::Fail("transporter undefined");
  std::shared_ptr<Protocol> protocol = GetProtocol();
  if (protocol == nullptr) return base::Fail("protocol undefined");
  std::shared_ptr<Codec> codec = GetCodec();
  if (codec == nullptr) return base::Fail("codec undefined");
  if (base::Status st = tr->Dial(network, addr); !st) return base::Fail(st.error());
  auto bc =
      std::make_shared<baseClient>(std::move(protocol), std::move(codec), std::move(tr), option);
  bc->Start();
  return bc;
}

}  // namespace pelmar
