#include "e2e/service_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

// POSIX leaves this declaration to the program; LaunchProcess copies the test's environment from
// it.
extern char** environ;

#include "base/clock.h"
#include "dao/schema.h"
#include "platform/net/conn.h"
#include "support/env.h"
#include "support/schema.h"

namespace e2e {
namespace {

std::string Text(const YAML::Node& n) { return n.as<std::string>(); }

// The host and port of "host:port".
std::pair<std::string, int> Split(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1)};
}

// Throws because gtest's fatal assertions cannot be used in a constructor, which is where this is
// called.
void Check(const base::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().Text());
}

}  // namespace

std::chrono::milliseconds Wait() {
  // The unit for the rig's time limits: 10 s unless the variable is set. Text that is not a number
  // becomes 0, which leaves no time to wait.
  const char* ms = std::getenv("PAY_TEST_WAIT_MS");
  return std::chrono::milliseconds(ms ? std::atoll(ms) : 10000);
}

ServiceRig::ServiceRig(RigOptions options) : options_(options), http_(Wait()) {
  config_ = YAML::LoadFile(PAY_SOURCE_DIR "/dev/local/pay.yaml");

  // Peers: every one on a free port of its own.
  Check(apollo_.Start(), "apollo");
  standins::NacosOptions nacos;
  nacos.beat_timeout = nacos.delete_timeout = 10 * Wait();  // nothing expires during a test
  nacos_ = std::make_unique<standins::Nacos>(nacos);
  Check(nacos_->Start(), "nacos");
  standins::PayPlatformOptions pay;
  // Nacos has to be running by now, since its address is handed over here.
  pay.nacos_addr = nacos_->Address();
  pay.wait = Wait();
  // The platform confirms as the caller the configuration lists.
  for (const auto& caller : config_["deploy"]["callback_callers"]) {
    pay.app = Text(caller.first);
    pay.app_key = Text(caller.second);
    // The first caller listed is enough; with an empty list the options keep their defaults.
    break;
  }
  payplatform_ = std::make_unique<standins::PayPlatform>(pay);
  Check(payplatform_->Start(), "payplatform");
  // Keys and users are taken from the configuration the service will read, so both sides hold the
  // same credentials.
  vantu_.SetKey(Text(config_["vantu"]["appid"]), Text(config_["vantu"]["authkey"]));
  Check(vantu_.Start(), "vantu");
  Check(prop_.Start(), "prop");
  YAML::Node mongo = config_["mongodb_user"];
  mongo_.AddUser(Text(mongo["database"]), Text(mongo["user"]), Text(mongo["password"]));
  Check(mongo_.Start(), "mongo");
  if (options_.kafka) {
    kafka_ = std::make_unique<standins::KafkaMock>();
    Check(kafka_->Start(), "kafka");
  }

  // Databases of this test's own; the fifth pool's database "log" is shared by name.
  const testsupport::HostPort server = options_.mysql.value_or(testsupport::MysqlAddr());
  velmoa_ = std::make_unique<testsupport::TestDatabase>(server, std::vector<std::string>{});
  // The order schema is built for a list of months; the one given is the month in which the rig is
  // constructed.
  orders_ = std::make_unique<testsupport::TestDatabase>(
      server, testsupport::SchemaDDL(dao::Schema::kOrder, {dao::MonthOf(base::Now())}));
  ext_ = std::make_unique<testsupport::TestDatabase>(server,
                                                     testsupport::SchemaDDL(dao::Schema::kExt));
  apps_ = std::make_unique<testsupport::TestDatabase>(server,
                                                      testsupport::SchemaDDL(dao::Schema::kMain));
  // The database "log" is one per server, shared by the rigs on it: its tables are made when
  // missing, and tests tell their rows apart by user or order.
  velmoa_->Exec("CREATE DATABASE IF NOT EXISTS `log` CHARACTER SET utf8mb4");
  for (std::string ddl : testsupport::SchemaDDL(dao::Schema::kLog)) {
    const std::string create = "CREATE TABLE IF NOT EXISTS `";
    // The prefix ends with the table name's opening backtick, and the insertion goes just before
    // it: "... EXISTS `t`" becomes "... EXISTS `log`.`t`". Without it the table would land in
    // velmoa_'s own database.
    if (ddl.starts_with(create)) ddl.insert(create.size() - 1, "`log`.");
    velmoa_->Exec(ddl);
  }

  // The configuration pointed at all of it.
  std::string mysql = velmoa_->addr().Text();
  // The four databases were created on one server, so velmoa_'s address serves them all. The key
  // "mysql_log" gets the order database, not the shared `log`.
  for (auto [key, db] : {std::pair{"mysql", velmoa_.get()},
                         {"mysql_log", orders_.get()},
                         {"mysql_ext", ext_.get()},
                         {"mysql_main", apps_.get()}}) {
    config_[key]["addr"] = mysql;
    config_[key]["user"] = db->user();
    config_[key]["password"] = db->password();
    config_[key]["db"] = db->name();
  }
  for (const char* key : {"redis", "by_redis", "game_redis"}) {
    config_[key]["addr"] = options_.redis ? options_.redis->Text() : redis_.addr().Text();
    config_[key]["password"] = "";
    config_[key]["db"] = options_.redis ? 0 : redis_.db();
  }
  // The first process is entered before the configuration is finished, because HttpAddress() below
  // reads its port from processes_[0].
  processes_.push_back(std::make_unique<Process>());
  Process& first = *processes_[0];
  first.apollo_cluster = "default";
  first.http_port = testsupport::FreePort();
  config_["listen_port"] = first.http_port;
  config_["app_domain"] = "http://" + HttpAddress();
  config_["logs"]["savefile"] = false;
  config_["mongodb_user"]["addrs"] = std::vector<std::string>{mongo_.Address()};
  auto [vantu_host, vantu_port] = Split(vantu_.Address());
  config_["vantu"]["ip"] = vantu_host;
  config_["vantu"]["port"] = vantu_port;
  auto [prop_host, prop_port] = Split(prop_.Address());
  config_["prop_server"]["addr"] = prop_host;
  config_["prop_server"]["port"] = prop_port;
  config_["enable_sync_recharge"] = options_.kafka;
  // Without Kafka the list still names one broker, a loopback address, and enable_sync_recharge
  // above is false.
  config_["kafka"]["brokers"] =
      std::vector<std::string>{kafka_ ? kafka_->Address() : "127.0.0.1:1"};
  std::string rpc = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  first.rpc_addr = rpc;
  // Both sections must carry the same address: Registered() compares what Nacos was told with the
  // address under "server".
  for (const char* key : {"server", "nacos"}) {
    config_[key]["addr"] = rpc;
    config_[key]["nacos_ip"] = "127.0.0.1";
    config_[key]["nacos_port"] = nacos_->Port();
  }
}

ServiceRig::~ServiceRig() {
  {
    // The lock is released before the joins below, since both threads take mu_ before they end. A
    // process with an exit status is skipped: its pid has been reaped and may belong to another
    // process.
    std::lock_guard lock(mu_);
    for (auto& p : processes_) {
      if (p->pid > 0 && !p->exit_status) ::kill(p->pid, SIGKILL);
    }
  }
  for (auto& p : processes_) {
    if (p->reaper.joinable()) p->reaper.join();
    if (p->reader.joinable()) p->reader.join();
  }
}

// Kept in memory until the first launch writes it over the build's file of that name; a later call
// has no effect on the files.
void ServiceRig::SetCatalogue(const std::string& name, const std::string& text) {
  catalogues_[name] = text;
}

std::string ServiceRig::HttpAddress(int instance) const {
  return "127.0.0.1:" + std::to_string(processes_.at(instance)->http_port);
}

std::string ServiceRig::RpcAddress(int instance) const {
  // Instance 0 has its address in config_, the others in their own record; at() throws for an
  // unknown index.
  return instance == 0 ? Text(config_["server"]["addr"]) : processes_.at(instance)->rpc_addr;
}

YAML::Node ServiceRig::ConfigOf(const Process& p) const {
  if (&p == processes_[0].get()) return config_;
  // Copying a YAML::Node shares its data, so without Clone the assignments below would change the
  // first instance's configuration too.
  YAML::Node c = YAML::Clone(config_);
  c["listen_port"] = p.http_port;
  for (const char* key : {"server", "nacos"}) c[key]["addr"] = p.rpc_addr;
  return c;
}

void ServiceRig::Launch() {
  Process& p = *processes_[0];
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(p.pid < 0 || p.exit_status) << "the service runs already";
  }
  if (p.pid > 0) {
    // A restart: the last run's output is read to its end and forgotten.
    if (p.reaper.joinable()) p.reaper.join();
    if (p.reader.joinable()) p.reader.join();
    std::lock_guard lock(mu_);
    // Both threads of the last run have been joined, so nothing else writes these fields. With
    // output_ended left true, WaitForLine would give up on the new run before its first line.
    p.pid = -1;
    p.exit_status.reset();
    p.output_ended = false;
    p.lines.clear();
  }
  LaunchProcess(p);
}

void ServiceRig::LaunchProcess(Process& p) {
  std::stringstream yaml;
  yaml << ConfigOf(p);
  // Published again at each launch, under the process's own cluster, so a restart picks up changes
  // made to config_ and instances don't overwrite one another.
  apollo_.PublishContent("pay", p.apollo_cluster, "pay.yaml", yaml.str());

  // The service reads its catalogues beside its executable: a link to the binary in a directory
  // of this test's own, with the build's catalogues and the test's replacements.
  namespace fs = std::filesystem;
  fs::path binary = options_.test_routes ? PAY_SERVICE_TEST_BIN : PAY_SERVICE_BIN;
  fs::path bin_dir = dir_.File("bin");
  std::string exe = bin_dir / "pay-service";
  // Done once per rig: restarts and further instances share the directory, and copying or linking
  // again would fail on what exists.
  if (!prepared_) {
    prepared_ = true;
    fs::create_directories(bin_dir);
    fs::copy(binary.parent_path() / "yamls", bin_dir / "yamls", fs::copy_options::recursive);
    for (const auto& [name, text] : catalogues_)
      testsupport::WriteFile(bin_dir / "yamls" / name, text);
    // The pay pages read their images from the working directory.
    fs::copy(binary.parent_path() / "image", dir_.File("image"), fs::copy_options::recursive);
    fs::create_symlink(binary, exe);
  }

  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> env = {
      "apollo_appid=pay",           "apollo_cluster=" + p.apollo_cluster,
      "apollo_namespaces=pay.yaml", "apollo_ip=" + apollo_.Address(),
      "apollo_tagname=yaml",        "apollo_onenamespacemode=1",
  };
  // Inherited apollo_ variables are dropped, so the child can't find a second value for a name set
  // above.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("apollo_")) continue;
    env.emplace_back(*e);
  }
  // These pointers lead into env's strings, so env must not change from here until execve.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  std::string work = dir_.path();

  const std::optional<uint64_t> limit = options_.descriptor_limit;
  int out[2];
  // O_CLOEXEC keeps a later child from inheriting the write end, which would hold this pipe open
  // after its service has ended. The copies dup2 makes lack the flag, so stdout and stderr survive
  // execve.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // _exit skips the exit handlers and buffered output copied from the test process. The codes
    // tell the failed step: 126 for the directory, 125 for the descriptor limit, 127 for execve.
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    // The test process may block signals for its own tasks; the service starts with none.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (limit) {
      rlimit lim{*limit, *limit};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
    }
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  {
    std::lock_guard lock(mu_);
    // Stored before the reaper starts, because Reap reads pid without the lock.
    p.pid = pid;
  }
  // The parent's write end is closed above; otherwise the reader would never see the end of the
  // output.
  p.reader = std::thread([this, &p, fd = out[0]] { ReadOutput(p, fd); });
  p.reaper = std::thread([this, &p] { Reap(p); });
}

void ServiceRig::Start() {
  Launch();
  if (testing::Test::HasFatalFailure()) return;
  AwaitServing(*processes_[0]);
}

int ServiceRig::StartInstance() {
  auto p = std::make_unique<Process>();
  const int index = static_cast<int>(processes_.size());
  // The first extra process is index 1 and reads its configuration from cluster "instance1".
  p->apollo_cluster = "instance" + std::to_string(index);
  p->http_port = testsupport::FreePort();
  p->rpc_addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  {
    std::lock_guard lock(mu_);
    processes_.push_back(std::move(p));
  }
  // The record lives on the heap, so this reference and those held by its threads stay valid when
  // processes_ grows.
  Process& started = *processes_.back();
  LaunchProcess(started);
  if (!testing::Test::HasFatalFailure()) AwaitServing(started);
  // Returned even when the start failed, so the caller has to check for a fatal failure.
  return index;
}

void ServiceRig::AwaitServing(Process& p) {
  const int index = static_cast<int>(
      std::find_if(processes_.begin(), processes_.end(), [&](auto& q) { return q.get() == &p; }) -
      processes_.begin());
  // One deadline covers the registration, RPC and HTTP loops together.
  auto deadline = std::chrono::steady_clock::now() + Wait();
  // Registration in Nacos is the last start-up step; the HTTP task was started before it but
  // may still be binding, so its port is tried until it answers.
  while (!nacos_->WaitUntil([&](const standins::Nacos&) { return Registered(index); },
                            std::chrono::milliseconds(100))) {
    std::lock_guard lock(mu_);
    // Looked at between waits of 100 ms, so a service that dies early fails the test at once, with
    // its output, and not at the deadline.
    ASSERT_FALSE(p.exit_status) << "the service ended while starting:\n"
                                << testing::PrintToString(p.lines);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not register";
  }
  // The RPC server registers before it listens: its port is tried until it accepts, so a test
  // may dial it at once.
  for (;;) {
    auto c = platform::net::Dial("tcp", RpcAddress(index), std::chrono::seconds(1));
    if (c) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.error().Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (;;) {
    auto r = Request("OPTIONS", "/", "", {}, index);
    // Any status will do, as only r itself is tested.
    if (r) {
      // The request logger writes this request's line after every start-up line: once it was
      // read, so were they.
      ASSERT_TRUE(WaitForLine("OPTIONS \"/\"", index)) << testing::PrintToString(Lines(index));
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << r.error().Text() << "\n" << testing::PrintToString(Lines(index));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<platform::http::ClientResponse> ServiceRig::Request(const std::string& method,
                                                                 const std::string& path,
                                                                 const std::string& body) {
  return Request(method, path, body, {});
}

base::Result<platform::http::ClientResponse> ServiceRig::Request(const std::string& method,
                                                                 const std::string& path,
                                                                 const std::string& body,
                                                                 platform::http::HeaderList headers,
                                                                 int instance) {
  platform::http::ClientRequest r;
  r.method = method;
  r.url = "http://" + HttpAddress(instance) + path;
  r.body = body;
  r.headers = std::move(headers);
  return http_.Do(r);
}

void ServiceRig::Signal(int sig) {
  std::lock_guard lock(mu_);
  Process& p = *processes_[0];
  // The test for pid > 0 matters: kill with -1 signals every process the user may reach.
  if (p.pid > 0 && !p.exit_status) ::kill(p.pid, sig);
}

void ServiceRig::SignalAll(int sig) {
  std::lock_guard lock(mu_);
  for (auto& p : processes_) {
    if (p->pid > 0 && !p->exit_status) ::kill(p->pid, sig);
  }
}

int ServiceRig::pid() const {
  std::lock_guard lock(mu_);
  return processes_[0]->pid;
}

bool ServiceRig::Registered(int instance) const {
  std::string name = Text(config_["server"]["name"]);
  auto [host, port] = Split(RpcAddress(instance));
  // Nacos files a service under its group and name, joined by "@@".
  for (const standins::NacosInstance& i : nacos_->Instances("DEFAULT_GROUP@@" + name)) {
    if (i.ip == host && i.port == static_cast<uint64_t>(port)) return true;
  }
  return false;
}

std::vector<std::string> ServiceRig::Lines(int instance) const {
  // The lines are copied under the lock, since the reader thread may append at any time.
  std::lock_guard lock(mu_);
  return processes_.at(instance)->lines;
}

// Gives the first line of instance 0 that contains text, or -1; comparing two results shows which
// line came first.
int ServiceRig::LineIndex(const std::string& text) const {
  std::lock_guard lock(mu_);
  const std::vector<std::string>& lines = processes_[0]->lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

bool ServiceRig::WaitForLine(const std::string& text, int instance) {
  std::unique_lock lock(mu_);
  Process& p = *processes_.at(instance);
  // Kept between wakes, so a line is searched once. The scan stops on a match and leaves seen at
  // its index; with three lines and no match seen ends at 3, equal to the size, and the result is
  // false. Lines from before the call count too.
  size_t seen = 0;
  return changed_.wait_for(lock, Wait(), [&] {
    for (; seen < p.lines.size(); ++seen) {
      if (p.lines[seen].find(text) != std::string::npos) return true;
    }
    return p.output_ended;
  }) && seen < p.lines.size();
}

int ServiceRig::WaitExit() {
  std::unique_lock lock(mu_);
  Process& p = *processes_[0];
  if (p.pid < 0) return -1;
  if (!changed_.wait_for(lock, Wait(), [&] { return p.exit_status.has_value(); })) {
    ::kill(p.pid, SIGKILL);
    // No time limit is needed, as SIGKILL can't be ignored. The wait releases mu_, which Reap
    // needs to store the status; the result is then 137.
    changed_.wait(lock, [&] { return p.exit_status.has_value(); });
    ADD_FAILURE() << "the service did not end; killed";
  }
  // The output ends with the process (its last lines may still be in the pipe).
  changed_.wait_for(lock, Wait(), [&] { return p.output_ended; });
  return *p.exit_status;
}

void ServiceRig::ReadOutput(Process& p, int fd) {
  std::string partial;
  // Large reads: under load the service writes many lines between two wakes of this reader, and
  // one read takes all of them.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes after the last newline wait here for the next read: "a\nb" and then "c\n" give the
    // lines "a" and "bc".
    partial.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // Taken after read returns, so a silent service doesn't block the other methods.
    std::lock_guard lock(mu_);
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      p.lines.push_back(partial.substr(start, nl - start));
    }
    partial.erase(0, start);
    if (start > 0) changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // A last line without a newline is kept. It goes in before output_ended is set, so whoever sees
  // the flag has all the lines.
  if (!partial.empty()) p.lines.push_back(partial);
  p.output_ended = true;
  changed_.notify_all();
}

void ServiceRig::Reap(Process& p) {
  int status = 0;
  // Blocks for the life of the process, and so runs without the lock.
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  // Uses the shell's convention: exit code 3 stays 3, and death by SIGKILL, signal 9, gives 137.
  p.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  changed_.notify_all();
}

}  // namespace e2e
