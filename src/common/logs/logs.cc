#include "common/logs/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/no_destructor.h"
#include "base/panic.h"
#include "base/rwlock.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace common::logs {

namespace {

// Modes of the log directories the logger makes and of its day files.
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// Makes dir and every missing parent with kDirMode whatever the umask; directories that exist
// already are left as they are.
void MakeDirectories(const std::string& dir) {
  std::filesystem::path path(dir);
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirMode) == 0) (void)::chmod(it->c_str(), kDirMode);
  }
}

// The line feed and the room the cut mark may take at the end of a line.
constexpr size_t kMarkRoom = 1 + 32;

// The width the time of a line is padded to, so that the level tags stand in one column.
constexpr size_t kTimeColumn = 26;

template <class I>
void AppendDecimal(std::string& out, I value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// "YYYY/MM/DD hh:mm:ss", then a point and up to six fractional digits of the second without
// trailing zeros (nothing when the fraction is zero).
void AppendLineTime(std::string& out, base::SysTime t) {
  base::LocalTime lt = base::ToLocal(t);
  if (lt.year >= 0 && lt.year <= 9999) {
    base::AppendZeroPadded(out, lt.year, 4);
  } else {
    out += base::Sprintf("%04d", lt.year);
  }
  out += '/';
  base::AppendZeroPadded(out, lt.month, 2);
  out += '/';
  base::AppendZeroPadded(out, lt.day, 2);
  out += ' ';
  base::AppendZeroPadded(out, lt.hour, 2);
  out += ':';
  base::AppendZeroPadded(out, lt.minute, 2);
  out += ':';
  base::AppendZeroPadded(out, lt.second, 2);
  int64_t micros = lt.nanos / 1000;
  if (micros > 0) {
    out += '.';
    int width = 6;
    while (micros % 10 == 0) {
      micros /= 10;
      --width;
    }
    base::AppendZeroPadded(out, micros, width);
  }
}

// The qualified name of the function, a view into the compiler's constant text.
std::string_view FunctionNameOf(const std::source_location& where);

}  // namespace

base::Value ToValue(const Outside& o) {
  if (const std::string* text = o.value.AsString()) return base::CutText(*text, kMaxValue);
  std::string text = base::Text(o.value);
  if (text.size() > kMaxValue) return base::CutText(text, kMaxValue);
  return o.value;
}

struct Logger::State {
  explicit State(Options o) : opts(o), queue(o.queue_size) {}

  const base::Clock& clock() const { return opts.clock ? *opts.clock : base::GetClock(); }

  Options opts;
  mutable base::RWLock lock;  // guards settings
  Settings settings;

  base::Chan<std::string> queue;
  std::once_flag writer_started;
  // Joined by the destructor of a test logger; the process-wide logger is never destroyed, so
  // its writer runs for the life of the process.
  std::thread writer;
  std::atomic<int> level{2};  // mirror of settings.level for the one-comparison check

  // Flush bookkeeping: lines put into the queue and lines the writer is done with.
  std::mutex count_mu;
  std::condition_variable count_cv;
  uint64_t queued = 0;
  uint64_t done = 0;

  // Writer-task state.
  int fd = -1;
  bool have_prev = false;
  int prev_year = 0, prev_month = 0, prev_day = 0;

  void WriterLoop();
  void OpenDayFile(const base::LocalTime& lt);
};

void Logger::State::OpenDayFile(const base::LocalTime& lt) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  std::string dir, file;
  {
    std::shared_lock l(lock);
    dir = settings.dir;
    file = settings.file;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) MakeDirectories(dir);
  std::string path =
      base::Sprintf("%s/%s-%04d-%02d-%02d.log", dir, file, lt.year, lt.month, lt.day);
  // A symbolic link in place of the day file is refused, so no one can redirect the lines. A
  // file made here is set to kFileMode whatever the umask; an existing one loses what goes
  // beyond that mode (lines may carry players' data and must not be readable by everyone).
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  fd = ::open(path.c_str(), flags | O_EXCL, kFileMode);
  if (fd >= 0) {
    (void)::fchmod(fd, kFileMode);
    return;
  }
  fd = ::open(path.c_str(), flags, kFileMode);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~kFileMode) != 0) {
    (void)::fchmod(fd, st.st_mode & kFileMode);
  }
}

void Logger::State::WriterLoop() {
  while (auto line = queue.Recv()) {
    // The day is that of writing, not of queueing: a line stamped 23:59:59 but taken from the
    // queue after midnight goes into the new day's file.
    base::LocalTime lt = base::ToLocal(clock().Now());
    bool same_day =
        have_prev && lt.year == prev_year && lt.month == prev_month && lt.day == prev_day;
    if (fd < 0 || !same_day) OpenDayFile(lt);
    have_prev = true;
    prev_year = lt.year;
    prev_month = lt.month;
    prev_day = lt.day;
    if (fd >= 0) {
      ssize_t n = ::write(fd, line->data(), line->size());
      (void)n;
    }
    {
      // A line counts as done even if no file could be opened; otherwise Flush would wait until
      // its time-out.
      std::lock_guard l(count_mu);
      ++done;
    }
    count_cv.notify_all();
  }
  if (fd >= 0) ::close(fd);
}

Logger::Logger() : Logger(Options{}) {}

Logger::Logger(Options options) : st_(std::make_unique<State>(options)) {}

Logger::~Logger() {
  // Closing comes first: it is what ends the writer's loop, and join would otherwise wait for
  // ever.
  st_->queue.Close();
  if (st_->writer.joinable()) st_->writer.join();
}

void Logger::Init(std::string dir, std::string file, int level, bool savefile,
                  std::optional<std::string> prefix) {
  {
    std::unique_lock l(st_->lock);
    st_->settings.dir = std::move(dir);
    st_->settings.file = std::move(file);
    st_->settings.level = level;
    st_->settings.savefile = savefile;
    if (prefix) st_->settings.prefix = base::Sprintf("[%v] ", *prefix);
    st_->level.store(level);
  }
  // Later calls skip this. The thread can use a bare pointer because the destructor joins it
  // before State is freed.
  std::call_once(st_->writer_started,
                 [this] { st_->writer = std::thread([s = st_.get()] { s->WriterLoop(); }); });
}

bool Logger::Enabled(int level) const {
  // Higher numbers mean more detail: at level 2, levels 0 to 2 pass and 3 does not. A relaxed read
  // is enough, as Write compares again under the lock.
  return st_->level.load(std::memory_order_relaxed) >= level;
}

void Logger::Write(int level, std::string_view message, const std::source_location& where) {
  static constexpr const char* kTags[] = {"ERR", "WRN", "INF", "DBG"};
  std::string prefix;
  bool savefile;
  {
    std::shared_lock l(st_->lock);
    if (st_->settings.level < level) return;
    prefix = st_->settings.prefix;
    savefile = st_->settings.savefile;
  }
  // The prefix and the message are escaped so that one call stays one line whatever they hold.
  // The head is "<prefix><time padded to 26> [<tag>] <function>(<line>): ".
  const std::string_view function = FunctionNameOf(where);
  std::string line;
  line.reserve(prefix.size() + 40 + function.size() + message.size() + kMarkRoom);
  base::AppendEscaped(line, prefix);
  const size_t time_at = line.size();
  AppendLineTime(line, st_->clock().Now());
  if (line.size() - time_at < kTimeColumn) line.append(kTimeColumn - (line.size() - time_at), ' ');
  line += " [";
  line += kTags[level & 3];
  line += "] ";
  line += function;
  line += '(';
  AppendDecimal(line, where.line());
  line += "): ";
  const size_t head = line.size();
  if (base::AppendEscaped(line, message, kMaxLine - 1) < message.size()) {
    line.resize(head);
    size_t taken = base::AppendEscaped(line, message, kMaxLine - kMarkRoom);
    line += base::CutMark(message.size() - taken);
  }
  line += '\n';
  if (!savefile) {
    ssize_t n = ::write(st_->opts.stdout_fd, line.data(), line.size());
    (void)n;
    return;
  }
  {
    std::lock_guard l(st_->count_mu);
    ++st_->queued;
  }
  if (!st_->queue.Send(std::move(line))) {
    std::lock_guard l(st_->count_mu);
    ++st_->done;
  }
}

bool Logger::Flush(std::chrono::milliseconds max_wait) {
  std::unique_lock l(st_->count_mu);
  // Lines queued later do not lengthen the wait: with queued at 7 and done at 5, it ends when done
  // reaches 7.
  uint64_t target = st_->queued;
  if (!st_->writer.joinable()) return st_->done >= target;
  return st_->count_cv.wait_for(l, max_wait, [&] { return st_->done >= target; });
}

Settings Logger::settings() const {
  std::shared_lock l(st_->lock);
  return st_->settings;
}

namespace {
std::atomic<Logger*> g_override{nullptr};
}  // namespace

Logger& Default() {
  static base::NoDestructor<Logger> logger;
  Logger* o = g_override.load(std::memory_order_acquire);
  return o ? *o : *logger;
}

// Takes no ownership: the logger must stay alive for as long as it is installed.
void SetDefault(Logger* logger) { g_override.store(logger, std::memory_order_release); }

namespace {

void FlushOnExit() {
  static std::once_flag once;
  std::call_once(once, [] { base::AddExitHook([] { Default().Flush(); }); });
}

}  // namespace

void Init(std::string dir, std::string file, int level, bool savefile) {
  FlushOnExit();
  Default().Init(std::move(dir), std::move(file), level, savefile);
}

void Init(std::string dir, std::string file, int level, bool savefile, std::string prefix) {
  FlushOnExit();
  Default().Init(std::move(dir), std::move(file), level, savefile, std::move(prefix));
}

void Flush() { Default().Flush(); }

std::string LineTime(base::SysTime t) {
  std::string s;
  AppendLineTime(s, t);
  return s;
}

std::string FunctionName(const std::source_location& where) {
  return std::string(FunctionNameOf(where));
}

namespace {

std::string_view FunctionNameOf(const std::source_location& where) {
  std::string_view f = where.function_name();
  // Cut the parameter list: the first "(" outside template brackets.
  int depth = 0;
  size_t end = f.size();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = f.substr(0, end);
  // Drop the return type: the last blank outside template brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return head.substr(start);
}

}  // namespace

}  // namespace common::logs
