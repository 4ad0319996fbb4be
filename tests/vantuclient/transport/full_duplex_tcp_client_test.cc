// The full-duplex transport against a loopback server that the test drives frame by frame.
#include "vantuclient/transport/full_duplex_tcp_client.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/panic.h"
#include "platform/hprose/envelope.h"
#include "platform/net/conn.h"
#include "support/env.h"

namespace vantuclient::transport {
namespace {

using platform::hprose::ClientContext;
using platform::hprose::InvokeSettings;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Accepts connections, hands every frame it reads to the test and answers what the test says
// on the latest connection.
class LoopbackServer {
 public:
  LoopbackServer() {
    // Port 0 lets the system choose a free port, which Port() and URI() read back from the
    // listener.
    auto l = platform::net::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    // Started in the constructor body, when the mutex, the vectors and the channel that the thread
    // uses already exist, although they are declared after it.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Closing the listener ends AcceptLoop, and after its join no connection or
  // reader can be added. Closing the connections then makes each reader's ReadFrame fail, so the
  // joins finish. Holding mu_ during those joins cannot deadlock, because the readers never take
  // it.
  ~LoopbackServer() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : readers_) t.join();
  }

  std::string URI() const { return "tcp4://127.0.0.1:" + std::to_string(listener_->Port()) + "/"; }
  int Port() const { return listener_->Port(); }

  // The next frame any connection received (bounded wait, so a broken test fails, not hangs).
  Frame Next() {
    Frame f;
    // A timeout records a failure but does not stop the test; the caller still gets a Frame back.
    EXPECT_EQ(frames_.RecvFor(f, 10s), base::ChanOp::kOk) << "no frame arrived";
    return f;
  }
  // True when a frame arrives within d.
  bool Arrives(std::chrono::milliseconds d) {
    // A frame that does arrive is consumed and lost to Next(), so this suits checks that expect
    // silence.
    Frame f;
    return frames_.RecvFor(f, d) == base::ChanOp::kOk;
  }
  void Reply(uint32_t id, std::string_view payload) { WriteRaw(EncodeFrame(id, payload)); }
  void WriteRaw(std::string_view bytes) { EXPECT_TRUE(Latest()->WriteAll(bytes)); }
  // The closed connection stays in conns_, so Accepted() goes on counting it.
  void DropConnection() { Latest()->Close(); }
  int Accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  // Needs at least one accepted connection; the tests ensure that by taking a frame with Next()
  // first. The shared pointer is copied under the lock, so the write or close that follows runs
  // without holding it.
  std::shared_ptr<platform::net::Conn> Latest() {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(conns_.empty());
    return conns_.back();
  }
  void AcceptLoop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<platform::net::Conn> conn = std::move(*c);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      // The thread captures its own shared pointer, which keeps the connection alive for as long
      // as the reader uses it.
      readers_.emplace_back([this, conn] {
        for (;;) {
          auto f = ReadFrame(*conn);
          if (!f) return;
          frames_.Send(std::move(*f));
        }
      });
    }
  }

  std::unique_ptr<platform::net::Listener> listener_;
  std::thread accept_;
  // Guards conns_ and readers_, which the accept thread fills while the test thread looks at them.
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::net::Conn>> conns_;
  std::vector<std::thread> readers_;
  // Shared by the readers of all connections. The room for 1024 frames lets them go on reading
  // while the test is busy elsewhere.
  base::Chan<Frame> frames_{1024};
};

class FullDuplexTest : public ::testing::Test {
 protected:
  // Only creates the client. Each test calls Init() itself, so it can set limits such as
  // MaxPayloadLength before connecting.
  void SetUp() override { client_ = NewFullDuplexTCPClient({server_.URI()}); }

  // One request on its own task.
  std::future<base::Result<std::string>> Call(std::string payload, InvokeSettings settings = {}) {
    // The async policy matters: a deferred task would not run until get(), and server_.Next()
    // would wait in vain for its frame. The payload and settings are owned by the task, and the
    // context lives on its stack.
    return std::async(std::launch::async, [this, payload = std::move(payload), settings] {
      ClientContext ctx(*client_, settings);
      return client_->sendAndReceive(payload, ctx);
    });
  }
  // Blocks the test thread, which also plays the server, so it fits calls that are expected to
  // fail without an answer.
  base::Result<std::string> CallNow(std::string payload) {
    ClientContext ctx(*client_, {});
    return client_->sendAndReceive(payload, ctx);
  }

  // Declared before client_, so the client is destroyed first, while the server is still up.
  LoopbackServer server_;
  std::unique_ptr<FullDuplexTCPClient> client_;
};

TEST(RequestIDs, StartAtOneAndWrap) {
  RequestIDs fresh;
  EXPECT_EQ(fresh.Next(), 1u);
  EXPECT_EQ(fresh.Next(), 2u);
  // The argument is the last id handed out, not the next. Counting from 0xFFFFFFFE gives
  // 0xFFFFFFFF, then wraps through 0 to 1.
  RequestIDs late(0xFFFFFFFEu);
  EXPECT_EQ(late.Next(), 0xFFFFFFFFu);
  EXPECT_EQ(late.Next(), 0u);
  EXPECT_EQ(late.Next(), 1u);
}

TEST_F(FullDuplexTest, FramesCarryIdsThatContinueAcrossReconnects) {
  ASSERT_TRUE(client_->Init());
  // Payload sizes around the one- and two-write frames arrive whole, with ids 1, 2, ...
  uint32_t want_id = 1;
  // Each call is answered before the next starts, which makes the ids predictable: 1 to 5 here,
  // leaving want_id at 6 for the call after the reconnect.
  for (size_t n : {1, 100, 1400, 1401, 5000}) {
    std::string payload(n, static_cast<char>('a' + n % 26));
    auto call = Call(payload);
    Frame f = server_.Next();
    EXPECT_TRUE(f.full_duplex);
    EXPECT_EQ(f.id, want_id++);
    EXPECT_EQ(f.payload, payload);
    server_.Reply(f.id, "re:" + std::to_string(n));
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "re:" + std::to_string(n));
  }
  ASSERT_TRUE(client_->Init());  // a reconnect: a new connection, the ids go on
  auto call = Call("after");
  Frame f = server_.Next();
  EXPECT_EQ(f.id, want_id);
  // Checked after Next(), since the server records a connection before it starts reading from it.
  EXPECT_EQ(server_.Accepted(), 2);
  server_.Reply(f.id, "ok");
  EXPECT_EQ(*call.get(), "ok");
}

TEST_F(FullDuplexTest, AnswersReachTheirCallersInAnyOrder) {
  ASSERT_TRUE(client_->Init());
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(Call("q" + std::to_string(i)));
  std::map<std::string, uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    Frame f = server_.Next();
    // The three tasks race, so which call got which id is learned from the payload.
    ids[f.payload] = f.id;
  }
  // A frame without id and one for an id nobody waits for are dropped, the stream stays whole.
  server_.WriteRaw(std::string("\x00\x00\x00\x02xx", 6));
  // Both unwanted frames precede the real answers on the same stream, so the client has to get
  // past them to complete any call. Id 999 is far from the ids 1 to 3 in use here.
  server_.Reply(999, "stray");
  for (int i = 2; i >= 0; --i) {
    std::string q = "q" + std::to_string(i);
    server_.Reply(ids.at(q), "a" + q);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, "aq" + std::to_string(i));
  }
  // Also shows that the two dropped frames did not lower the count.
  EXPECT_EQ(client_->RequestCount(), 0);
}

TEST_F(FullDuplexTest, TimedOutCallDropsItsLateAnswer) {
  ASSERT_TRUE(client_->Init());
  auto late = Call("late", {.timeout = 50ms});
  // Taking the frame proves that the request went out and keeps its id for the late answer below.
  Frame lf = server_.Next();
  auto r = late.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "timeout");
  EXPECT_TRUE(r.error().Is(platform::hprose::ErrTimeout()));
  EXPECT_EQ(client_->RequestCount(), 0);

  auto b = Call("b");
  auto c = Call("c");
  std::map<std::string, uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    Frame f = server_.Next();
    ids[f.payload] = f.id;
  }
  // With B and C in flight, C's answer lowers the count from 2 to 1. Had the late answer been
  // counted too, it would be 0.
  server_.Reply(lf.id, "too late");
  server_.Reply(ids.at("c"), "C");
  EXPECT_EQ(*c.get(), "C");
  // The late answer was read before C's and counted nothing: only B is in flight.
  EXPECT_EQ(client_->RequestCount(), 1);
  server_.Reply(ids.at("b"), "B");
  EXPECT_EQ(*b.get(), "B");
  EXPECT_EQ(client_->RequestCount(), 0);
}

TEST_F(FullDuplexTest, ClosingFailsEveryPendingCall) {
  struct Case {
    const char* what;
    std::function<void(LoopbackServer&, FullDuplexTCPClient&)> close;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"service closes the socket",
       [](LoopbackServer& s, FullDuplexTCPClient&) { s.DropConnection(); }, "EOF"},
      {"client closes", [](LoopbackServer&, FullDuplexTCPClient& c) { c.Close(); },
       "The Client is already closed"},
  };
  for (const Case& c : cases) {
    // The first row leaves the client closed, so the second row also checks that Init() can open
    // it again.
    ASSERT_TRUE(client_->Init()) << c.what;
    std::vector<std::future<base::Result<std::string>>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(Call("p"));
    // Waits until all three requests have reached the server, so the close hits calls that are
    // truly in flight.
    for (int i = 0; i < 3; ++i) server_.Next();
    c.close(server_, *client_);
    for (auto& call : calls) {
      auto r = call.get();
      ASSERT_FALSE(r) << c.what;
      // Pending calls get the reason of the close: the read error when the peer hangs up, the
      // closed text when the client does it. Calls made afterwards get the closed text in both
      // rows.
      EXPECT_EQ(r.error().Text(), c.error) << c.what;
    }
    auto next = CallNow("after");
    ASSERT_FALSE(next) << c.what;
    EXPECT_EQ(next.error().Text(), "The Client is already closed") << c.what;
    EXPECT_EQ(client_->RequestCount(), 0) << c.what;
  }
}

TEST_F(FullDuplexTest, LimiterHoldsExtraCallsUntilOneEnds) {
  client_->MaxConcurrentRequests = 2;
  ASSERT_TRUE(client_->Init());
  auto a = Call("a");
  auto b = Call("b");
  std::map<std::string, uint32_t> ids;
  for (int i = 0; i < 2; ++i) {
    Frame f = server_.Next();
    ids[f.payload] = f.id;
  }
  auto c = Call("c");
  EXPECT_FALSE(server_.Arrives(100ms)) << "a third request went out past the limit of 2";
  // The waiting call is not counted as a request while the limiter holds it.
  EXPECT_EQ(client_->RequestCount(), 2);
  server_.Reply(ids.at("b"), "B");
  EXPECT_EQ(*b.get(), "B");
  // B's end frees one slot while A is still unanswered, and that is enough to let C out.
  Frame fc = server_.Next();
  EXPECT_EQ(fc.payload, "c");
  server_.Reply(fc.id, "C");
  server_.Reply(ids.at("a"), "A");
  EXPECT_EQ(*c.get(), "C");
  EXPECT_EQ(*a.get(), "A");
}

TEST_F(FullDuplexTest, OversizedAnswerClosesTheConnectionWithAClearError) {
  client_->MaxPayloadLength = 64;
  ASSERT_TRUE(client_->Init());
  auto call = Call("x");
  Frame f = server_.Next();
  // One byte over the limit. The call that waits for the answer gets the size error itself; later
  // calls find the client closed.
  server_.Reply(f.id, std::string(65, 'y'));
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "vantu frame of 65 bytes exceeds the limit of 64 bytes");
  auto next = CallNow("after");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "The Client is already closed");
}

TEST_F(FullDuplexTest, FailedInitLeavesTheClientClosed) {
  auto refused =
      NewFullDuplexTCPClient({"tcp4://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/"});
  auto st = refused->Init();
  ASSERT_FALSE(st);
  // Only part of the text is checked, since the rest belongs to the dial error.
  EXPECT_NE(st.error().Text().find("connection refused"), std::string::npos) << st.error().Text();
  ClientContext ctx(*refused, {});
  auto r = refused->sendAndReceive("x", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "The Client is already closed");
}

TEST(FullDuplexURIs, SetURIListChecksSchemes) {
  struct Case {
    std::vector<std::string> uris;
    std::string error;  // "" when accepted
  };
  // Schemes must match exactly across the list: tcp4 and tcp count as different protocols, while
  // two tcp4 addresses or a lone tcp6 one are accepted.
  const std::vector<Case> cases = {
      {{}, "uriList must contain at least one uri"},
      {{"http://127.0.0.1:80/"}, "This client desn't support http scheme."},
      {{"tcp4://127.0.0.1:1/", "tcp://127.0.0.1:2/"}, "Not support multiple protocol"},
      {{"tcp4://127.0.0.1:1/", "tcp4://127.0.0.1:2/"}, ""},
      {{"tcp6://[::1]:1/"}, ""},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // The list is checked in the constructor, which raises a Panic, so a refused list leaves no
      // client object. Init() is not called, and no server is needed.
      FullDuplexTCPClient client(c.uris);
      EXPECT_EQ(client.URIList().size(), c.uris.size());
    } catch (const base::Panic& p) {
      got = p.what();
    }
    EXPECT_EQ(got, c.error);
  }
}

// The Hprose client chain on top of the transport: a handler's context value reaches the
// after-filter, the encoded call crosses the wire, the reply is decoded.
TEST_F(FullDuplexTest, CarriesHproseCallsThroughTheChain) {
  client_->AddInvokeHandler([](std::string_view name, platform::hprose::List& args,
                               ClientContext& ctx,
                               const platform::hprose::NextInvokeHandler& next) {
    // Both handlers receive the context of the same call, which is how this value reaches the
    // filter below.
    ctx.SetString("clientinfo", "|1|2|3");
    return next(name, args, ctx);
  });
  client_->AddAfterFilterHandler([](std::string_view request, ClientContext& ctx,
                                    const platform::hprose::NextFilterHandler& next) {
    // The zero byte is appended as a char; a "\0" string literal would append nothing. The request
    // goes out as "app|1|2|3", a zero byte, then the encoded call.
    return next("app" + ctx.GetString("clientinfo") + '\0' + std::string(request), ctx);
  });
  ASSERT_TRUE(client_->Init());
  // Runs on its own task because the test thread has to act as the server while Invoke waits.
  auto call = std::async(std::launch::async, [&] { return client_->Invoke("hello", {"world"}); });
  Frame f = server_.Next();
  std::string prefix = std::string("app|1|2|3") + '\0';
  ASSERT_TRUE(f.payload.starts_with(prefix));
  // The decoder gets the bytes after the prefix, since the prefix is not part of the Hprose
  // encoding.
  auto calls = platform::hprose::DecodeCalls(f.payload.substr(prefix.size()));
  ASSERT_TRUE(calls) << calls.error().Text();
  EXPECT_EQ((*calls)[0].name, "hello");
  // The answer is built from the decoded argument, so "Hello world!" also proves that "world"
  // crossed the wire intact.
  server_.Reply(f.id, platform::hprose::EncodeReply({platform::hprose::Reply::Result(
                          "Hello " + *(*calls)[0].args[0].AsString() + "!")}));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)[0].AsString(), "Hello world!");

  auto stopped = std::async(std::launch::async, [&] { return client_->Invoke("hello", {"x"}); });
  Frame g = server_.Next();
  // An Hprose error is a normal frame to the transport; Invoke turns it into a failed result with
  // the same text.
  server_.Reply(g.id,
                platform::hprose::EncodeReply({platform::hprose::Reply::Error("service stopped")}));
  auto e = stopped.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "service stopped");
}

}  // namespace
}  // namespace vantuclient::transport
