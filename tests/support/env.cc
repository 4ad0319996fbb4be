#include "support/env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace testsupport {
namespace {

HostPort FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run the tests through dev/test");
  }
  std::string s(v);
  auto colon = s.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error(std::string(name) + ": want host:port");
  return HostPort{s.substr(0, colon), std::stoi(s.substr(colon + 1))};
}

}  // namespace

HostPort MysqlAddr() { return FromEnv("PAY_TEST_MYSQL"); }
HostPort RedisAddr() { return FromEnv("PAY_TEST_REDIS"); }

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(salt % 100000);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("FreePort: bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
