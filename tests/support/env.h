// Where the shared test servers that dev/test starts listen.
#pragma once

#include <string>

namespace testsupport {

struct HostPort {
  std::string host;
  int port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

// PAY_TEST_MYSQL and PAY_TEST_REDIS ("host:port"); a test that needs one and finds it unset
// fails with a message that says to run the tests through dev/test.
HostPort MysqlAddr();
HostPort RedisAddr();

// A name no other test of any process uses at the same time: "<prefix>_<pid>_<counter>_<random>".
std::string UniqueName(const std::string& prefix);

// A TCP port on loopback that was free a moment ago, below the kernel's ephemeral range (so no
// outgoing connection takes it meanwhile).
int FreePort();

}  // namespace testsupport
