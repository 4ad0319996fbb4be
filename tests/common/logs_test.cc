/*
 * Drives the logger through the process-wide logging functions and checks the text, the level
 * gates, the day files, the queue and the flush at exit. The fixture installs a logger with a fake
 * clock and a pipe as its standard output, so lines that are not saved can be read back at once
 * with Out. Saved lines pass through a queue to a writer, so those tests call Flush before they
 * read a file or move the clock. Settings change through Init on the same logger, and the exit
 * test runs in a forked child because it ends its process.
 */
#include "common/logs/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/event.h"
#include "base/panic.h"
#include "base/task.h"
#include "support/temp_dir.h"

namespace common::logs {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;

// Takes wall-clock parts in the local zone, so its result depends on TZ. The fraction is given in
// microseconds: 456000 becomes 456000000 nanoseconds.
base::SysTime At(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
  base::LocalTime lt;
  lt.year = y, lt.month = mo, lt.day = d, lt.hour = h, lt.minute = mi, lt.second = s;
  lt.nanos = int64_t{micros} * 1000;
  return base::FromLocal(lt);
}

// Changes the zone for the whole process and does not put the old one back; tzset makes the C
// library read the new TZ value.
struct PinnedZone {
  PinnedZone() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

// A test logger installed as the process-wide one, writing "stdout" lines into a pipe.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, because Out reads until read fails: the write end stays open, so a blocking
    // read on the drained pipe would hang instead of reporting an end.
    ASSERT_EQ(pipe2(pipe_, O_NONBLOCK), 0);
    // The 100 is the queue length that FullQueueMakesCallersWait counts on.
    logger_ = std::make_unique<Logger>(Logger::Options{&clock_, pipe_[1], 100});
    SetDefault(logger_.get());
  }
  void TearDown() override {
    // The default is cleared before the logger dies so that it does not point to a destroyed
    // object, and the pipe is closed only after the logger that writes to it is gone.
    SetDefault(nullptr);
    logger_.reset();
    close(pipe_[0]);
    close(pipe_[1]);
  }
  // Everything written to the logger's standard output so far.
  std::string Out() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

  // Declared before clock_, since members are initialised in this order and At must already see
  // the pinned zone.
  PinnedZone zone_;
  base::FakeClock clock_{At(2026, 12, 19, 10, 20, 30, 456000)};
  int pipe_[2] = {-1, -1};
  std::unique_ptr<Logger> logger_;
  testsupport::TempDir dir_;
};

TEST_F(LogsTest, LineFormat) {
  std::string fn = "common::logs::{anonymous}::LogsTest_LineFormat_Test::TestBody";
  // Must stay directly above the log call: the expected text holds the line number of that call.
  int line = __LINE__ + 1;
  Info("order", 7, "paid");
  EXPECT_EQ(Out(), "2026/12/19 10:20:30.456    [INF] " + fn + "(" + std::to_string(line) +
                       "): order7paid\n");

  // The fraction takes eight columns, padding included: ".456" and four spaces, ".123456" and one
  // space, or eight spaces for a whole second.
  clock_.Set(At(2026, 12, 19, 10, 20, 30));
  line = __LINE__ + 1;
  Errorf("code=%d %s", 1025, "bad");
  EXPECT_EQ(Out(), "2026/12/19 10:20:30        [ERR] " + fn + "(" + std::to_string(line) +
                       "): code=1025 bad\n")
      << "without a fraction the bracket stays in its column";

  logger_->Init("d", "f", 2, false, "pay");
  clock_.Set(At(2026, 12, 19, 10, 20, 30, 123456));
  Waring("x");
  // Forty characters reach just past the level tag: 6 for "[pay] ", 27 for the time and its space,
  // 6 for "[WRN] ", and the first letter of the function name.
  EXPECT_EQ(Out().substr(0, 40), "[pay] 2026/12/19 10:20:30.123456 [WRN] c");
}

// A space goes between two neighbours only when neither is a string, so "count", 3, 4 gives
// "count3 4", while 7 between two strings in LineFormat gets none.
TEST_F(LogsTest, OperandsJoinAsTheDefaultTextForm) {
  Error("mysql err:", "refused");
  Error("count", 3, 4);
  Error("err:", base::Error("timeout"));
  std::string out = Out();
  EXPECT_NE(out.find("): mysql err:refused\n"), std::string::npos) << out;
  EXPECT_NE(out.find("): count3 4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("): err:timeout\n"), std::string::npos) << out;
}

TEST_F(LogsTest, LevelGates) {
  struct Case {
    int level;
    const char* want;  // tags written, in order
  } cases[] = {
      {-1, ""}, {0, "EE"}, {1, "EEW"}, {2, "EEWII"}, {3, "EEWIID"},
  };
  for (const auto& c : cases) {
    logger_->Init("../log", "logs", c.level, false);
    Error("e");
    Errorf("e");
    Waring("w");
    Waringf("w");
    Info("i");
    Infof("i");
    Debug("d");
    std::string tags;
    std::string out = Out();
    // The level tag is the first bracket after a space, so its letter sits two characters past the
    // match. Out empties the pipe, so each level starts with no lines from the one before.
    for (size_t p = out.find(" ["); p != std::string::npos; p = out.find(" [", p + 1)) {
      tags += out[p + 2];
    }
    // Waringf writes as Waring does; count one of the pair to keep the table short.
    std::string want;
    for (const char* w = c.want; *w; ++w) {
      want += *w;
      if (*w == 'W') want += 'W';
    }
    EXPECT_EQ(tags, want) << "level " << c.level;
  }
}

TEST_F(LogsTest, DefaultSettingsWriteInfoButNotDebugToStdout) {
  Settings s = logger_->settings();
  EXPECT_EQ(s.dir, "../log");
  EXPECT_EQ(s.file, "logs");
  EXPECT_EQ(s.level, 2);
  EXPECT_FALSE(s.savefile);
  Debug("hidden");
  Info("shown");
  std::string out = Out();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("shown"), std::string::npos);
}

TEST_F(LogsTest, DayFilesOpenByCalendarDate) {
  std::string dir = dir_.File("a/b/log");  // created with its parents on first use
  logger_->Init(dir, "pay", 2, true);
  Info("first");
  ASSERT_TRUE(logger_->Flush());
  EXPECT_NE(ReadFile(dir + "/pay-2026-12-19.log").find("): first\n"), std::string::npos);
  EXPECT_EQ(Out(), "") << "saved lines do not go to standard output";

  // A changed directory waits for the next date.
  std::string dir2 = dir_.File("other");
  logger_->Init(dir2, "pay", 2, true);
  Info("same day");
  ASSERT_TRUE(logger_->Flush());  // the writer reads the clock when it takes the line
  clock_.Set(At(2026, 12, 20, 0, 0, 1));
  Info("after midnight");
  ASSERT_TRUE(logger_->Flush());
  // The 20th of the next month: same day of month, still a new date.
  clock_.Set(At(2027, 1, 20, 9, 0, 0));
  Info("next month");
  ASSERT_TRUE(logger_->Flush());
  EXPECT_NE(ReadFile(dir + "/pay-2026-12-19.log").find("same day"), std::string::npos);
  EXPECT_NE(ReadFile(dir2 + "/pay-2026-12-20.log").find("after midnight"), std::string::npos);
  EXPECT_NE(ReadFile(dir2 + "/pay-2027-01-20.log").find("next month"), std::string::npos);
}

TEST_F(LogsTest, UnopenableFileDropsTheLineAndTheNextLineRetries) {
  std::string dir = dir_.File("blocked");
  testsupport::WriteFile(dir, "a file where the directory should be");
  logger_->Init(dir, "pay", 2, true);
  Info("lost");
  // Flush succeeds although the line was dropped, so its result does not prove that a line reached
  // the file.
  ASSERT_TRUE(logger_->Flush());
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  Info("kept");
  ASSERT_TRUE(logger_->Flush());
  std::string content = ReadFile(dir + "/pay-2026-12-19.log");
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_NE(content.find("kept"), std::string::npos);
}

TEST_F(LogsTest, DirectoriesAndFilesGetModesTrimmedByTheUmask) {
  // The umask belongs to the whole process, so it is restored only after Flush, when the writer
  // has created everything. Directories and file all end as 0777 & ~027 = 0750.
  mode_t old = umask(027);
  std::string dir = dir_.File("m/log");
  logger_->Init(dir, "pay", 2, true);
  Info("x");
  ASSERT_TRUE(logger_->Flush());
  umask(old);
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_.File("m")), 0750u);
  EXPECT_EQ(mode(dir), 0750u);
  EXPECT_EQ(mode(dir + "/pay-2026-12-19.log"), 0750u);
}

TEST_F(LogsTest, SymbolicLinkInPlaceOfTheDayFileIsRefused) {
  std::string dir = dir_.File("links");
  std::filesystem::create_directory(dir);
  std::string target = dir_.File("victim");
  testsupport::WriteFile(target, "keep\n");
  std::filesystem::create_symlink(target, dir + "/pay-2026-12-19.log");
  logger_->Init(dir, "pay", 2, true);
  Info("redirected");
  ASSERT_TRUE(logger_->Flush());
  EXPECT_EQ(ReadFile(target), "keep\n");
  // The next day's file is a plain one and is written.
  clock_.Set(At(2026, 12, 20, 0, 0, 1));
  Info("next day");
  ASSERT_TRUE(logger_->Flush());
  EXPECT_NE(ReadFile(dir + "/pay-2026-12-20.log").find("next day"), std::string::npos);
}

TEST_F(LogsTest, FullQueueMakesCallersWait) {
  // The day file is a FIFO nobody reads yet, so the writer blocks opening it.
  std::string dir = dir_.File("fifo");
  std::filesystem::create_directory(dir);
  std::string path = dir + "/pay-2026-12-19.log";
  // Opening a FIFO for writing blocks until some reader opens it, which holds the writer on its
  // first line for as long as the test needs.
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  logger_->Init(dir, "pay", 2, true);
  std::atomic<int> returned{0};
  base::Event all_done;
  base::Go([&] {
    for (int i = 0; i < 102; ++i) {
      Info("line", i);
      ++returned;
    }
    all_done.Set();
  });
  // One line is held by the blocked writer and 100 wait in the queue: the 102nd call waits.
  EXPECT_FALSE(all_done.WaitFor(200ms));
  EXPECT_EQ(returned.load(), 101);
  std::string drained;
  // Opening the read end releases the writer; the queue then drains and the waiting call, which
  // logs "line101", can return.
  std::thread reader([&] { drained = ReadFile(path); });
  EXPECT_TRUE(all_done.WaitFor(10s));
  ASSERT_TRUE(logger_->Flush());
  logger_.reset();  // closes the FIFO, ending the reader's read
  SetDefault(nullptr);
  reader.join();
  EXPECT_NE(drained.find("): line101\n"), std::string::npos);
}

TEST(LogsExit, ExitPathFlushesQueuedLines) {
  testsupport::TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    Logger logger;
    SetDefault(&logger);
    Init(dir.path(), "pay", 2, true);
    Error("start-up failed");
    // The child does not flush by itself, so the line can reach the file only through what Exit
    // does before the process ends.
    base::Exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string found;
  // The file name carries the date, so the whole directory is read rather than one fixed name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) found += ReadFile(e.path());
  EXPECT_NE(found.find("start-up failed"), std::string::npos);
}

}  // namespace
}  // namespace common::logs
