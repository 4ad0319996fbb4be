#include "dao/apps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "dao/main_db.h"
#include "support/temp_dir.h"

namespace dao {
namespace {

using testsupport::CachedApp;
using testsupport::CachedVersion;

class AppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_.Init(dir_.path(), "pay", common::logs::kDebug, false);
    common::logs::SetDefault(&logger_);
  }
  // Both settings are global: the default logger would point at a destroyed member, and the
  // replaced argument zero would carry over into later tests.
  void TearDown() override {
    common::logs::SetDefault(nullptr);
    common::utils::SetArgv0ForTest(std::nullopt);
  }
  // Flushes first, so that lines still held by the logger are in the file when it is read.
  std::string Log() {
    EXPECT_TRUE(logger_.Flush());
    return testsupport::ReadFile(log_path_);
  }

  // The order of these members matters: the path needs the directory, the descriptor the path and
  // the logger the descriptor. Destruction runs in reverse, so the logger goes before the
  // directory.
  testsupport::MainDatabase db_;
  testsupport::TempDir dir_;
  std::string log_path_ = dir_.File("lines.log");
  int log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  common::logs::Logger logger_{{.stdout_fd = log_fd_}};
};

TEST_F(AppsTest, VersionsLastRowWinsAtStartFirstRowOnReload) {
  db_.AddVersion(264, 818, "1.0.1", 0, 2);
  db_.AddVersion(264, 818, "1.0.1", 1, 2);
  db_.AddVersion(264, 818, "1.0.2", 0, 1);     // status not above 1
  db_.AddVersion(264, 818, "1.0.3", 0, 2, 7);  // another game's version
  ASSERT_TRUE(InitVersion());
  Versions review;
  review.AppId = 264;
  review.ChannelId = 818;
  review.Version = "1.0.1";
  review.IsReview = 1;
  review.Status = 2;
  EXPECT_EQ(CachedVersion("264_818_1.0.1"), review);
  EXPECT_FALSE(CachedVersion("264_818_1.0.2"));
  EXPECT_FALSE(CachedVersion("264_818_1.0.3"));

  // The parameters as a notice carries them: a JSON number and texts.
  ASSERT_TRUE(SetVersionMap(base::Value(264.0), base::Value("818"), base::Value("1.0.1")));
  Versions first = review;
  first.IsReview = 0;
  EXPECT_EQ(CachedVersion("264_818_1.0.1"), first);
  EXPECT_NE(Log().find("version信息缓存更新完成"), std::string::npos);
}

TEST_F(AppsTest, AppsLastRowWinsAtStartFirstRowOnReload) {
  db_.AddApp(1, 264, 818, 3, "k1");
  db_.AddApp(2, 264, 818, 4, "k2");
  db_.AddApp(5, 504, 1, 1, "k5");
  ASSERT_TRUE(InitApp());
  EXPECT_EQ(CachedApp("264_818"), (Apps{2, 264, 818, 4, "k2"}));
  EXPECT_EQ(CachedApp("504_1"), (Apps{5, 504, 1, 1, "k5"}));

  ASSERT_TRUE(SetAppMap(base::Value(264.0), base::Value(818.0)));
  EXPECT_EQ(CachedApp("264_818"), (Apps{1, 264, 818, 3, "k1"}));
  EXPECT_NE(Log().find("app信息缓存更新完成"), std::string::npos);

  // A row deleted from the table stays cached; an unknown app is not added.
  db_.Exec("DELETE FROM apps");
  ASSERT_TRUE(SetAppMap(base::Value("264"), base::Value("818")));
  ASSERT_TRUE(SetAppMap(base::Value("999"), base::Value("1")));
  EXPECT_EQ(CachedApp("264_818"), (Apps{1, 264, 818, 3, "k1"}));
  EXPECT_FALSE(CachedApp("999_1"));

  // A reload at start-up replaces the whole map.
  ASSERT_TRUE(InitApp());
  EXPECT_FALSE(CachedApp("264_818"));
}

TEST_F(AppsTest, FileBackedAppsFromTheExecutablesDirectory) {
  std::filesystem::create_directory(dir_.File("yamls"));
  testsupport::WriteFile(dir_.File("yamls/dbapps.yaml"),
                         "/* fallback apps */\n"
                         "\"263_31\":\n"
                         "  productid: 12\n  appid: 263\n  channelid: 31\n  platformid: 2\n"
                         "  appkey: \"abc\"\n");
  // The executable's directory is that of argument zero, which must name an executable file.
  testsupport::WriteFile(dir_.File("pay-service"), "");
  std::filesystem::permissions(dir_.File("pay-service"), std::filesystem::perms::owner_all);
  common::utils::SetArgv0ForTest(dir_.File("pay-service"));
  ASSERT_TRUE(initDBApps());
  {
    std::shared_lock read(Caches().mu);
    EXPECT_EQ(Caches().appConfigMap,
              (std::map<std::string, Apps>{{"263_31", {12, 263, 31, 2, "abc"}}}));
  }

  // Without the file the map is empty, and nothing is logged.
  std::filesystem::remove(dir_.File("yamls/dbapps.yaml"));
  ASSERT_TRUE(InitApp());
  {
    std::shared_lock read(Caches().mu);
    EXPECT_TRUE(Caches().appConfigMap.empty());
  }
  EXPECT_EQ(Log().find("ERR"), std::string::npos);
}

TEST_F(AppsTest, DatabaseErrorKeepsStartingWithNoRows) {
  db_.AddApp(1, 264, 818, 3, "k1");
  ASSERT_TRUE(InitApp());
  db_.Exec("DROP TABLE apps");
  db_.Exec("DROP TABLE versions");
  EXPECT_FALSE(InitApp().has_value());
  EXPECT_FALSE(InitVersion().has_value());
  EXPECT_FALSE(CachedApp("264_818"));
  std::shared_lock read(Caches().mu);
  EXPECT_TRUE(Caches().versionMap.empty());
  EXPECT_NE(Log().find("doesn't exist"), std::string::npos);
}

}  // namespace
}  // namespace dao
