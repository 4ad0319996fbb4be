// The configuration loaded from the configuration-service stand-in and changed under load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/panic.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "base/task.h"
#include "base/yaml.h"
#include "common/configclient/configclient.h"
#include "common/logs/logs.h"
#include "configs/config.h"
#include "standins/apollo.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace configs {
namespace {

using std::chrono::milliseconds;

// The environment the tests set and put back: the client's settings and the temporary folder.
constexpr const char* kVars[] = {"apollo_appid", "apollo_cluster", "apollo_namespaces",
                                 "apollo_ip",    "apollo_tagname", "apollo_onenamespacemode",
                                 "TMPDIR"};
// Used both for the client's apollo_namespaces setting and for publishing. The two must agree or
// the client would never see the published text.
constexpr const char* kNamespace = "pay.yaml";

// The sample is found relative to this source file, so the source tree must be present when the
// test runs. SetUp has already changed the working directory by then, so __FILE__ has to be an
// absolute path.
std::string Sample() {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../dev/local/pay.yaml";
  return testsupport::ReadFile(path.string());
}

// The text with one occurrence of from replaced by to (which must be there).
std::string With(std::string text, const std::string& from, const std::string& to) {
  // Just the first occurrence is replaced. A missing text fails the test but returns the input
  // unchanged, so the caller carries on.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Decodes the text apart from InitConfig, which gives the tests the record they expect to find
// live.
ConfAPI Decoded(const std::string& yaml) {
  ConfAPI c;
  EXPECT_TRUE(base::DecodeYaml(yaml, c).has_value());
  return c;
}

common::configclient::ClientOptions Fast() {
  return {.poll_interval = milliseconds(10),
          .fetch_timeout = milliseconds(2000),
          .poll_timeout = milliseconds(10000)};
}

// The stand-in serving the namespace, the client's settings in the environment as the
// deployment sets them, a test logger and the standard-output lines collected.
class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(apollo_.Start().has_value());
    saved_cwd_ = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (const char* v : kVars) {
      // A variable that was not set gets no entry, which lets TearDown leave it unset instead of
      // setting it to an empty text.
      if (const char* old = std::getenv(v)) saved_env_[v] = old;
    }
    setenv("apollo_appid", "pay", 1);
    setenv("apollo_cluster", "default", 1);
    setenv("apollo_namespaces", kNamespace, 1);
    setenv("apollo_ip", apollo_.Address().c_str(), 1);
    setenv("apollo_tagname", "yaml", 1);
    setenv("apollo_onenamespacemode", "1", 1);
    common::logs::SetDefault(&logger_);
    // Lines may come from the client's own tasks, so the list is guarded by the mutex, and each
    // new line wakes a waiting WaitLines.
    base::SetStdoutSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // The client's tasks would otherwise go on polling while the process ends.
    // Stop always succeeds.
    if (auto client = common::configclient::defaultClient()) (void)client->Stop();
    apollo_.Stop();
    base::SetStdoutSink({});
    common::logs::SetDefault(nullptr);
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }

  // For the child of a death test, which ends the process without running destructors: its own
  // directory goes when the process ends through the exit hooks.
  void RemoveDirAtExit() {
    // The path is captured by value, so the hook does not depend on the fixture. The error_code
    // overload keeps a failed removal from throwing while the process exits.
    base::AddExitHook([path = dir_.path()] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
  }

  void Publish(const std::string& yaml) {
    apollo_.PublishContent("pay", "default", kNamespace, yaml);
  }
  // Waits until n lines starting with prefix have been written.
  bool WaitLines(const std::string& prefix, size_t n) {
    // Counts all lines since SetUp, not just those after the call, so n is a running total: the
    // start-up load is the first "load new config" and the first change makes 2. Returns false
    // after 10 seconds.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      size_t seen = 0;
      for (const std::string& line : lines_) seen += line.rfind(prefix, 0) == 0 ? 1 : 0;
      return seen >= n;
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

  standins::Apollo apollo_{standins::ApolloOptions{.hold_time = milliseconds(2000)}};
  testsupport::TempDir dir_;
  common::logs::Logger logger_;

 private:
  std::string saved_cwd_;
  std::map<std::string, std::string> saved_env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(InitConfigTest, LoadsAtStartUpAndAppliesChangesInPlace) {
  const std::string sample = Sample();
  Publish(sample);
  InitConfig(Fast());
  EXPECT_EQ(GetConf(), Decoded(sample));
  EXPECT_EQ(logger_.settings().file, "pay");
  EXPECT_EQ(logger_.settings().level, 3);

  // The reference is taken before the change and read again after it, which shows that it follows
  // the live record and is not a copy from start-up.
  vantuclient::OptionRef vantu = GetVantuOption();
  vantu.ApplyDefaults();
  std::string log_dir = dir_.File("log");
  std::string changed = With(sample, "listen_port: 8080", "listen_port: 8081");
  changed = With(changed, "  id: 1\n", "  id: 3\n");
  changed = With(changed, "authkey: \"local-vantu-authkey\"", "authkey: \"rotated-vantu-key\"");
  // With the key gone the field decodes to 0. The ApplyDefaults call above belongs to the creation
  // of a client, so a reload must leave this 0 alone.
  changed = With(changed, "retry_count: 10\n", "");
  changed = With(changed, "dir: \"./log\"", "dir: \"" + log_dir + "\"");
  changed = With(changed, "savefile: false", "savefile: true");
  Publish(changed);
  ASSERT_TRUE(WaitLines("load new config", 2));

  EXPECT_EQ(GetConf(), Decoded(changed));
  EXPECT_EQ(GetListenPort(), 8081);
  EXPECT_EQ(GetBrand().ID, 3);
  vantuclient::Option live = vantu.Snapshot();
  EXPECT_EQ(live.AuthKey, "rotated-vantu-key");
  EXPECT_EQ(live.RetryCount, 0) << "the creation defaults are not applied again";

  // The logger follows the changed section at once: the next line goes to the day's file.
  EXPECT_TRUE(logger_.settings().savefile);
  common::logs::Info("after the change");
  // The line has to be flushed before the folder is listed, or the file might not exist yet or
  // still lack the text.
  ASSERT_TRUE(logger_.Flush());
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
    files.push_back(e.path().filename().string());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rfind("pay-", 0), 0u) << files[0];
  EXPECT_NE(testsupport::ReadFile(log_dir + "/" + files[0]).find("after the change"),
            std::string::npos);

  // Covers every line collected so far, from the start-up load as well as from the change, and
  // looks for both the old and the new key.
  for (const std::string& line : Lines()) {
    for (const char* secret : {"local-vantu-authkey", "rotated-vantu-key", "local-pay-service-key",
                               "local-mongo-password"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(InitConfigTest, ChangesThatDoNotDecodeOrAreRefusedKeepTheRecord) {
  const std::string sample = Sample();
  Publish(sample);
  InitConfig(Fast());

  // A quoted port is text and fails at decoding. The port 0 published next decodes but is refused
  // afterwards, which is why the two waits look for different messages.
  Publish(With(sample, "listen_port: 8080", "listen_port: \"8081\""));
  ASSERT_TRUE(WaitLines("failed to reload config: ", 1));
  EXPECT_EQ(GetConf(), Decoded(sample));

  Publish(With(sample, "listen_port: 8080", "listen_port: 0"));
  ASSERT_TRUE(WaitLines("failed to reconnection thirdparty service: load fail new config", 1));
  EXPECT_EQ(GetConf(), Decoded(sample));
  EXPECT_EQ(logger_.settings().file, "pay");

  std::string next = With(sample, "listen_port: 8080", "listen_port: 8082");
  Publish(next);
  // The total is 2, for the start-up load and this change. The lines about the two rejected texts
  // begin with "failed" and do not match the prefix.
  ASSERT_TRUE(WaitLines("load new config", 2));
  EXPECT_EQ(GetConf(), Decoded(next));
}

TEST_F(InitConfigTest, ReadersNeverSeeAHalfReplacedRecordUnderLoad) {
  // Generation n differs from the sample in settings of several sections at once.
  const int kChanges = 25;
  const std::string sample = Sample();
  // Each generation can be found from one field: port 9003 or app id "app-3" means generation 3. A
  // reader looks up the whole expected record by that field, so port 9003 together with brand id 4
  // would count as mixed.
  std::map<int64_t, ConfAPI> by_port;
  std::map<std::string, vantuclient::Option> by_appid;
  std::vector<std::string> texts;
  for (int n = 0; n <= kChanges; ++n) {
    std::string t = With(sample, "listen_port: 8080", base::Sprintf("listen_port: %d", 9000 + n));
    t = With(t, "  id: 1\n", base::Sprintf("  id: %d\n", n));
    t = With(t, "friend_domain: \"http://127.0.0.1:8091",
             base::Sprintf("friend_domain: \"http://f%d", n));
    t = With(t, "appid: \"pay-local\"", base::Sprintf("appid: \"app-%d\"", n));
    t = With(t, "authkey: \"local-vantu-authkey\"", base::Sprintf("authkey: \"key-%d\"", n));
    t = With(t, "db: \"pay_log\"", base::Sprintf("db: \"pay_log_%d\"", n));
    ConfAPI c = Decoded(t);
    by_port[c.ListenPort] = c;
    by_appid[c.Vantu.AppID] = c.Vantu;
    texts.push_back(t);
  }
  Publish(texts[0]);
  InitConfig(Fast());
  vantuclient::OptionRef vantu = GetVantuOption();

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  base::WaitGroup readers;
  for (int i = 0; i < 16; ++i) {
    // Add comes before the task starts, so Wait cannot return while a task is still about to
    // begin.
    readers.Add(1);
    base::Go([&, i] {
      while (!done.load()) {
        // Four of the 16 readers (0, 4, 8 and 12) take snapshots of one section through the
        // reference, and the other twelve copy the whole record.
        if (i % 4 == 0) {
          vantuclient::Option o = vantu.Snapshot();
          auto it = by_appid.find(o.AppID);
          if (it == by_appid.end() || it->second != o) mixed++;
        } else {
          ConfAPI c = GetConf();
          auto it = by_port.find(c.ListenPort);
          if (it == by_port.end() || it->second != c) mixed++;
        }
      }
      readers.Done();
    });
  }
  for (int n = 1; n <= kChanges; ++n) {
    Publish(texts[n]);
    // Waiting for each generation makes sure that it is applied and not skipped in favour of a
    // later one. The extra 1 is the start-up load.
    ASSERT_TRUE(WaitLines("load new config", n + 1)) << n;
  }
  done = true;
  readers.Wait();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(GetConf(), by_port[9000 + kChanges]);
}

TEST_F(InitConfigTest, StopsTheProcessWhenTheFirstLoadFails) {
  // In this style the child executes the test binary anew, which suits a process that already runs
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each child runs the test again from the start, its own fixture and folder included; they
  // are made here, so it shows whether the children left theirs behind.
  std::string tmp = dir_.File("tmp");
  ASSERT_TRUE(std::filesystem::create_directory(tmp));
  setenv("TMPDIR", tmp.c_str(), 1);
  // Nothing listens on a free port, so the first fetch fails.
  std::string unreachable = base::Sprintf("127.0.0.1:%d", testsupport::FreePort());
  EXPECT_EXIT(
      {
        RemoveDirAtExit();
        setenv("apollo_ip", unreachable.c_str(), 1);
        InitConfig(Fast());
      },
      ::testing::ExitedWithCode(1), "failed to init apollo: ");
  Publish(With(Sample(), "listen_port: 8080", "listen_port: 0"));
  EXPECT_EXIT(
      {
        RemoveDirAtExit();
        InitConfig(Fast());
      },
      ::testing::ExitedWithCode(1), "load fail new config");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace configs
