// The socket layer's error texts and wake-ups on loopback.
#include "platform/net/conn.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace platform::net {
namespace {

// A connected pair on loopback: {dialled end, accepted end}.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(Listener& l) {
  // Accept blocks, so it runs on a thread of its own while this one dials.
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
  auto dialled = Dial("tcp4", "127.0.0.1:" + std::to_string(l.Port()));
  EXPECT_TRUE(dialled) << dialled.error().Text();
  auto a = accepted.get();
  EXPECT_TRUE(a) << a.error().Text();
  return {std::move(*dialled), std::move(*a)};
}

TEST(NetConn, DialRefusedNamesTheAddress) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  // Port 0 let the system choose, so the real port has to be read before the listener is
  // destroyed.
  std::string addr = "127.0.0.1:" + std::to_string((*l)->Port());
  l->reset();  // nothing listens there any more
  auto c = Dial("tcp4", addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp4 " + addr + ": connect: connection refused");
  // An address without a port fails before any connection is tried, so the text has no connect
  // part.
  auto bad = Dial("tcp4", "127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "dial tcp4: address 127.0.0.1: missing port");
}

TEST(NetConn, ReadsFullOrTellsHowTheStreamEnded) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  {
    auto [client, server] = Pair(**l);
    ASSERT_TRUE(server->WriteAll("abcdef"));
    char buf[4];
    ASSERT_TRUE(client->ReadFull(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "abcd");
    server->Close();
    // Four of the six bytes are already read, so this call gets "ef" and then the end. A stream
    // that ends inside a requested block is an unexpected EOF.
    auto st = client->ReadFull(buf, 4);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "unexpected EOF");
    EXPECT_TRUE(st.error().Is(base::ErrUnexpectedEOF()));
  }
  {
    auto [client, server] = Pair(**l);
    // Closed without sending a byte: the stream ends before the block begins, which gives the
    // plain EOF.
    server.reset();
    char buf[4];
    auto st = client->ReadFull(buf, 4);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(base::ErrEOF()));
  }
}

TEST(NetConn, CloseWakesABlockedReadAndDeadlinesTimeOut) {
  auto l = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [client, server] = Pair(**l);
  // The deadline is a point in time, not a duration per read. It has to be cleared below, or the
  // read meant to block would time out too.
  client->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  char buf[1];
  auto timed = client->Read(buf, 1);
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(ErrTimeout()));
  EXPECT_TRUE(timed.error().Text().ends_with(": i/o timeout")) << timed.error().Text();

  client->SetReadDeadline(std::nullopt);
  auto blocked = std::async(std::launch::async, [&] { return client->Read(buf, 1); });
  // Close may come before or after the other thread has entered Read. The result must be ErrClosed
  // in both orders.
  client->Close();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed()));
  EXPECT_TRUE(r.error().Text().ends_with(": use of closed network connection"));
  auto w = client->WriteAll("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrClosed()));

  // The same rule holds for the listener: closing it ends a pending Accept with ErrClosed.
  auto accept = std::async(std::launch::async, [&] { return (*l)->Accept(); });
  (*l)->Close();
  auto a = accept.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrClosed()));
}

TEST(NetConn, SplitsHostAndPort) {
  // Brackets are taken off the host, and the host may be empty. A missing port or an IPv6 address
  // without brackets gives nullopt.
  EXPECT_EQ(SplitHostPort("127.0.0.1:80"),
            (std::pair<std::string, std::string>{"127.0.0.1", "80"}));
  EXPECT_EQ(SplitHostPort("[::1]:8080"), (std::pair<std::string, std::string>{"::1", "8080"}));
  EXPECT_EQ(SplitHostPort(":0"), (std::pair<std::string, std::string>{"", "0"}));
  EXPECT_EQ(SplitHostPort("host"), std::nullopt);
  EXPECT_EQ(SplitHostPort("::1:80"), std::nullopt);
}

}  // namespace
}  // namespace platform::net
