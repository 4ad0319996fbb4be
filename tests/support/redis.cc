/*
 * Commands go to a Redis server through hiredis and come back as text, with connection and command
 * errors thrown. TestRedis keeps one connection, switched to its own database number, while
 * RedisCommand opens and frees one for each call. RedisServer forks a redis-server and polls it
 * with RedisCommand until PING is answered. Its pid_ is above 0 just while there is a child to
 * kill and reap.
 */
#include "support/redis.h"

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Databases 1..kDatabases-1 are handed out in turn; dev/test starts the server with that many.
constexpr int kDatabases = 1024;

redisContext* Connect(const HostPort& addr) {
  // Two seconds bound the connecting and, set again below, the wait for a reply.
  timeval tv{2, 0};
  redisContext* c = redisConnectWithTimeout(addr.host.c_str(), addr.port, tv);
  if (c == nullptr || c->err) {
    std::string err = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    throw std::runtime_error("connect to redis " + addr.Text() + ": " + err);
  }
  redisSetTimeout(c, tv);
  return c;
}

std::string ReplyText(redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "<nil>";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      // Nested arrays are flattened: 1, [2, nil] becomes "1\n2\n<nil>".
      for (size_t i = 0; i < r->elements; ++i) {
        if (i) out += "\n";
        out += ReplyText(r->element[i]);
      }
      return out;
    }
    default:
      // Status, string and error replies end here; the explicit length keeps zero bytes inside a
      // value.
      return std::string(r->str, r->len);
  }
}

std::string Run(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  // A null reply means the connection itself failed; a refused command comes back as an error
  // reply and is thrown further down, after the reply is freed.
  if (r == nullptr) throw std::runtime_error(std::string("redis: ") + c->errstr);
  std::string text = ReplyText(r);
  bool err = r->type == REDIS_REPLY_ERROR;
  freeReplyObject(r);
  if (err) throw std::runtime_error("redis: " + text);
  return text;
}

}  // namespace

TestRedis::TestRedis() : addr_(RedisAddr()), prefix_(UniqueName("t") + ":") {
  ctx_ = Connect(addr_);
  long n = std::stol(Run(ctx_, {"INCR", "pay_test:next_db"}));
  // INCR is atomic, so test programs running side by side draw different numbers. The result stays
  // in 1..1023: n = 1022 gives 1023, n = 1023 gives 1. Database 0, which holds the counter, is
  // thus not flushed.
  db_ = static_cast<int>(n % (kDatabases - 1)) + 1;
  Run(ctx_, {"SELECT", std::to_string(db_)});
  // Clears what a test that ended without its destructor left under this number.
  Run(ctx_, {"FLUSHDB"});
}

TestRedis::~TestRedis() {
  try {
    Run(ctx_, {"FLUSHDB"});
  } catch (...) {
  }
  redisFree(ctx_);
}

std::string TestRedis::Command(const std::vector<std::string>& args) { return Run(ctx_, args); }

std::string RedisCommand(const HostPort& addr, const std::vector<std::string>& args,
                         const std::string& password) {
  redisContext* c = Connect(addr);
  try {
    if (!password.empty()) Run(c, {"AUTH", password});
    std::string out = Run(c, args);
    redisFree(c);
    return out;
  } catch (...) {
    redisFree(c);
    throw;
  }
}

RedisServer::RedisServer() : port_(FreePort()) { Start(); }

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Start() {
  if (pid_ > 0) return;
  std::string port = std::to_string(port_);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(127);
    execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save",
           "", "--appendonly", "no", "--loglevel", "warning", "--dir", dir_.path().c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork redis-server failed");
  pid_ = pid;
  for (int i = 0; i < 500; ++i) {
    try {
      // Refused connections are expected while the server starts; the loop swallows them and tries
      // again.
      if (RedisCommand(addr(), {"PING"}) == "PONG") return;
    } catch (...) {
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped already, so Stop must not signal this pid.
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  throw std::runtime_error("redis-server did not answer PING");
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // Waiting for the end frees the port before a later Start binds it again.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace testsupport
