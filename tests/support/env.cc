#include "support/env.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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
  // Ports below the kernel's ephemeral range: outgoing connections never take their local port
  // from there, so a port a test server gave up stays free for its restart on the same port.
  // The range starts at 32768 unless the host says otherwise.
  int ephemeral_low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int low = 0, high = 0;
    if (std::fscanf(f, "%d %d", &low, &high) == 2 && low > 12000) ephemeral_low = low;
    std::fclose(f);
  }
  thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> pick(10000, ephemeral_low - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(pick(rng)));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return ntohs(addr.sin_port);
  }
  throw std::runtime_error("FreePort: no free port below the ephemeral range");
}

}  // namespace testsupport
