#include "service/service.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/event.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/signals.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "base/task.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "configs/config.h"
#include "configs/conn.h"
#include "configs/fish.h"
#include "configs/goods.h"
#include "configs/kafka.h"
#include "configs/params.h"
#include "dao/apps.h"
#include "dao/schema.h"
#include "handler/internal_caller.h"
#include "handler/in_flight.h"
#include "handler/pm_pay.h"
#include "handler/working_set.h"
#include "options/confirm_deps.h"
#include "options/redis_sub.h"
#include "options/stale_paid.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/method.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "vantuclient/instance.h"
#include "ziruvar/bootstrap.h"
#include "ziruvar/prop/client.h"
#include "ziruvar/protocol/rpcdata_schema.h"

namespace service {
namespace {

std::string ErrorText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

// The HTTP server of runHTTPServer, for the stop.
struct HTTPState {
  std::mutex mu;
  std::shared_ptr<platform::http::Server> server;
  bool stopping = false;
  // Set once the server has stopped (or there was none to stop).
  std::shared_ptr<base::Event> stopped = std::make_shared<base::Event>();
  std::chrono::steady_clock::time_point deadline;
};

// Outlives every task: the process ends through base::Exit.
HTTPState& HTTP() {
  static base::NoDestructor<HTTPState> s;
  return *s;
}

// The process's one RPC service record: the bootstrap keeps a pointer to it for the life of the
// process.
ziruvar::Config& ServerConfig() {
  static base::NoDestructor<ziruvar::Config> c;
  return *c;
}

// The descriptor limit in force once start-up has raised it.
std::atomic<rlim_t> descriptorLimit{0};

rlim_t DescriptorLimit() { return descriptorLimit.load(); }

// A cap from its setting, else share of the descriptor limit (none when that is unknown).
size_t ConnCap(int64_t setting, rlim_t limit, rlim_t share) {
  if (setting > 0) return static_cast<size_t>(setting);
  if (limit == 0 || limit == RLIM_INFINITY) return 0;
  return static_cast<size_t>(std::max<rlim_t>(limit / share, 1));
}

std::chrono::milliseconds Seconds(int64_t s, int64_t fallback) {
  return std::chrono::seconds(s > 0 ? s : fallback);
}

// The HTTP server's bounds from the deploy section.
platform::http::ServerOptions HTTPBounds(const configs::EntityDeploy& d, rlim_t limit) {
  platform::http::ServerOptions o;
  o.max_connections = ConnCap(d.HTTPMaxConns, limit, 2);
  if (d.HTTPMaxBodyBytes > 0) o.max_body_bytes = static_cast<size_t>(d.HTTPMaxBodyBytes);
  o.idle_timeout = Seconds(d.HTTPReadTimeout, 30);
  return o;
}

// The RPC server's bounds from the deploy section.
pelmar::ServerOption RPCBounds(const configs::EntityDeploy& d, rlim_t limit) {
  pelmar::ServerOption o;
  o.MaxConns = ConnCap(d.RPCMaxConns, limit, 4);
  o.IdleTimeout = Seconds(d.RPCIdleTimeout, 300);
  o.ReadTimeout = Seconds(d.RPCReadTimeout, 30);
  o.ShutdownTimeout = Seconds(d.ShutdownTimeout, 10);
  return o;
}

// What the stop bound cut short, one error line per request or confirmation, with its order number.
void LogCutWork() {
  for (const std::string& w : handler::InFlightWork()) {
    common::logs::Error("stop: still running when the stop bound ran out: " + w);
  }
}

}  // namespace

base::Status initGoods() {
  // Each step runs only if the one before it succeeded, so after a failure the later catalogues
  // stay unloaded; Main treats that as fatal.
  if (base::Status st = configs::InitGoodsConfig(); !st) {
    common::logs::Errorf("failed to init goods config  err: %s", st.error().Text());
    return st;
  }
  common::logs::Info("--init goods config success");
  if (base::Status st = configs::InitFishGoods(); !st) {
    common::logs::Errorf("failed to init fishGoods config  err: %s", st.error().Text());
    return st;
  }
  common::logs::Info("--init FishGoods config success");
  if (base::Status st = configs::InitFishConfig(); !st) {
    common::logs::Errorf("failed to init fishConfig config  err: %s", st.error().Text());
    return st;
  }
  common::logs::Info("--init fishConfig config success");
  if (base::Status st = configs::InitParams(); !st) {
    common::logs::Errorf("failed to init param config  err: %s", st.error().Text());
    return st;
  }
  return {};
}

base::Result<std::unique_ptr<platform::kafka::Producer>> initKafkaProducer() {
  configs::EntityKafka kafka = configs::GetConf().Kafka;
  platform::kafka::ProducerOptions o;
  for (const std::string& b : kafka.Brokers) {
    if (!o.brokers.empty()) o.brokers += ",";
    o.brokers += b;
  }
  if (kafka.ConnectTimeoutMs > 0)
    o.connect_timeout = std::chrono::milliseconds(kafka.ConnectTimeoutMs);
  // A send during an outage gives up at the delivery bound, not the client's five minutes.
  if (int64_t bound = configs::GetDeploy().KafkaDeliveryTimeout; bound > 0)
    o.send_timeout = std::chrono::seconds(bound);
  auto producer = platform::kafka::Producer::Create(o);
  if (producer) return producer;
  if (producer.error().Is(platform::kafka::ErrInvalidConfig())) {
    return base::Fail(
        base::Sprintf("kafka producer config invalidate. err: %s", producer.error().Text()));
  }
  return base::Fail(base::Sprintf("kafak producer create fail. err: %s", producer.error().Text()));
}

void upgradeMonthTables() {
  const std::string month = dao::MonthOf(base::Now());
  for (const std::string& yymm : {month, dao::NextMonth(month)}) {
    if (base::Status st = dao::UpgradeMonthTables(configs::mySQLLog(), yymm); !st) {
      common::logs::Error("month tables ", yymm,
                          " not upgraded (confirm_token): ", st.error().Text());
    }
  }
}

void connPropSrv() {
  configs::EntityPropServer ps = configs::GetPropServer();
  ziruvar::prop::Config config;
  config.Addr = base::Sprintf("%s:%d", ps.Addr, ps.Port);
  config.RequestTimeout = static_cast<int>(ps.TimeOut);
  // Start-up must survive a failure here, so exceptions are caught as well as error results; one
  // that escaped would leave Main and end the process.
  try {
    if (base::Status st = ziruvar::prop::InitClient(config); !st) {
      common::logs::Errorf("prop InitClient err:%s", st.error().Text());
      return;
    }
    base::StdoutLine("[connPropSrv]连接道具服务成功!");
  } catch (const std::exception& e) {
    common::logs::Errorf("prop InitClient panic:%v", std::string(e.what()));
  } catch (...) {
    common::logs::Errorf("prop InitClient panic:%v", std::string("unknown failure"));
  }
}

void Cors(platform::http::Context& ctx) {
  ctx.SetHeader("Access-Control-Allow-Origin", "*");
  ctx.SetHeader("Access-Control-Allow-Headers",
                "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid");
  ctx.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE");
  ctx.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
                "Content-Type");
  ctx.SetHeader("Access-Control-Allow-Credentials", "true");
  // The headers are set before this, so the 204 answer to a browser's preflight request carries
  // them too.
  if (ctx.Method() == "OPTIONS") ctx.AbortWithStatus(204);
}

platform::http::Handler CorsFor(const std::vector<Route>& routes) {
  auto internal = std::make_shared<std::set<std::string, std::less<>>>();
  for (const Route& r : routes) {
    if (r.internal) internal->emplace(r.path);
  }
  return [internal](platform::http::Context& ctx) {
    if (!internal->contains(ctx.Route())) return Cors(ctx);
    // No page of another origin may read an internal answer, nor be told it may try.
    if (ctx.Method() == "OPTIONS") {
      ctx.JSON(403, handler::kCallerNotAllowedBody);
      ctx.Abort();
    }
  };
}

// A server that could not listen (its port held for a moment by another process, say) is made
// again after a pause rather than leaving the service, which still serves RPC, without its HTTP
// routes; the stop ends the attempts.
void runHTTPServer(const std::vector<Route>& routes) {
  for (;;) {
    platform::http::ServerOptions options = HTTPBounds(configs::GetDeploy(), DescriptorLimit());
    options.on_failure = [](std::string_view text) { common::logs::Error(std::string(text)); };
    options.on_accept_error = [](std::string_view text) {
      common::logs::Waring(std::string(text));
    };
    auto server = std::make_shared<platform::http::Server>(options);
    server->Use(platform::http::RequestLogger({}, handler::SecretKey));
    server->Use(CorsFor(routes));
    RegisterRoutes(*server, routes);
    {
      std::lock_guard lock(HTTP().mu);
      if (HTTP().stopping) return;
      HTTP().server = server;
    }
    std::string address = base::Sprintf(":%d", configs::GetListenPort());
    base::Status st = server->Run(address);
    if (st) return;
    common::logs::Errorf("http server err: %s", st.error().Text());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

void BeginHTTPStop(std::chrono::milliseconds bound) {
  std::shared_ptr<platform::http::Server> server;
  std::shared_ptr<base::Event> stopped;
  {
    std::lock_guard lock(HTTP().mu);
    if (HTTP().stopping) return;
    HTTP().stopping = true;
    HTTP().deadline = std::chrono::steady_clock::now() + bound;
    server = HTTP().server;
    stopped = HTTP().stopped;
  }
  if (!server) {
    stopped->Set();
    return;
  }
  auto stop = [server, stopped] {
    server->Stop();
    stopped->Set();
  };
  try {
    base::Go(stop);
  } catch (const std::system_error&) {
    stop();  // no thread left: the stop waits here instead
  }
}

bool AwaitHTTPStop() {
  std::shared_ptr<base::Event> stopped;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(HTTP().mu);
    stopped = HTTP().stopped;
    deadline = HTTP().deadline;
  }
  auto left = deadline - std::chrono::steady_clock::now();
  return stopped->WaitFor(std::max<std::chrono::steady_clock::duration>(left, {}));
}

bool StopHTTPServer(std::chrono::milliseconds bound) {
  BeginHTTPStop(bound);
  return AwaitHTTPStop();
}

rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

void onServiceStop(const base::Status& err) { base::StdoutLine("service stop: " + ErrorText(err)); }

void Main(const std::vector<Route>& routes) {
  // Before any thread exists: the stop signals go to the signal task only, and the schemas and
  // the framework's plug-ins are in place before anything encodes a message.
  base::BlockServiceSignals();
  descriptorLimit.store(RaiseDescriptorLimit());
  // The MongoDB driver keeps statistics counters in a file /dev/shm/mongoc-<pid> that only its
  // cleanup removes; the process ends through base::Exit, so every run would leave one behind
  // (and a later process given the same pid logs a warning). Nothing reads them. The driver's
  // library starts itself while it is loaded, before main, and makes the file then unless the
  // environment turned it off: the file's name is removed here (the counters stay in the
  // mapping), and the setting keeps a driver started only later from making one.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  (void)shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  pelmar::codec::proto::Init();
  ziruvar::protocol::InitRpcdata();
  paysdk::protocol::Init();
  pelmar::protocol::tcp::Init();
  pelmar::transport::socket::Init();

  configs::InitConfig();                               // 1
  {
    const configs::EntityDeploy d = configs::GetDeploy();
    common::logs::Info(base::Sprintf(
        "descriptor limit: %d; connections at once: http %d, rpc %d (0: unbounded)",
        int64_t(DescriptorLimit()), HTTPBounds(d, DescriptorLimit()).max_connections,
        RPCBounds(d, DescriptorLimit()).MaxConns));
  }
  // Frames are bounded by the setting, now that it is known; nothing has used the protocol yet.
  if (int64_t frame = configs::GetDeploy().RPCMaxFrameBytes; frame > 0) {
    pelmar::protocol::tcp::Init(static_cast<uint32_t>(std::min<int64_t>(frame, UINT32_MAX)));
  }
  if (base::Status st = configs::InitConect(); !st) {  // 2
    common::logs::Error(st.error().Text());
    base::Exit(1);
  }
  upgradeMonthTables();
  base::Go([] { options::StalePaidSweep(); });
  vantuclient::Connect(configs::GetVantuOption());  // 3
  // A catalogue that does not decode keeps what was decoded before the error.
  (void)configs::InitPmPayment();                   // 4
  // A database error is logged by the load; the service starts with the rows read.
  (void)dao::InitVersion();                         // 5
  (void)dao::InitApp();
  base::Go([] { options::RedisSub(); });     // 6
  if (base::Status st = initGoods(); !st) {  // 7
    common::logs::Error("商品配置初始化失败");
    base::Exit(1);
  }
  if (configs::GetEanbleSyncRecharge()) {  // 8
    auto producer = initKafkaProducer();
    if (producer) {
      configs::SetKafkaProducer(std::move(*producer));
    } else {
      configs::SetKafkaProducer(nullptr);
      common::logs::Error("[kafka] load error" + producer.error().Text());
    }
  }
  // Before anything is served: who may call, and which secrets are missing.
  configs::LogDeploySettings();
  connPropSrv();                                  // 9
  base::Go([routes] { runHTTPServer(routes); });  // 10

  // Peers outside the allowed networks never get a byte of the RPC port read.
  pelmar::RegisterAcceptCheck([](const std::string& remote) {
    if (configs::IsAllowedCaller(remote)) return true;
    common::logs::Waringf("[rpc] connection not allowed, closed: %s", remote);
    return false;
  });
  // Every stop signal stops HTTP from accepting at once and lets its requests finish alongside
  // the RPC server's, within one bound; the shared RPC client, which orders use, closes after.
  const std::chrono::milliseconds bound = Seconds(configs::GetDeploy().ShutdownTimeout, 10);
  ziruvar::ServeOptions serve;
  serve.Server = RPCBounds(configs::GetDeploy(), DescriptorLimit());
  serve.OnSignal = [bound](int sig) {
    common::logs::Info(base::Sprintf("stop: signal %d; letting the work in flight finish", sig));
    BeginHTTPStop(bound);
  };
  serve.BeforeClientClose = [] {
    if (!AwaitHTTPStop()) common::logs::Error("http requests still running at stop");
  };
  base::Status st = base::Fail("configuration has no server section");  // 11
  if (std::optional<ziruvar::Config> server = configs::GetServer()) {
    ServerConfig() = *server;
    // The confirmation's stores and clients: the process-wide connections made above.
    const options::ConfirmDeps& deps = options::ProcessDeps();
    st = ziruvar::QuickServe(
        &ServerConfig(),
        pelmar::NewReceiver(handler::PmPay{.deps = &deps},
                            pelmar::Method("Callback", &handler::PmPay::Callback)),
        onServiceStop, std::move(serve));
  }
  if (!st) {  // 12
    common::logs::Error(st.error().Text());
    base::Fatal(st.error().Text());
  }
  // After SIGHUP, or when serving ended without a signal, HTTP is drained here.
  if (!StopHTTPServer(bound)) common::logs::Error("http requests still running at stop");
  LogCutWork();
  base::Exit(0);
}

}  // namespace service
