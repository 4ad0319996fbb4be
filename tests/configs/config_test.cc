#include "configs/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "base/stdout.h"
#include "base/task.h"
#include "common/logs/logs.h"

namespace configs {
namespace {

// A record whose every setting carries the generation n, so a reader can tell a mixed one.
ConfAPI Generation(int64_t n) {
  ConfAPI c;
  c.ListenPort = 8000 + n;
  c.FriendDomain = base::Sprintf("http://friend-%d", n);
  c.Logs = {.Dir = "/tmp", .File = base::Sprintf("pay%d", n), .Level = n % 4, .SaveFile = false};
  c.Redis = {.Addr = base::Sprintf("10.0.0.%d:6379", n),
             .Pwd = "redis-secret",
             .DB = n,
             .PoolSize = n,
             .PoolTimeout = n};
  c.Brand.ID = n;
  c.Brand.Tag = base::Sprintf("tag%d", n);
  c.EnableSyncRecharge = n % 2 == 1;
  c.MongoUser.PoolLimit = n;
  c.PropServer.Port = n;
  c.Vantu.AppID = base::Sprintf("app%d", n);
  c.Vantu.AuthKey = base::Sprintf("vantu-secret-%d", n);
  c.Vantu.RetryCount = n;
  c.Server.emplace();
  c.Server->Name = base::Sprintf("pay%d", n);
  c.Server->Key = "server-secret";
  c.Deploy.CallbackCallers = {{"payservice", "caller-secret"}, {"keyless", ""}};
  return c;
}

// Installs a test logger as the process-wide one and collects the standard-output lines.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logs::SetDefault(&logger_);
    base::SetStdoutSink([this](std::string_view line) {
      // Lines may be written by other threads, so the sink and TakeLines share this lock.
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    base::SetStdoutSink({});
    common::logs::SetDefault(nullptr);
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> l(mu_);
    // Returns the lines and empties the list in one step, so a later check sees only what came
    // after.
    return std::exchange(lines_, {});
  }

  // Must stay above logger_: members are initialised in order, and the logger is built with this
  // descriptor.
  int null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  common::logs::Logger logger_{{.stdout_fd = null_fd_}};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConfigTest, ReloadReplacesTheRecordAndReconfiguresTheLogger) {
  ConfAPI c = Generation(3);
  ASSERT_TRUE(reload(c).has_value());
  // The record line appears on both sides of the notice, in the masked form of RecordLine.
  EXPECT_EQ(TakeLines(),
            (std::vector<std::string>{RecordLine(c), "load new config", RecordLine(c)}));

  EXPECT_EQ(GetConf(), c);
  EXPECT_EQ(GetListenPort(), 8003);
  EXPECT_EQ(GetFriendDomain(), "http://friend-3");
  EXPECT_EQ(GetBrand(), c.Brand);
  EXPECT_TRUE(GetEanbleSyncRecharge());
  EXPECT_EQ(GetMongoUser(), c.MongoUser);
  EXPECT_EQ(GetPropServer(), c.PropServer);
  EXPECT_EQ(GetServer(), c.Server);
  platform::redis::Options r = GetRedisOptions();
  EXPECT_EQ(r.addr, "10.0.0.3:6379");
  EXPECT_EQ(r.password, "redis-secret");
  EXPECT_EQ(r.db, 3);
  EXPECT_EQ(r.pool_size, 3);
  EXPECT_EQ(r.pool_timeout, std::chrono::seconds(3));
  EXPECT_EQ(r.dial_timeout, std::chrono::milliseconds(0)) << "left to the client's default";
  EXPECT_EQ(GetByRedisOptions().addr, "");
  EXPECT_EQ(GetGameRedisOptions().db, 0);

  common::logs::Settings s = logger_.settings();
  EXPECT_EQ(s.dir, "/tmp");
  EXPECT_EQ(s.file, "pay3");
  EXPECT_EQ(s.level, 3);
  EXPECT_FALSE(s.savefile);
  EXPECT_EQ(s.prefix, "");
}

TEST_F(ConfigTest, RefusedAndUndecodableChangesKeepTheRecord) {
  ASSERT_TRUE(reload(Generation(1)).has_value());
  TakeLines();

  ConfAPI no_port = Generation(2);
  // Port 0 is what gets this record refused; the rest of it is valid.
  no_port.ListenPort = 0;
  auto st = reload(no_port);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "load fail new config");
  EXPECT_TRUE(TakeLines().empty());

  // Returns nothing to test, so the refusal shows up only as an output line, with the text of
  // reload's error at its end.
  reloadOnChange(no_port, {}, {});
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "failed to reconnection thirdparty service: load fail new config"});
  // The record passed along is valid, yet the decode error in the third argument takes precedence
  // and the record is ignored.
  reloadOnChange(Generation(2), {},
                 base::Fail("'listen_port' expected type 'int64', got unconvertible "
                            "type 'string'"));
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"failed to reload config: 'listen_port' expected type "
                                     "'int64', got unconvertible type 'string'"});
  EXPECT_EQ(GetConf(), Generation(1));
  EXPECT_EQ(logger_.settings().file, "pay1");

  reloadOnChange(Generation(2), {}, {});
  EXPECT_EQ(GetConf(), Generation(2));
}

TEST_F(ConfigTest, NoSecretReachesStandardOutput) {
  ASSERT_TRUE(reload(Generation(1)).has_value());
  reloadOnChange(Generation(2), {}, {});
  std::vector<std::string> lines = TakeLines();
  // Three lines for each of the two applied changes. Without this check, the search below would
  // pass on empty output.
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST_F(ConfigTest, OnlyAListedCallerWithItsKeyIsACallbackCaller) {
  ASSERT_TRUE(reload(Generation(1)).has_value());
  struct Case {
    std::string app, key;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"payservice", "caller-secret", true},
           {"payservice", "caller-secreT", false},
           {"payservice", "caller-secret ", false},
           {"payservice", "", false},
           {"keyless", "", false},  // a caller listed without a key proves nothing
           {"other", "caller-secret", false},
           {"", "", false},
       }) {
    SCOPED_TRACE(c.app + "/" + c.key);
    EXPECT_EQ(IsCallbackCaller(c.app, c.key), c.allowed);
  }
  ConfAPI none = Generation(1);
  none.Deploy.CallbackCallers.clear();
  ASSERT_TRUE(reload(none).has_value());
  EXPECT_FALSE(IsCallbackCaller("payservice", "caller-secret"));
}

TEST_F(ConfigTest, VantuSectionIsLiveAndKeepsItsAddress) {
  ConfAPI first = Generation(1);
  first.Vantu.RetryCount = 0;
  first.Vantu.RetryInterval = 0;
  ASSERT_TRUE(reload(first).has_value());

  vantuclient::OptionRef ref = GetVantuOption();
  // Works on the live section through the reference and returns a copy of the result.
  vantuclient::Option created = ref.ApplyDefaults();  // what the client does at creation
  EXPECT_EQ(created.RetryCount, 10);
  EXPECT_EQ(created.RetryInterval, 500);
  EXPECT_EQ(created.MaxConcurrentRequests, 51200);
  EXPECT_EQ(GetConf().Vantu, created) << "the defaults are written into the section itself";

  // A change that omits retry_count: the next call reads 0, and the new signing key.
  ConfAPI next = Generation(2);
  next.Vantu.RetryCount = 0;
  reloadOnChange(next, {}, {});
  vantuclient::Option live = ref.Snapshot();
  EXPECT_EQ(live.AppID, "app2");
  EXPECT_EQ(live.AuthKey, "vantu-secret-2");
  // The defaults are not applied again on a change, so the 0 stays visible to the client.
  EXPECT_EQ(live.RetryCount, 0);
  // Both the section and its lock keep their address across a change, so a client may hold the
  // reference while records are replaced.
  EXPECT_EQ(ref.get(), GetVantuOption().get());
  EXPECT_EQ(&ref.lock(), &GetVantuOption().lock());
}

TEST_F(ConfigTest, ReadersNeverSeeAMixedRecordWhileChangesApply) {
  ASSERT_TRUE(reload(Generation(1)).has_value());
  vantuclient::OptionRef ref = GetVantuOption();
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int64_t> reads{0};
  base::WaitGroup readers;
  for (int i = 0; i < 16; ++i) {
    // Counted before the task starts, so Wait cannot return while a reader is still to begin.
    readers.Add(1);
    // i is copied because the loop moves on, while the rest is captured by reference and outlives
    // the readers thanks to Wait.
    base::Go([&, i] {
      while (!done.load()) {
        if (i % 2 == 0) {
          ConfAPI c = GetConf();
          if (c != Generation(c.ListenPort - 8000)) mixed++;
        } else {
          vantuclient::Option o = ref.Snapshot();
          // Rebuilds the section from its retry count, which still equals n because nothing in
          // this test applies defaults.
          if (o != Generation(o.RetryCount).Vantu) mixed++;
        }
        reads++;
      }
      readers.Done();
    });
  }
  for (int64_t n = 2; n <= 2000; ++n) reloadOnChange(Generation(n), {}, {});
  done = true;
  readers.Wait();
  EXPECT_EQ(mixed.load(), 0);
  // Guards against a run in which no reader got a turn and zero mixed records would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(GetConf(), Generation(2000));
}

}  // namespace
}  // namespace configs
