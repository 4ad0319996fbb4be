#include "ziruvar/bootstrap.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "base/no_destructor.h"
#include "pelmar/client.h"
#include "pelmar/metadata.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "ziruvar/client.h"

namespace ziruvar {
namespace {

// Not owned: the record passed to Init must stay alive as long as calls may read it.
std::atomic<Config*> config{nullptr};

struct StopSignals {
  std::mutex mu;
  pelmar::filter::graceful::SignalNotifier notify;
};

// Created on first use and never destroyed, so it stays usable during program exit.
StopSignals& stopSignals() {
  static base::NoDestructor<StopSignals> s;
  return *s;
}

size_t CountColons(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == ':';
  return n;
}

// The call's context with "app" and "appkey" of the record (the kept one when null), in this
// order.
base::Context Stamp(const base::Context& ctx, const std::shared_ptr<const Config>& identity) {
  const Config* c = identity ? identity.get() : config.load();
  base::Context out = pelmar::SetMeta(ctx, "app", c ? c->Name : "");
  return pelmar::SetMeta(out, "appkey", c ? c->Key : "");
}

}  // namespace

base::Status Init(Config* conf) {
  // "8080" becomes ":8080" and "host:8080" stays; an IPv6 literal has at least two colons and is
  // refused. The caller's record is changed in place.
  switch (CountColons(conf->Addr)) {
    case 0:
      conf->Addr = ":" + conf->Addr;
      break;
    case 1:
      break;
    default:
      return base::Fail("addr invalid");
  }
  // Stays stored even if the registry set-up below fails.
  config.store(conf);
  base::Result<std::shared_ptr<pelmar::registry::nacos::NacosRegistry>> registry =
      pelmar::registry::nacos::NewNacosRegistryWithDefaultConfig(conf->NacosNamesapceID,
                                                                 conf->NacosIP, conf->NacosPort);
  if (!registry) return base::Fail(registry.error());
  pelmar::RegisterRegistry(std::move(*registry));
  pelmar::AddClientFilter(std::make_shared<Auth>());
  return {};
}

base::Status QuickServe(Config* conf, std::any rcvr, OnCloseFunc onCloseFunc,
                        ServeOptions options) {
  if (base::Status st = Init(conf); !st) return st;
  base::Result<std::shared_ptr<pelmar::Server>> made =
      pelmar::NewServer(conf->Name, &options.Server);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<pelmar::Server> server = std::move(*made);
  if (base::Status st = server->Register(std::move(rcvr), {}); !st) return st;

  std::shared_ptr<pelmar::Client> client = pelmar::NewClient(pelmar::ClientOption{});
  SetClient(client);

  auto graceful = std::make_shared<pelmar::filter::graceful::Graceful>();
  graceful->Server = server.get();
  graceful->OnSignal = std::move(options.OnSignal);
  if (auto* own = dynamic_cast<pelmar::server*>(server.get())) {
    graceful->Drain = [own] { return own->Drain(); };
  }
  graceful->OnClose = [client, onCloseFunc = std::move(onCloseFunc),
                       before = std::move(options.BeforeClientClose)] {
    if (before) before();
    base::Status closed = client->Close();
    if (onCloseFunc) onCloseFunc(closed);
  };
  {
    std::lock_guard lock(stopSignals().mu);
    if (stopSignals().notify) graceful->Notify = stopSignals().notify;
  }
  server->AddFilter(graceful);
  // The serve task holds the server itself; after SIGHUP it has stopped accepting.
  return server->Serve("tcp", conf->Addr);
}

Auth::Auth(Config identity) : identity_(std::make_shared<const Config>(std::move(identity))) {}

pelmar::CallFunc Auth::FilterCall(pelmar::CallFunc callFunc) {
  return [callFunc = std::move(callFunc), identity = identity_](
             const base::Context& ctx, const std::string& serviceMethod, pelmar::ConstRecord args,
             pelmar::Record reply) {
    return callFunc(Stamp(ctx, identity), serviceMethod, args, reply);
  };
}

pelmar::GoFunc Auth::FilterGo(pelmar::GoFunc goFunc) {
  return [goFunc = std::move(goFunc), identity = identity_](
             const base::Context& ctx, const std::string& serviceMethod, pelmar::ConstRecord args,
             pelmar::Record reply, pelmar::CallQueue done) {
    return goFunc(Stamp(ctx, identity), serviceMethod, args, reply, std::move(done));
  };
}

const Config* KeptConfig() { return config.load(); }

// QuickServe copies the function, so set it beforehand; an empty one leaves the filter's own
// Notify in place.
void SetStopSignals(pelmar::filter::graceful::SignalNotifier notify) {
  std::lock_guard lock(stopSignals().mu);
  stopSignals().notify = std::move(notify);
}

}  // namespace ziruvar
