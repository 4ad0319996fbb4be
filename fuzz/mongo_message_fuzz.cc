// The MongoDB stand-in's message reader: the input is sent as the byte stream of one client
// connection to a fresh stand-in (so a finding replays alone), and the answers are read until the
// stand-in ends the connection. Every answer must be a well-formed reply of the declared length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "platform/net/conn.h"
#include "standins/mongo/mongo.h"

namespace {

using namespace std::chrono_literals;
namespace net = platform::net;

int32_t ReadI32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return static_cast<int32_t>(v);
}

// A connection to the stand-in whose writing half the target closes itself (net::Conn closes
// both halves at once).
int Connect(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A signal (the fuzzer's timer) can interrupt the connect, which then goes on by itself.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    FUZZ_CHECK(errno == EINTR);
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&p, 1, 10'000) < 0) FUZZ_CHECK(errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
  }
  // Closed with a reset rather than a wait of its own, which would keep the port in use.
  const linger no_wait{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  return fd;
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the stand-in ended the connection first
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  standins::Mongo mongo;
  FUZZ_CHECK(mongo.Start(0).has_value());
  const int fd = Connect(mongo.Address());
  net::Conn c(fd);
  // A stand-in that neither answers nor closes within this time hangs.
  c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  // Written while the answers are read, so neither side waits on a full socket buffer.
  std::thread writer([&] { SendAll(fd, data, size); });
  for (;;) {
    char head[16];
    base::Status st = c.ReadFull(head, sizeof head);
    if (!st) {
      FUZZ_CHECK(!st.error().Text().contains("i/o timeout"));
      break;
    }
    const int32_t length = ReadI32(head);
    FUZZ_CHECK(length >= 16 && length <= 48'000'000);
    std::string body(static_cast<size_t>(length - 16), '\0');
    st = c.ReadFull(body.data(), body.size());
    FUZZ_CHECK(st.has_value() || !st.error().Text().contains("i/o timeout"));
    if (!st) break;
  }
  writer.join();
  c.Close();
  mongo.Stop();
  return 0;
}
