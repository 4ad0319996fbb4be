#include "service/service.h"

#include <cstdlib>
#include <mutex>
#include <string>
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
#include "handler/pm_pay.h"
#include "handler/working_set.h"
#include "options/redis_sub.h"
#include "options/stale_paid.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/method.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/transport/socket/socket.h"
#include "vantuclient/instance.h"
#include "ziruvar/bootstrap.h"
#include "ziruvar/prop/client.h"
#include "ziruvar/protocol/rpcdata_schema.h"

namespace service {
namespace {

std::string ErrorText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

// The HTTP server of runHTTPServer, for the graceful stop.
struct HTTPState {
  std::mutex mu;
  std::shared_ptr<platform::http::Server> server;
  bool stopping = false;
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

}  // namespace

base::Status initGoods() {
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
  if (ctx.Method() == "OPTIONS") ctx.AbortWithStatus(204);
}

void runHTTPServer(const std::vector<Route>& routes) {
  platform::http::ServerOptions options;
  options.on_failure = [](std::string_view text) { common::logs::Error(std::string(text)); };
  auto server = std::make_shared<platform::http::Server>(options);
  server->Use(platform::http::RequestLogger({}, handler::SecretKey));
  server->Use(Cors);
  RegisterRoutes(*server, routes);
  {
    std::lock_guard lock(HTTP().mu);
    if (HTTP().stopping) return;
    HTTP().server = server;
  }
  std::string address = base::Sprintf(":%d", configs::GetListenPort());
  if (base::Status st = server->Run(address); !st) {
    common::logs::Errorf("http server err: %s", st.error().Text());
  }
}

bool StopHTTPServer(std::chrono::milliseconds bound) {
  std::shared_ptr<platform::http::Server> server;
  {
    std::lock_guard lock(HTTP().mu);
    HTTP().stopping = true;
    server = HTTP().server;
  }
  if (!server) return true;
  auto done = std::make_shared<base::Event>();
  base::Go([server, done] {
    server->Stop();
    done->Set();
  });
  return done->WaitFor(bound);
}

void onServiceStop(const base::Status& err) { base::StdoutLine("service stop: " + ErrorText(err)); }

void Main(const std::vector<Route>& routes) {
  // Before any thread exists: the stop signals go to the signal task only, and the schemas and
  // the framework's plug-ins are in place before anything encodes a message.
  base::BlockServiceSignals();
  // The MongoDB driver keeps statistics counters in a file /dev/shm/mongoc-<pid> that only its
  // cleanup removes; the process ends through base::Exit, so every run would leave one behind
  // (and a later process given the same pid logs a warning). Nothing reads them: they are off,
  // unless the environment says otherwise.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  pelmar::codec::proto::Init();
  ziruvar::protocol::InitRpcdata();
  paysdk::protocol::Init();
  pelmar::protocol::tcp::Init();
  pelmar::transport::socket::Init();

  configs::InitConfig();                               // 1
  if (base::Status st = configs::InitConect(); !st) {  // 2
    common::logs::Error(st.error().Text());
    base::Exit(1);
  }
  upgradeMonthTables();
  base::Go([] { options::StalePaidSweep(); });
  vantuclient::Connect(configs::GetVantuOption());  // 3
  (void)configs::InitPmPayment();                   // 4
  dao::InitVersion();                               // 5
  dao::InitApp();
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
  connPropSrv();                                  // 9
  base::Go([routes] { runHTTPServer(routes); });  // 10

  base::Status st = base::Fail("configuration has no server section");  // 11
  if (std::optional<ziruvar::Config> server = configs::GetServer()) {
    ServerConfig() = *server;
    st = ziruvar::QuickServe(
        &ServerConfig(),
        pelmar::NewReceiver(handler::PmPay{},
                            pelmar::Method("Callback", &handler::PmPay::Callback)),
        onServiceStop);
  }
  if (!st) {  // 12
    common::logs::Error(st.error().Text());
    base::Fatal(st.error().Text());
  }
  // The RPC side has stopped; HTTP requests in flight may still finish before the process ends.
  int64_t bound = configs::GetDeploy().ShutdownTimeout;
  if (!StopHTTPServer(std::chrono::seconds(bound > 0 ? bound : 10))) {
    common::logs::Error("http requests still running at stop");
  }
  base::Exit(0);
}

}  // namespace service
