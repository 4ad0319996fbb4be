/*
 * Runs a socket against a real loopback connection on which the test plays the server through
 * Line. Frames go out with Encode and come back through Decode, while the socket's own tasks read,
 * dispatch to handlers and send heartbeats when the line is idle. Handlers and the heartbeat
 * interval are set before Run, and what handlers touch is shared or outlives them. The cases cover
 * heartbeat timing, failing handlers, split messages and the ways a line can end, where the close
 * handler must run once.
 */
#include "ziruvar/prop/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/event.h"
#include "base/panic.h"
#include "platform/net/conn.h"
#include "ziruvar/prop/codec.h"
#include "ziruvar/prop/test_logger.h"

namespace ziruvar::prop {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace net = platform::net;

// Lets Decode read from a connection. It keeps only a reference, so the connection must outlive
// it.
class ConnReader : public StreamReader {
 public:
  explicit ConnReader(net::Conn& c) : c_(c) {}
  base::Status ReadFull(char* dst, size_t n) override { return c_.ReadFull(dst, n); }

 private:
  net::Conn& c_;
};

// A connected loopback pair: the socket's end and the end the test plays the prop server on.
struct Line {
  // Port 0 lets the system pick a free port. Dial can finish before Accept is called, as the
  // listener's queue takes the connection, so one thread is enough. The listener goes away here;
  // the accepted pair stays connected.
  Line() {
    auto l = net::Listen("tcp4", "127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    auto c = net::Dial("tcp4", (*l)->Addr(), 2s);
    EXPECT_TRUE(c.has_value());
    auto p = (*l)->Accept();
    EXPECT_TRUE(p.has_value());
    ours = std::move(*c);
    peer = std::move(*p);
    peer_addr = (*l)->Addr();
  }

  // The next message from the socket; nullopt when none came within d.
  std::optional<Message> Read(std::chrono::milliseconds d = 5s) {
    // A decode error, a closed stream and a timeout all give nullopt; the caller cannot tell them
    // apart.
    peer->SetReadDeadline(std::chrono::steady_clock::now() + d);
    ConnReader r(*peer);
    auto got = Decode(r, state);
    if (!got || !got->has_value()) return std::nullopt;
    return std::move(**got);
  }
  void Write(uint16_t id, std::string body) {
    Message m = NewMessage(id);
    m.SetBody(std::move(body));
    std::string frame;
    Encode(m, frame);
    // ASSERT leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_TRUE(peer->WriteAll(frame).has_value());
  }

  std::unique_ptr<net::Conn> ours;
  std::unique_ptr<net::Conn> peer;
  std::string peer_addr;
  subMsgBuffer state;
};

std::string LE32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

TEST(PropSocketTest, NewSocketWritesTheQueueDefaultBack) {
  Line line;
  Config config;
  auto s = NewSocket(std::move(line.ours), config);
  // The config is taken by reference and its unset limit is filled in.
  EXPECT_EQ(config.MaxConcurrentRequests, 2048);
  EXPECT_EQ(s->Heartbeat().sent.load(), false);
  EXPECT_EQ(s->Heartbeat().delay.load(), 0u);
}

TEST(PropSocketTest, IdleHeartbeatCarriesItsTsAndTheDelayOfTheLastReply) {
  // ts is the process time in ms since the socket was made, delay the time the last reply took:
  // sent at 10000, answered 40 later, so the next heartbeat says 10040 and 40.
  const struct {
    int64_t idle_ms;  // process time between the socket's making and the first heartbeat
    uint32_t ts1;
    int64_t reply_ms;  // time the reply takes
    uint32_t ts2;
    uint32_t delay2;
  } cases[] = {
      {10000, 10000, 40, 10040, 40},
      // Past 4,000,000,000 ms the heartbeat clock starts again near 0.
      {4000000001, 0, 7, 7, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle_ms);
    base::FakeClock clock(base::FromUnixSeconds(1700000000));
    base::SetClock(&clock);
    Line line;
    Config config;
    auto s = NewSocket(std::move(line.ours), config);
    s->SetHeartbeatInterval(20ms);
    // Advanced after the socket is made and before Run, so the first heartbeat finds exactly
    // idle_ms elapsed.
    clock.Advance(std::chrono::milliseconds(c.idle_ms));
    s->Run();

    auto hb = line.Read();
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(hb->GetMessageID(), 65535);
    // 8 bytes of header, 4 of ts and 4 of delay.
    EXPECT_EQ(hb->GetHeader().Len, 16);
    EXPECT_EQ(hb->GetHeader().Flag, 0x46);
    EXPECT_EQ(hb->GetBody(), LE32(c.ts1) + LE32(0));

    // While it is not answered no second heartbeat leaves, and the socket stays open.
    EXPECT_FALSE(line.Read(150ms).has_value());
    EXPECT_FALSE(s->IsClosed());

    // The clock moves before the reply is written, or the delay could be measured as 0.
    clock.Advance(std::chrono::milliseconds(c.reply_ms));
    line.Write(65535, LE32(c.ts1));  // a reply need only begin with the ts
    auto hb2 = line.Read();
    ASSERT_TRUE(hb2.has_value());
    EXPECT_EQ(hb2->GetBody(), LE32(c.ts2) + LE32(c.delay2));

    // Closed while the fake clock is still installed, as the heartbeat reads it.
    s->Close({true});
    base::SetClock(nullptr);
  }
}

TEST(PropSocketTest, HandlersRunPerMessageAndTheirFailuresAreLoggedAndSurvived) {
  TestLogger log;
  Line line;
  Config config;
  auto s = NewSocket(std::move(line.ours), config);
  // Shared with the handler tasks, which may still be inside Set when the test ends.
  auto handled = std::make_shared<base::Event>();
  s->RegisterHandler(100, [handled](Socket&, Message& m) -> base::Status {
    if (m.GetBody() == "boom") throw base::Panic("boom");
    handled->Set();
    return {};
  });
  s->RegisterHandler(101, [](Socket&, Message&) -> base::Status { return base::Fail("bad"); });
  s->Run();

  line.Write(77, "no handler");
  // A part that announces a zero size: no message, the next frame is read.
  std::string part;
  // Len 36 is the 8-byte header and the 28-byte part header with no data after them.
  MsgHeader{.Len = 36, .MessageID = 100, .Flag = kFlagSubpack, .Offset = 8}.AppendTo(part);
  MsgSubpackHeader{}.AppendTo(part);
  ASSERT_TRUE(line.peer->WriteAll(part).has_value());
  line.Write(100, "boom");
  line.Write(101, "");
  line.Write(65535, "ab");  // a heartbeat reply without its ts
  // Sent last, so its handler shows that the reader outlived the failures before it.
  line.Write(100, "ok");

  ASSERT_TRUE(handled->WaitFor(5s));
  ASSERT_TRUE(log.WaitFor("ERROR [100] handler error: boom"));
  ASSERT_TRUE(log.WaitFor("ERROR [101] bad"));
  ASSERT_TRUE(log.WaitFor("ERROR [65535] handler error: "));
  auto lines = log.Lines();
  // Three failures, three lines: message 77 without a handler and the empty part log nothing.
  EXPECT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_TRUE(s->Heartbeat().sent.load() == false);
  EXPECT_FALSE(s->IsClosed());
  s->Close({true});
}

TEST(PropSocketTest, AnIdleGapBetweenThePartsOfASplitMessageSendsAHeartbeatAndKeepsReading) {
  TestLogger log;
  Line line;
  Config config;
  auto s = NewSocket(std::move(line.ours), config);
  s->SetHeartbeatInterval(30ms);
  auto got = std::make_shared<base::Chan<std::string>>(1);
  s->RegisterHandler(100, [got](Socket&, Message& m) -> base::Status {
    got->TrySend(m.GetBody());
    return {};
  });
  s->Run();

  Message m = NewMessage(100);
  std::string body(9000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  m.SetBody(body);
  std::string frames;
  Encode(m, frames);
  // The 9000 bytes are sent as parts of 6000 and 3000; the first frame is 6000 data bytes plus 8
  // and 28 of headers.
  const size_t first = 6000 + 8 + 28;
  ASSERT_GT(frames.size(), first);
  ASSERT_TRUE(line.peer->WriteAll(frames.substr(0, first)).has_value());
  // The line stays idle after the first part until the socket has sent its heartbeat.
  auto hb = line.Read();
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->GetMessageID(), 65535);
  ASSERT_TRUE(line.peer->WriteAll(frames.substr(first)).has_value());

  // The idle timeout must not drop the stored first part: the two have to join into the original
  // body.
  std::string whole;
  ASSERT_EQ(got->RecvFor(whole, 5s), base::ChanOp::kOk);
  EXPECT_EQ(whole, body);
  EXPECT_FALSE(s->IsClosed());
  EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());
  s->Close({true});
}

TEST(PropSocketTest, TheLineEndingClosesTheSocketOnceAndRunsTheCloseHandlerWithoutArguments) {
  // A timeout inside a begun frame ends the line, unlike one between frames, which sends a
  // heartbeat. The three bytes of the last case are less than the 8-byte header.
  const struct {
    const char* what;
    std::function<void(Line&)> end;
    std::string log_prefix;  // "" for the peer's address
    const char* log_suffix;
  } cases[] = {
      {"peer closes", [](Line& l) { l.peer->Close(); }, "", ""},
      {"zero length",
       [](Line& l) { ASSERT_TRUE(l.peer->WriteAll("\0\0\x01\0\0\x46\0\x08"s).has_value()); },
       "ERROR message length error", ""},
      {"frame begun, then idle",
       [](Line& l) { ASSERT_TRUE(l.peer->WriteAll("\x10\0\x01"s).has_value()); },
       "ERROR failed to reading message header: ", "i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestLogger log;
    Line line;
    Config config;
    auto s = NewSocket(std::move(line.ours), config);
    s->SetName("prop");
    s->SetHeartbeatInterval(30ms);
    struct Seen {
      std::atomic<int> calls{0};
      // Starts at 99 so that a later 0 can only come from the handler.
      std::atomic<size_t> nargs{99};
      base::Event closed;
    };
    auto seen = std::make_shared<Seen>();
    s->SetCloseHandle([seen](Socket&, const base::List& args) {
      ++seen->calls;
      seen->nargs = args.size();
      seen->closed.Set();
    });
    s->Run();
    c.end(line);

    // Close channel, log line and handler are waited for one by one, so no order among them is
    // assumed.
    ASSERT_TRUE(s->GetCloseChan().WaitFor(5s));
    ASSERT_TRUE(log.WaitFor("", 5s));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    std::string prefix =
        c.log_prefix.empty() ? "WARN prop closed, remote addr " + line.peer_addr : c.log_prefix;
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.log_suffix)) << lines[0];
    ASSERT_TRUE(seen->closed.WaitFor(5s));
    EXPECT_EQ(seen->calls.load(), 1);
    EXPECT_EQ(seen->nargs.load(), 0u);
    EXPECT_TRUE(s->IsClosed());
    Message m = NewMessage(4001);
    auto sent = s->Send(m);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Is(net::ErrClosed()));
  }
}

TEST(PropSocketTest, ConcurrentClosesRunTheCloseHandlerOnceAndEndQuietly) {
  TestLogger log;
  Line line;
  Config config;
  auto s = NewSocket(std::move(line.ours), config);
  std::atomic<int> calls{0};
  s->SetCloseHandle([&](Socket&, const base::List& args) {
    // Close passes its list on, here one value; a line that ends by itself passes none.
    EXPECT_EQ(args.size(), 1u);
    ++calls;
  });
  s->Run();

  Message m = NewMessage(4001);
  m.SetBody("payload");
  ASSERT_TRUE(s->Send(m).has_value());
  auto got = line.Read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->GetMessageID(), 4001);
  EXPECT_EQ(got->GetBody(), "payload");

  std::thread a([&] { s->Close({true}); });
  std::thread b([&] { s->Close({true}); });
  a.join();
  b.join();
  // Checked without a wait: the handler must have run by the time both calls return.
  EXPECT_EQ(calls.load(), 1);
  ASSERT_TRUE(s->GetCloseChan().WaitFor(5s));
  // The peer sees the end of the stream; the socket's own tasks log nothing.
  EXPECT_FALSE(line.Read(1s).has_value());
  EXPECT_TRUE(log.Lines().empty()) << testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace ziruvar::prop
