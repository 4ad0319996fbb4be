// The levelled logger writing lines to a day file, against formatting the same lines and writing
// each with one plain write(2) to a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <source_location>

#include "common/logs/logs.h"

namespace {

std::string TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs this writable string, and they
  // must come last.
  std::string tmpl = (std::filesystem::temp_directory_path() / "paybench.XXXXXX").string();
  return mkdtemp(tmpl.data());
}

void BM_LoggerDayFile(benchmark::State& state) {
  std::string dir = TempDir();
  common::logs::Logger logger;
  // Infof takes no logger argument, so the local logger is made the default for the run.
  common::logs::SetDefault(&logger);
  logger.Init(dir, "bench", 2, true);
  int64_t n = 0;
  for (auto _ : state) {
    common::logs::Infof("order %s paid %d", "2412190000012345", ++n);
  }
  // Runs after the timed loop, so the reported time covers the Infof calls and not this wait.
  logger.Flush(std::chrono::seconds(60));
  state.SetItemsProcessed(state.iterations());
  // Must come before the function ends, or the default would point to a destroyed logger.
  common::logs::SetDefault(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoggerDayFile);

void BM_PlainWritePerLine(benchmark::State& state) {
  std::string dir = TempDir();
  int fd = open((dir + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int64_t n = 0;
  // Taken once, so each line names this same place.
  auto where = std::source_location::current();
  for (auto _ : state) {
    // The clock is read and both formats run for each line, so their cost is timed together with
    // the write.
    std::string line =
        base::Sprintf("%s%-26s [%s] %s(%d): %s\n", "", common::logs::LineTime(base::Now()), "INF",
                      common::logs::FunctionName(where), where.line(),
                      base::Sprintf("order %s paid %d", "2412190000012345", ++n));
    benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWritePerLine);

// Lines to standard output (saving off) as the order path writes them: a text and a value from the
// request joined, and a printf-style line of two maps, written to /dev/null so that only the
// formatting and the write are measured.
void BM_LoggerStdoutLines(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  common::logs::Logger logger(common::logs::Logger::Options{.stdout_fd = fd});
  common::logs::SetDefault(&logger);
  logger.Init("", "bench", 2, false);
  const std::string tag = "goods_tag_0001";
  const std::map<std::string, std::string> parm = {
      {"userid", "100000123"}, {"goods", "goods18"}, {"money", "600"}, {"appid", "1001"},
      {"channel", "3"},        {"platform", "2"},    {"version", "1.2.3"}};
  const std::map<std::string, std::string> reply = {{"code", "0"}, {"msg", "ok"},
                                                    {"order", "PAY2412190000012345"}};
  for (auto _ : state) {
    common::logs::Info("goodstag:", common::logs::Outside(tag));
    common::logs::Infof("请求参数:%v  返回参数:%v", base::Value(parm), base::Value(reply));
  }
  state.SetItemsProcessed(state.iterations() * 2);
  common::logs::SetDefault(nullptr);
  close(fd);
}
BENCHMARK(BM_LoggerStdoutLines);

}  // namespace

BENCHMARK_MAIN();
