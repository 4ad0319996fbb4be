#include "e2e/service_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

#include "base/clock.h"
#include "dao/schema.h"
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

void Check(const base::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().Text());
}

}  // namespace

std::chrono::milliseconds Wait() {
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
  pay.nacos_addr = nacos_->Address();
  pay.wait = Wait();
  payplatform_ = std::make_unique<standins::PayPlatform>(pay);
  Check(payplatform_->Start(), "payplatform");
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
    if (ddl.starts_with(create)) ddl.insert(create.size() - 1, "`log`.");
    velmoa_->Exec(ddl);
  }

  // The configuration pointed at all of it.
  std::string mysql = velmoa_->addr().Text();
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
  http_port_ = testsupport::FreePort();
  config_["listen_port"] = http_port_;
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
  config_["kafka"]["brokers"] =
      std::vector<std::string>{kafka_ ? kafka_->Address() : "127.0.0.1:1"};
  std::string rpc = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const char* key : {"server", "nacos"}) {
    config_[key]["addr"] = rpc;
    config_[key]["nacos_ip"] = "127.0.0.1";
    config_[key]["nacos_port"] = nacos_->Port();
  }
}

ServiceRig::~ServiceRig() {
  {
    std::lock_guard lock(mu_);
    if (pid_ > 0 && !exit_status_) ::kill(pid_, SIGKILL);
  }
  if (reaper_.joinable()) reaper_.join();
  if (reader_.joinable()) reader_.join();
}

void ServiceRig::SetCatalogue(const std::string& name, const std::string& text) {
  catalogues_[name] = text;
}

std::string ServiceRig::HttpAddress() const { return "127.0.0.1:" + std::to_string(http_port_); }

void ServiceRig::Launch() {
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(pid_ < 0 || exit_status_) << "the service runs already";
  }
  const bool again = pid_ > 0;
  if (again) {
    // A restart: the last run's output is read to its end and forgotten.
    if (reaper_.joinable()) reaper_.join();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    pid_ = -1;
    exit_status_.reset();
    output_ended_ = false;
    lines_.clear();
  }
  std::stringstream yaml;
  yaml << config_;
  apollo_.PublishContent("pay", "default", "pay.yaml", yaml.str());

  // The service reads its catalogues beside its executable: a link to the binary in a directory
  // of this test's own, with the build's catalogues and the test's replacements.
  namespace fs = std::filesystem;
  fs::path binary = options_.test_routes ? PAY_SERVICE_TEST_BIN : PAY_SERVICE_BIN;
  fs::path bin_dir = dir_.File("bin");
  std::string exe = bin_dir / "pay-service";
  if (!again) {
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
      "apollo_appid=pay",           "apollo_cluster=default",
      "apollo_namespaces=pay.yaml", "apollo_ip=" + apollo_.Address(),
      "apollo_tagname=yaml",        "apollo_onenamespacemode=1",
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("apollo_")) continue;
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  std::string work = dir_.path();

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    // The test process may block signals for its own tasks; the service starts with none.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }
  reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
  reaper_ = std::thread([this] { Reap(); });
}

void ServiceRig::Start() {
  Launch();
  if (testing::Test::HasFatalFailure()) return;
  auto deadline = std::chrono::steady_clock::now() + Wait();
  // Registration in Nacos is the last start-up step; the HTTP task was started before it but
  // may still be binding, so its port is tried until it answers.
  while (!nacos_->WaitUntil([this](const standins::Nacos&) { return Registered(); },
                            std::chrono::milliseconds(100))) {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(exit_status_) << "the service ended while starting:\n"
                               << testing::PrintToString(lines_);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service did not register";
  }
  for (;;) {
    auto r = Request("OPTIONS", "/");
    if (r) {
      // The request logger writes this request's line after every start-up line: once it was
      // read, so were they.
      ASSERT_TRUE(WaitForLine("OPTIONS \"/\"")) << testing::PrintToString(Lines());
      return;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << r.error().Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<platform::http::ClientResponse> ServiceRig::Request(const std::string& method,
                                                                 const std::string& path,
                                                                 const std::string& body) {
  return Request(method, path, body, {});
}

base::Result<platform::http::ClientResponse> ServiceRig::Request(
    const std::string& method, const std::string& path, const std::string& body,
    platform::http::HeaderList headers) {
  platform::http::ClientRequest r;
  r.method = method;
  r.url = "http://" + HttpAddress() + path;
  r.body = body;
  r.headers = std::move(headers);
  return http_.Do(r);
}

void ServiceRig::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

int ServiceRig::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

bool ServiceRig::Registered() const {
  std::string name = Text(config_["server"]["name"]);
  auto [host, port] = Split(Text(config_["server"]["addr"]));
  for (const standins::NacosInstance& i : nacos_->Instances("DEFAULT_GROUP@@" + name)) {
    if (i.ip == host && i.port == static_cast<uint64_t>(port)) return true;
  }
  return false;
}

std::vector<std::string> ServiceRig::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int ServiceRig::LineIndex(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

bool ServiceRig::WaitForLine(const std::string& text) {
  std::unique_lock lock(mu_);
  size_t seen = 0;
  return changed_.wait_for(lock, Wait(), [&] {
    for (; seen < lines_.size(); ++seen) {
      if (lines_[seen].find(text) != std::string::npos) return true;
    }
    return output_ended_;
  }) && seen < lines_.size();
}

int ServiceRig::WaitExit() {
  std::unique_lock lock(mu_);
  if (pid_ < 0) return -1;
  if (!changed_.wait_for(lock, Wait(), [&] { return exit_status_.has_value(); })) {
    ::kill(pid_, SIGKILL);
    changed_.wait(lock, [&] { return exit_status_.has_value(); });
    ADD_FAILURE() << "the service did not end; killed";
  }
  // The output ends with the process (its last lines may still be in the pipe).
  changed_.wait_for(lock, Wait(), [&] { return output_ended_; });
  return *exit_status_;
}

void ServiceRig::ReadOutput(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      lines_.push_back(partial.substr(0, nl));
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  if (!partial.empty()) lines_.push_back(partial);
  output_ended_ = true;
  changed_.notify_all();
}

void ServiceRig::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  changed_.notify_all();
}

}  // namespace e2e
