// The TCP transport over loopback: whole writes from many tasks, closing blocked calls, end of
// stream, connection settings and the error kinds of accept.
#include "pelmar/transport/socket/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <map>

#include "base/chan.h"
#include "base/task.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/slots.h"
#include "server_fixtures.h"
#include "support/env.h"

namespace pelmar::transport::socket {
namespace {

using servertest::kTestTimeout;

// Every test gets a fixture of its own, so its listener and address are never shared with another
// test. SetUp uses ASSERT, so a failed Listen skips the test body instead of letting it dial an
// address with no listener.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    ASSERT_TRUE(listener_.Listen("tcp", addr_).has_value());
  }

  // A dialed socket and the server's end of it.
  std::pair<std::shared_ptr<Transporter>, std::shared_ptr<Transporter>> Pair() {
    // Dialing before accepting does not block for good on one task: the kernel completes the
    // loopback handshake in the listen backlog, and Accept then picks the connection up. EXPECT
    // stands in for ASSERT because ASSERT needs a function that returns void.
    auto dialed = std::make_shared<Socket>();
    EXPECT_TRUE(dialed->Dial("tcp", addr_).has_value());
    base::Result<std::shared_ptr<Transporter>> accepted = listener_.Accept();
    EXPECT_TRUE(accepted.has_value());
    return {dialed, accepted.value_or(nullptr)};
  }

  std::string addr_;
  ServerSocket listener_;
};

// The descriptor of this process's socket whose local end is local ("ip:port") and, when given,
// whose peer is remote.
int FdOf(const std::string& local, const std::string& remote = "") {
  // The port is stored in network byte order, so ntohs is needed before printing. The bytes 0x1F
  // 0x90 then read as 8080 whatever the host order.
  auto text = [](const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  };
  // Numbers that are closed or are not sockets make getsockname fail and are passed over, as are
  // sockets of other families. A descriptor of 4096 or more would not be found.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
      continue;
    }
    if (text(a) != local) continue;
    sockaddr_in p{};
    // len is an in-out argument that getsockname has overwritten, so it is set again before the
    // next call.
    len = sizeof p;
    bool has_peer = getpeername(fd, reinterpret_cast<sockaddr*>(&p), &len) == 0;
    // Both ends of a connection live in this process, and an accepted socket has the same local
    // address as its listener. The peer tells them apart: with no remote given, a match must be
    // unconnected, which selects the listener.
    if (remote.empty() ? !has_peer : (has_peer && text(p) == remote)) return fd;
  }
  return -1;
}

int Option(int fd, int level, int name) {
  // If getsockopt fails, v stays -1, which equals none of the values the tests expect.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

TEST_F(SocketTest, ConcurrentWritesNeverInterleave) {
  auto [writer, reader] = Pair();
  // A small send buffer makes every write wait for the reader many times over, which is where
  // unguarded writes would interleave.
  int small = 4096;
  setsockopt(FdOf(writer->LocalAddr(), writer->RemoteAddr()), SOL_SOCKET, SO_SNDBUF, &small,
             sizeof small);
  constexpr int kWriters = 4;
  constexpr int kChunks = 4;
  constexpr size_t kChunk = 64 * 1024;
  base::WaitGroup wg;
  for (int w = 0; w < kWriters; ++w) {
    wg.Add();
    base::Go([&, w] {
      // A chunk is one letter repeated, 'a' for writer 0 up to 'd' for writer 3, so a foreign byte
      // inside a chunk shows. At 64 KiB it is 16 times the requested send buffer.
      std::string chunk(kChunk, static_cast<char>('a' + w));
      for (int i = 0; i < kChunks; ++i) (void)writer->Write(chunk);
      wg.Done();
    });
  }
  std::string got(kChunk, '\0');
  std::map<char, int> chunks;
  for (int i = 0; i < kWriters * kChunks; ++i) {
    // If writes are whole, chunk borders fall at multiples of 64 KiB whichever writer goes first,
    // so reading exactly one chunk at a time must give a single letter.
    if (!ReadFull(*reader, got).has_value() || got.find_first_not_of(got[0]) != std::string::npos) {
      ADD_FAILURE() << "chunk " << i << " is short or mixed";
      break;
    }
    ++chunks[got[0]];
  }
  EXPECT_EQ(chunks, (std::map<char, int>{{'a', 4}, {'b', 4}, {'c', 4}, {'d', 4}}));
  (void)reader->Close();  // lets writers that are still blocked fail out
  // The tasks hold references to this function's locals, so it must not return before they finish.
  // Closing the reader has to come first, or a writer stuck on a full buffer would keep this
  // waiting.
  wg.Wait();
}

TEST_F(SocketTest, CloseWakesABlockedAcceptAndRead) {
  auto [dialed, accepted] = Pair();
  // The channel is shared by pointer and captured by value, so it outlives this function if an
  // ASSERT returns early while the task is still running.
  auto read_result = std::make_shared<base::Chan<std::string>>(1);
  base::Go([accepted, read_result] {
    char buf[16];
    base::Result<size_t> n = accepted->Read(buf);
    read_result->Send(n ? "read data" : n.error().Text());
  });
  auto accept_result = std::make_shared<base::Chan<std::string>>(1);
  base::Go([this, accept_result] {
    base::Result<std::shared_ptr<Transporter>> c = listener_.Accept();
    accept_result->Send(c ? "accepted" : c.error().Text());
  });

  // Nothing makes sure that the two tasks are already blocked at this point. A close that arrives
  // before the call and one that arrives during it must both end in the same error text.
  ASSERT_TRUE(accepted->Close().has_value());
  ASSERT_TRUE(listener_.Close().has_value());
  std::string text;
  // The wait is bounded, so a call that is never woken fails the test instead of hanging it.
  ASSERT_EQ(read_result->RecvFor(text, kTestTimeout), base::ChanOp::kOk);
  EXPECT_NE(text.find("use of closed network connection"), std::string::npos) << text;
  ASSERT_EQ(accept_result->RecvFor(text, kTestTimeout), base::ChanOp::kOk);
  EXPECT_NE(text.find("use of closed network connection"), std::string::npos) << text;
}

TEST_F(SocketTest, PeerCloseIsTheEndOfTheStream) {
  auto [dialed, accepted] = Pair();
  ASSERT_TRUE(dialed->Close().has_value());
  codec::proto::Init();
  protocol::tcp::TCPProtocol protocol;
  base::Result<std::unique_ptr<Message>> m = protocol.DecodeMessage(*accepted);
  ASSERT_FALSE(m.has_value());
  // The peer closed before sending a byte of a frame, so the error must be the end-of-stream value
  // itself, which callers can match with Is, and not some other read failure.
  EXPECT_TRUE(m.error().Is(base::ErrEOF())) << m.error().Text();
}

TEST_F(SocketTest, WithoutConnectionOrListenerCloseSucceeds) {
  Socket never;
  EXPECT_TRUE(never.Close().has_value());

  Socket refused;
  std::string free_addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  base::Status st = refused.Dial("tcp", free_addr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "dial tcp " + free_addr + ": connect: connection refused");
  EXPECT_TRUE(refused.Close().has_value());

  ServerSocket idle;
  EXPECT_TRUE(idle.Close().has_value());
  ServerSocket taken;
  // The fixture's listener still holds addr_. SO_REUSEADDR does not let a second socket listen
  // there while the first one is listening.
  st = taken.Listen("tcp", addr_);
  ASSERT_FALSE(st.has_value()) << "the address is in use";
  EXPECT_EQ(st.error().Text(), "listen tcp " + addr_ + ": address already in use");
}

TEST_F(SocketTest, ConnectionsSendAtOnceAndProbeIdlePeers) {
  auto [dialed, accepted] = Pair();
  // Socket options belong to one end, so the dialing path and the accepting path are checked
  // separately. The two keepalive times are in seconds.
  for (const auto& t : {dialed, accepted}) {
    SCOPED_TRACE(t == dialed ? "dialed" : "accepted");
    int fd = FdOf(t->LocalAddr(), t->RemoteAddr());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  }
  EXPECT_EQ(dialed->RemoteAddr(), addr_);
  EXPECT_EQ(accepted->LocalAddr(), addr_);
  int listener = FdOf(addr_);
  ASSERT_GE(listener, 0);
  EXPECT_EQ(Option(listener, SOL_SOCKET, SO_REUSEADDR), 1);
}

TEST(SocketAcceptErrors, TemporaryOnesAreTold) {
  // The kinds marked true pass with time or concern one connection, so accepting again can
  // succeed. The false ones mean that the listening socket itself is closed or unusable.
  const struct {
    const char* text;
    bool temporary;
  } cases[] = {
      {"accept tcp 127.0.0.1:9000: too many open files", true},
      {"accept tcp 127.0.0.1:9000: too many open files in system", true},
      {"accept tcp 127.0.0.1:9000: resource temporarily unavailable", true},
      {"accept tcp 127.0.0.1:9000: connection timed out", true},
      {"accept tcp 127.0.0.1:9000: connection reset by peer", true},
      {"accept tcp 127.0.0.1:9000: software caused connection abort", true},
      {"accept tcp 127.0.0.1:9000: interrupted system call", true},
      {"accept tcp 127.0.0.1:9000: i/o timeout", true},
      {"accept tcp 127.0.0.1:9000: use of closed network connection", false},
      {"accept tcp 127.0.0.1:9000: bad file descriptor", false},
      {"accept tcp 127.0.0.1:9000: invalid argument", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryAcceptError(c.text), c.temporary) << c.text;
}

TEST(SocketInit, InstallsMakersOfFreshTransports) {
  Init();
  std::shared_ptr<Transporter> a = GetTransporter();
  std::shared_ptr<Transporter> b = GetTransporter();
  // Both pointers are still held here, so a reused address cannot make two transports look like
  // one. The server check below keeps l alive for the same reason.
  EXPECT_NE(a, b);
  EXPECT_NE(dynamic_cast<Socket*>(a.get()), nullptr);
  EXPECT_EQ(a->RemoteAddr(), "") << "not connected";
  std::shared_ptr<ServerTransporter> l = GetServerTransporter();
  EXPECT_NE(l, GetServerTransporter());
  EXPECT_NE(dynamic_cast<ServerSocket*>(l.get()), nullptr);
}

}  // namespace
}  // namespace pelmar::transport::socket
