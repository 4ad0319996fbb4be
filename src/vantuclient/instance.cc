#include "vantuclient/instance.h"

#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/scope_guard.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "common/utils/utils.h"

namespace vantuclient {
namespace {

namespace hp = platform::hprose;

// The context key under which the retry handler hands OpDataX's client info to the signer.
constexpr std::string_view kClientInfoKey = "clientinfo";
// The context key of the call's settings snapshot, so the signer signs with the same one.
constexpr std::string_view kSettingsKey = "vantuclient.option";

// The error texts after which a call reconnects and tries again.
bool CallsForReconnect(const std::string& text) {
  return text == "service stopped" || text.find("connection refused") != std::string::npos ||
         text.find("The Client is already closed") != std::string::npos;
}

struct DefaultSlot {
  std::mutex mu;
  std::unique_ptr<Instance> instance;
};

DefaultSlot& Default() {
  static base::NoDestructor<DefaultSlot> slot;
  return *slot;
}

}  // namespace

Instance::Instance(OptionRef option, InstanceHooks hooks)
    : option_(option), hooks_(std::move(hooks)) {
  if (!hooks_.steady_now) hooks_.steady_now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.pause)
    hooks_.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Instance::~Instance() = default;

base::Result<std::unique_ptr<Instance>> Instance::Create(OptionRef option, InstanceHooks hooks) {
  const Option s = option.ApplyDefaults();
  std::unique_ptr<Instance> inst(new Instance(option, std::move(hooks)));
  inst->client_ = transport::NewFullDuplexTCPClient({base::Sprintf("tcp4://%s:%d/", s.IP, s.Port)});
  inst->client_->MaxConcurrentRequests =
      static_cast<int>(std::min<int64_t>(s.MaxConcurrentRequests, std::numeric_limits<int>::max()));
  inst->client_->DialTimeout =
      std::chrono::milliseconds(s.DialTimeout > 0 ? s.DialTimeout : kDefaultDialTimeout);
  inst->client_->Dialer = inst->hooks_.dial;
  if (inst->hooks_.call_timeout > std::chrono::nanoseconds::zero()) {
    inst->client_->SetTimeout(inst->hooks_.call_timeout);
  }
  if (base::Status st = inst->client_->Init(); !st) return base::Fail(st.error());

  inst->retry_pause_ = std::chrono::milliseconds(s.RetryInterval);
  Instance* self = inst.get();
  inst->client_->AddInvokeHandler([self](std::string_view name, hp::List& args,
                                         hp::ClientContext& ctx,
                                         const hp::NextInvokeHandler& next) {
    return self->retryInvokeHandler(name, args, ctx, next);
  });
  inst->client_->AddAfterFilterHandler(
      [self](std::string_view request, hp::ClientContext& ctx, const hp::NextFilterHandler& next) {
        return self->signRequestFilter(request, ctx, next);
      });
  BindAPIs(*inst->client_, inst->api_);
  return inst;
}

std::unique_ptr<VANTU> Instance::GetClient() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      std::unique_ptr<VANTU> c = std::move(pool_.back());
      pool_.pop_back();
      return c;
    }
  }
  return std::make_unique<VANTU>(&api_);
}

void Instance::PutClient(std::unique_ptr<VANTU> client) {
  if (client == nullptr) return;
  std::lock_guard lock(pool_mu_);
  pool_.push_back(std::move(client));
}

base::Result<hp::List> Instance::retryInvokeHandler(std::string_view name, hp::List& args,
                                                    hp::ClientContext& ctx,
                                                    const hp::NextInvokeHandler& next) {
  int64_t now = cur_concurrent_.fetch_add(1) + 1;
  for (int64_t peak = max_concurrent_.load(); now > peak;) {
    if (max_concurrent_.compare_exchange_weak(peak, now)) break;
  }
  base::ScopeGuard leave([this] { cur_concurrent_.fetch_sub(1); });

  if (name == "OpDataX" && !args.empty()) {
    ctx.SetString(std::string(kClientInfoKey), args.front().ToText().value_or(""));
    args.erase(args.begin());
  }

  // One snapshot serves the whole call: its limits here, its application id and key in the
  // signer.
  const Option live = option_.Snapshot();
  ctx.Set(std::string(kSettingsKey), std::make_any<Option>(live));

  // Failed reconnects are what retry_count tolerates. Successful ones are bounded as well, so a
  // service that fails every fresh connection with one of the reconnect texts cannot hold a
  // call in a loop.
  int64_t failed = 0;
  int64_t reconnected = 0;
  const int64_t max_reconnected = std::max<int64_t>(live.RetryCount, 0) + 1;
  while (true) {
    base::Result<hp::List> result = Attempt(name, args, ctx, next, live.SlowLimit);
    if (result || !CallsForReconnect(result.error().Text())) return result;
    if (reconnected >= max_reconnected) return result;

    // The dial runs outside the lock: other calls go on while it waits (on a closed client they
    // fail at once and dial on their own). The write side is taken only to swap the
    // connection, when no attempt is in flight, and over the pause after a failed dial; a
    // failed dial leaves the current connection as it is, which may be one another call has
    // just put in place.
    auto dialed = client_->DialConn();
    std::unique_lock write(rmu_);
    if (dialed) {
      client_->Use(std::move(*dialed));
      ++reconnected;
      continue;
    }
    if (failed >= live.RetryCount) return base::Fail(dialed.error());
    if (retry_pause_ > std::chrono::milliseconds::zero()) hooks_.pause(retry_pause_);
    ++failed;
  }
}

base::Result<hp::List> Instance::Attempt(std::string_view name, hp::List& args,
                                         hp::ClientContext& ctx, const hp::NextInvokeHandler& next,
                                         int64_t slow_limit) {
  std::shared_lock read(rmu_);
  if (slow_limit < 1) return next(name, args, ctx);
  const base::SteadyTime start = hooks_.steady_now();
  base::Result<hp::List> result = next(name, args, ctx);
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.steady_now() - start).count();
  if (elapsed >= slow_limit) {
    // The number is the configured limit in milliseconds, whatever the unit word says.
    base::StdoutLine(base::Sprintf("[%s] vantu call times exceeds %d seconds", name, slow_limit));
  }
  return result;
}

base::Result<std::string> Instance::signRequestFilter(std::string_view request,
                                                      hp::ClientContext& ctx,
                                                      const hp::NextFilterHandler& next) {
  Option snapshot;
  const Option* live = nullptr;
  if (const std::any* a = ctx.Get(kSettingsKey)) live = std::any_cast<Option>(a);
  if (live == nullptr) {
    snapshot = option_.Snapshot();
    live = &snapshot;
  }
  const base::Clock& clock = hooks_.clock != nullptr ? *hooks_.clock : base::GetClock();
  const std::string seconds = common::utils::I64toA(base::UnixSeconds(clock.Now()));
  std::string signed_text;
  signed_text.reserve(live->AppID.size() + seconds.size() + live->AuthKey.size() + 2);
  signed_text.append(live->AppID).append("&").append(seconds).append("&").append(live->AuthKey);
  const std::string signature = common::utils::Md5Sum(signed_text);
  const std::string client_info = ctx.GetString(kClientInfoKey);

  std::string payload;
  payload.reserve(live->AppID.size() + seconds.size() + signature.size() + client_info.size() + 3 +
                  request.size());
  payload.append(live->AppID)
      .append("|")
      .append(seconds)
      .append("|")
      .append(signature)
      .append(client_info)
      .push_back('\0');
  payload.append(request);
  return next(payload, ctx);
}

std::unique_ptr<Instance> NewInstance(OptionRef option, InstanceHooks hooks) {
  auto inst = Instance::Create(option, std::move(hooks));
  if (!inst) base::Fatal(inst.error().Text());
  return std::move(*inst);
}

void Connect(OptionRef option, InstanceHooks hooks) {
  SetDefaultInstance(NewInstance(option, std::move(hooks)));
}

VANTU Client() {
  Instance* inst = DefaultInstance();
  if (inst == nullptr) throw base::Panic("vantu client is not connected");
  return inst->NewClient();
}

Instance* DefaultInstance() {
  DefaultSlot& slot = Default();
  std::lock_guard lock(slot.mu);
  return slot.instance.get();
}

void SetDefaultInstance(std::unique_ptr<Instance> instance) {
  DefaultSlot& slot = Default();
  std::unique_ptr<Instance> old;
  {
    std::lock_guard lock(slot.mu);
    old = std::exchange(slot.instance, std::move(instance));
  }
}

}  // namespace vantuclient
