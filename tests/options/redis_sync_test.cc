// The subscription that keeps the app and version caches current, against a MariaDB database
// made from the schema and a Redis server of the test's own (published messages reach every
// subscriber of a server, so the shared test server would mix the tests' notices), and the
// recharge publisher on the second Redis.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/stdout.h"
#include "common/logs/logs.h"
#include "configs/config.h"
#include "configs/conn.h"
#include "dao/apps.h"
#include "dao/main_db.h"
#include "options/fish_pub.h"
#include "options/redis_sub.h"
#include "support/gate.h"
#include "support/redis.h"
#include "support/temp_dir.h"

namespace options {
namespace {

using std::chrono::milliseconds;

using testsupport::CachedApp;
using testsupport::CachedVersion;

class RedisSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logs::SetDefault(&logger_);
    base::SetStdoutSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      stdout_.emplace_back(line);
    });
    configs::ConfAPI conf;
    conf.ListenPort = 8080;
    conf.Logs.Dir = dir_.path();
    conf.Logs.File = "pay";
    conf.Logs.Level = common::logs::kDebug;
    conf.Redis.Addr = server_.addr().Text();
    conf.ByRedis.Addr = shared_.addr().Text();
    conf.ByRedis.DB = shared_.db();
    ASSERT_TRUE(configs::reload(conf));
    ASSERT_TRUE(configs::initRedis(configs::GetRedisOptions()));
    ASSERT_TRUE(configs::initbyRedis(configs::GetByRedisOptions()));
    configs::testing::SetReconnectPause([this](milliseconds) {
      pauses_.Enter();
      std::this_thread::sleep_for(milliseconds(10));
    });
  }
  void TearDown() override {
    if (sub_) sub_->Stop();
    configs::testing::SetReconnectPause(nullptr);
    base::SetStdoutSink({});
    common::logs::SetDefault(nullptr);
  }

  void StartSubscriber() {
    ConfigSubscriber::Options o;
    o.retry_pause = milliseconds(10);
    o.on_subscribed = [this] { subscribed_.Enter(); };
    o.on_notice = [this] { notices_.Enter(); };
    sub_ = ConfigSubscriber::Start(std::move(o));
  }
  void Publish(const std::string& payload) {
    testsupport::RedisCommand(server_.addr(), {"PUBLISH", kRuntimeConfigChannel, payload});
  }
  std::string Log() {
    EXPECT_TRUE(logger_.Flush());
    return testsupport::ReadFile(log_path_);
  }
  std::vector<std::string> Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }

  testsupport::MainDatabase db_;
  testsupport::RedisServer server_;  // the main Redis
  testsupport::TestRedis shared_;    // the second Redis
  testsupport::TempDir dir_;
  std::string log_path_ = dir_.File("lines.log");
  int log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  common::logs::Logger logger_{{.stdout_fd = log_fd_}};
  std::mutex mu_;
  std::vector<std::string> stdout_;
  // Reached by the receiver task after each subscription and notice, and by each reconnect pause.
  testsupport::Gate subscribed_, notices_, pauses_;
  std::shared_ptr<ConfigSubscriber> sub_;
};

TEST_F(RedisSyncTest, NoticesReloadTheRecordTheyName) {
  db_.AddApp(1, 264, 818, 3, "k0");
  db_.AddVersion(264, 818, "1.0.1", 0, 2);
  db_.AddVersion(264, 818, "1.0.1", 1, 2);
  EXPECT_TRUE(dao::InitApp());
  EXPECT_TRUE(dao::InitVersion());

  struct Case {
    std::string payload;
    bool reloads;  // the app's new key reaches the cache
  } cases[] = {
      {R"({"type":1,"app_id":264,"channel_id":818})", true},
      {R"({"type":"1","app_id":"264","channel_id":"818"})", true},
      {R"({"type":3,"app_id":264,"channel_id":818})", false},
      {R"({"app_id":264,"channel_id":818})", false},
      {"not json", false},
  };
  std::string want = "k0";
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string key = "k" + std::to_string(i + 1);
    db_.Exec("UPDATE apps SET app_key = '" + key + "'");
    ApplyNotice(kRuntimeConfigChannel, cases[i].payload);
    if (cases[i].reloads) want = key;
    ASSERT_TRUE(CachedApp("264_818")) << cases[i].payload;
    EXPECT_EQ(CachedApp("264_818")->AppKey, want) << cases[i].payload;
  }
  std::string log = Log();
  // The line feed that ends the message is written escaped: one call, one line.
  EXPECT_NE(log.find("redis接收到数据:runtime_config_sh: message: not json\\n\n"),
            std::string::npos);
  EXPECT_NE(log.find("[ERR]"), std::string::npos) << "the payload that is not JSON";

  // A version notice reloads the first row: the one not in review.
  ASSERT_EQ(CachedVersion("264_818_1.0.1")->IsReview, 1);
  ApplyNotice(kRuntimeConfigChannel,
              R"({"type":2,"app_id":264,"channel_id":818,"version":"1.0.1"})");
  EXPECT_EQ(CachedVersion("264_818_1.0.1")->IsReview, 0);
}

TEST_F(RedisSyncTest, PublishedNoticesReachTheCachesAcrossARedisRestart) {
  db_.AddApp(1, 264, 818, 3, "before");
  StartSubscriber();
  ASSERT_TRUE(subscribed_.WaitEntered(1));
  Publish(R"({"type":1,"app_id":264,"channel_id":818})");
  ASSERT_TRUE(notices_.WaitEntered(1));
  EXPECT_EQ(CachedApp("264_818")->AppKey, "before");

  // The server goes away: the receive error is written, and the client is rebuilt (pausing
  // between attempts) until the server is back, when the subscription is made again.
  server_.Stop();
  ASSERT_TRUE(pauses_.WaitEntered(2));
  server_.Start();
  ASSERT_TRUE(subscribed_.WaitEntered(2));
  EXPECT_FALSE(Stdout().empty()) << "the receive error on standard output";

  db_.Exec("UPDATE apps SET app_key = 'after'");
  Publish(R"({"type":1,"app_id":264,"channel_id":818})");
  ASSERT_TRUE(notices_.WaitEntered(2));
  EXPECT_EQ(CachedApp("264_818")->AppKey, "after");
}

TEST_F(RedisSyncTest, ReadersNeverSeeAHalfAppliedUpdate) {
  db_.AddApp(0, 264, 818, 0, "key0");
  db_.AddVersion(264, 818, "1.0.1", 0, 2);
  EXPECT_TRUE(dao::InitApp());
  EXPECT_TRUE(dao::InitVersion());
  StartSubscriber();
  ASSERT_TRUE(subscribed_.WaitEntered(1));

  // Readers copy the records as the order path does; every copy must be one whole state.
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::shared_lock read(dao::Caches().mu);
        auto app = dao::Caches().appMap.find("264_818");
        auto version = dao::Caches().versionMap.find("264_818_1.0.1");
        if (app == dao::Caches().appMap.end() || version == dao::Caches().versionMap.end()) {
          ++bad;
          continue;
        }
        dao::Apps copy = app->second;
        if (copy.PlatformId != copy.ProductId ||
            copy.AppKey != "key" + std::to_string(copy.ProductId)) {
          ++bad;
        }
      }
    });
  }
  // The subscription rewrites the record while start-up style reloads replace whole maps.
  for (int i = 1; i <= 30; ++i) {
    db_.Exec("UPDATE apps SET product_id = " + std::to_string(i) +
             ", platform_id = " + std::to_string(i) + ", app_key = 'key" + std::to_string(i) + "'");
    Publish(R"({"type":1,"app_id":264,"channel_id":818})");
    if (i % 5 == 0) {
      EXPECT_TRUE(dao::InitApp());
      EXPECT_TRUE(dao::InitVersion());
    }
    ASSERT_TRUE(notices_.WaitEntered(i));
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(CachedApp("264_818"), (dao::Apps{30, 264, 818, 30, "key30"}));
}

TEST_F(RedisSyncTest, FishRedisPubPublishesOnTheSecondRedis) {
  const std::string channel = testsupport::UniqueName("recharge");
  platform::redis::Options o;
  o.addr = shared_.addr().Text();
  platform::redis::Client client(o);
  auto sub = client.Subscribe({channel});
  ASSERT_TRUE(sub) << sub.error().Text();
  ASSERT_TRUE(FishRedisPub(channel, R"({"uid":7})"));
  base::Result<platform::redis::Message> m = (*sub)->ReceiveFor(std::chrono::seconds(10));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->channel, channel);
  EXPECT_EQ(m->payload, R"({"uid":7})");
  (*sub)->Close();
}

}  // namespace
}  // namespace options
