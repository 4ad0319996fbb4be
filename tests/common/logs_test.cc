#include "common/logs/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/panic.h"
#include "base/strings.h"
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

// Texts and integers are joined without building values; every mix must give what joining
// their values gives.
TEST_F(LogsTest, OperandsOfEveryKindJoinAsTheirValuesDo) {
  const std::string text = "s";
  const std::string_view view = "v";
  const char* c_text = "c";
  const unsigned char byte = 200;
  const char letter = 'A';
  const int64_t negative = -9;
  const uint64_t big = 18446744073709551615u;
  const std::map<std::string, int> map = {{"k", 1}};
  auto check = [&](const std::string& got, const base::List& values) {
    const std::string want = base::JoinOperands(values);
    EXPECT_EQ(got.substr(got.find("): ") + 3), want + "\n");
  };
  Error(1, 2, text, 3, view, c_text, 4u, big);
  check(Out(), {1, 2, text, 3, view, c_text, 4u, big});
  Error(negative, byte, letter, true, 1.5, map, "x", Outside(text), Outside(7), 8);
  check(Out(), {negative, byte, letter, true, 1.5, map, "x", ToValue(Outside(text)),
                ToValue(Outside(7)), 8});
  Error(base::Error("e"), nullptr, base::Value(), 0, "");
  check(Out(), {base::Error("e"), nullptr, base::Value(), 0, ""});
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

TEST_F(LogsTest, DirectoriesAndDayFilesGetFixedModesWhateverTheUmask) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  int day = 19;
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string top = dir_.File("m" + std::to_string(mask));
    const std::string dir = top + "/log";
    mode_t old = umask(mask);
    logger_->Init(dir, "pay", 2, true);
    clock_.Set(At(2026, 12, day, 1, 0, 0));  // a new day file, and so a new directory, each
    Info("x");
    ASSERT_TRUE(logger_->Flush());
    umask(old);
    EXPECT_EQ(mode(top), 0750u);
    EXPECT_EQ(mode(dir), 0750u);
    EXPECT_EQ(mode(base::Sprintf("%s/pay-2026-12-%02d.log", dir, day++)), 0640u);
  }
  // A day file left readable by everyone by an older run loses those bits when it is opened.
  const std::string dir = dir_.File("old");
  std::filesystem::create_directory(dir);
  const std::string path = dir + "/pay-2026-12-30.log";
  testsupport::WriteFile(path, "");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  logger_->Init(dir, "pay", 2, true);
  clock_.Set(At(2026, 12, 30, 1, 0, 0));
  Info("x");
  ASSERT_TRUE(logger_->Flush());
  EXPECT_EQ(mode(path), 0640u);
}

// The message part of each line written so far (what follows "): ").
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const std::string& line : base::Split(out, '\n')) {
    if (line.empty()) continue;
    size_t colon = line.find("): ");
    msgs.push_back(colon == std::string::npos ? "?" + line : line.substr(colon + 3));
  }
  return msgs;
}

TEST_F(LogsTest, EveryCallIsOneLineWithControlsAndBadBytesEscaped) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"FORGED\n2099/01/01 00:00:00 [ERR] FORGED LOG LINE", "FORGED\\n2099/01/01 00:00:00 [ERR] "
                                                            "FORGED LOG LINE"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"a\u2028b\u2029c\u0085", "a\\u2028b\\u2029c\\u0085"},
      {"\xff\xfe" "ok" "\xe4\xb8", "\\xff\\xfeok\\xe4\\xb8"},
      {"\xc0\xaf", "\\xc0\\xaf"},  // an over-long form is not UTF-8
      // Printable text, a backslash included, is written as it is.
      {"中文 a\\nb %d {}", "中文 a\\nb %d {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Info("goods:", c.value);
    Errorf("goods:%s", c.value);
    std::vector<std::string> msgs = Messages(Out());
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "goods:" + c.want);
    EXPECT_EQ(msgs[1], "goods:" + c.want);
  }
  // The prefix goes through the same escaping.
  logger_->Init("d", "f", 2, false, "a\nb");
  Info("x");
  EXPECT_EQ(Out().substr(0, 7), "[a\\nb] ");
}

TEST_F(LogsTest, ValuesFromOutsideAreCutAtFourKilobytes) {
  const std::string big(5'000'000, 'x');
  Info("goods:", Outside(big), " end");
  Infof("goods:%s end", Outside(big));
  // A cut never splits a character: 4095 bytes and a three-byte character leave out 3 bytes.
  Info(Outside(std::string(4095, 'a') + "中"));
  // Short values, numbers and the joining rule are as without the marker.
  Info("count", Outside(3), Outside(4), Outside("x"), Outside(std::string(4096, 'b')));
  std::vector<std::string> msgs = Messages(Out());
  ASSERT_EQ(msgs.size(), 4u);
  const std::string cut = std::string(4096, 'x') + "...(+4995904 bytes)";
  EXPECT_EQ(msgs[0], "goods:" + cut + " end");
  EXPECT_EQ(msgs[1], "goods:" + cut + " end");
  EXPECT_EQ(msgs[2], std::string(4095, 'a') + "...(+3 bytes)");
  EXPECT_EQ(msgs[3], "count3 4x" + std::string(4096, 'b'));
}

TEST_F(LogsTest, WholeLinesAreCutAtSixtyFourKilobytes) {
  struct Case {
    std::string message;
    char fill;  // what the kept message consists of
  } cases[] = {
      {std::string(200'000, 'y'), 'y'},
      {std::string(30'000, '\0'), '\0'},  // 120000 bytes once escaped
  };
  logger_->Init(dir_.File("cut"), "pay", 2, true);
  int day = 20;
  for (const Case& c : cases) {
    clock_.Set(At(2026, 12, day, 10, 20, 30, 456000));  // a day file of its own
    Info(c.message);
    ASSERT_TRUE(logger_->Flush());
    std::string file = ReadFile(dir_.File(base::Sprintf("cut/pay-2026-12-%02d.log", day++)));
    ASSERT_FALSE(file.empty());
    EXPECT_LE(file.size(), kMaxLine);
    EXPECT_GT(file.size(), kMaxLine - 64);
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
    std::string msg = Messages(file.substr(0, file.size() - 1)).at(0);
    size_t mark = msg.rfind("...(+");
    ASSERT_NE(mark, std::string::npos);
    std::string kept = msg.substr(0, mark);
    const std::string unit = c.fill == 'y' ? "y" : "\\x00";
    ASSERT_EQ(kept.size() % unit.size(), 0u) << "an escape is never split";
    size_t units = kept.size() / unit.size();
    for (size_t i = 0; i < units; ++i) ASSERT_EQ(kept.substr(i * unit.size(), unit.size()), unit);
    EXPECT_EQ(msg.substr(mark),
              "...(+" + std::to_string(c.message.size() - units) + " bytes)");
  }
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
