/*
 * Tests the HTTP client against a real server on a loopback port and against raw peers that answer
 * with fixed bytes. The fixture starts the server before a test and stops it afterwards. A
 * complete answer counts as a result even when its status is 404, while connection, parse, timeout
 * and size failures come back as errors whose whole text is compared.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/event.h"
#include "platform/http/raw_peer.h"
#include "platform/http/server.h"
#include "support/env.h"

namespace platform::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/missing", [](Context& c) {
      c.SetHeader("X-Reason", "gone");
      c.String(404, "nope");
    });
    server_.Post("/friend", [](Context& c) {
      c.String(200, c.Body() + "|" + c.Header("Content-Type") + "|" + c.Header("Verify-Header") +
                        "|" + std::to_string(c.Headers().count("Verify-Header")));
    });
    server_.Get("/moved", [](Context& c) { c.Redirect(302, "/missing"); });
    server_.Get("/big", [](Context& c) { c.String(200, std::string(100, 'x')); });
    server_.Get("/slow", [this](Context& c) {
      release_.WaitFor(seconds(10));
      c.String(200, "late");
    });
    ASSERT_TRUE(server_.Start("127.0.0.1:0").has_value());
  }
  void TearDown() override {
    // Must come before Stop(): a /slow handler may still be waiting after its client has given up,
    // and would otherwise hold on for up to 10 s.
    release_.Set();
    server_.Stop();
  }
  std::string Url(const std::string& path) { return "http://" + server_.LoopbackAddress() + path; }

  Server server_;
  base::Event release_;
};

TEST_F(HttpClientTest, AnyStatusIsAnAnswerWithHeadersAndBody) {
  Client client(seconds(5));
  auto r = client.Get(Url("/missing"));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->Header("x-reason"), "gone");

  // The client follows the 302 itself, so the caller sees the 404 of /missing.
  auto moved = client.Get(Url("/moved"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 404);
  EXPECT_EQ(moved->body, "nope");
}

TEST_F(HttpClientTest, PostFormSendsTheBodyAsItIsWithCanonicalHeaderNames) {
  Client client(seconds(5));
  // The header goes out in capitals and is found once as Verify-Header, hence the final 1.
  auto r = client.PostForm(Url("/friend"), "goods=friend_group_1&orderid=a b",
                           {{"VERIFY-HEADER", "VERIFYSTRING=abc;RANDOM=r;"}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->body,
            "goods=friend_group_1&orderid=a b|application/x-www-form-urlencoded|"
            "VERIFYSTRING=abc;RANDOM=r;|1");
}

TEST_F(HttpClientTest, FailuresNameMethodUrlAndReason) {
  int closed_port = testsupport::FreePort();
  testing::ScriptedPeer hang_up("");
  testing::ScriptedPeer garbage("garbage\r\n\r\n");
  // Promises 10 body bytes and sends 3, so the end is unexpected; hang_up sends nothing at all,
  // which is a plain EOF.
  testing::ScriptedPeer cut("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  struct Case {
    std::string url, reason;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/x",
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"http://127.0.0.1:" + std::to_string(hang_up.port()) + "/", "EOF"},
      {"http://127.0.0.1:" + std::to_string(garbage.port()) + "/", "malformed HTTP response"},
      {"http://127.0.0.1:" + std::to_string(cut.port()) + "/", "unexpected EOF"},
      {Url("/slow"), "i/o timeout"},
  };
  // Runs out while /slow is still waiting, which gives the timeout case.
  Client client(milliseconds(300));
  for (const auto& c : cases) {
    auto r = client.Get(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().Text(), "Get \"" + c.url + "\": " + c.reason);
  }
}

TEST_F(HttpClientTest, BodyBeyondTheLimitFails) {
  // The 100 bytes of /big exceed the limit, and the call fails instead of returning a shortened
  // body.
  Client client(ClientOptions{.timeout = seconds(5), .max_body_bytes = 10});
  auto r = client.Get(Url("/big"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Get \"" + Url("/big") + "\": answer body longer than 10 bytes");
}

}  // namespace
}  // namespace platform::http
