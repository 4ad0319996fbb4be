// The server over loopback with the TCP transport, driven by a client that writes and reads raw
// frames.
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>

#include "base/chan.h"
#include "base/panic.h"
#include "base/task.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "server_fixtures.h"
#include "support/bytes.h"
#include "support/env.h"

namespace pelmar {
namespace {

using google::protobuf::StringValue;
using servertest::FrameClient;
using servertest::kTestTimeout;
using servertest::Request;

// Wraps a string as the serialized StringValue that the Echo methods take. "abc" becomes the bytes
// 0A 03 61 62 63, and "" becomes an empty body, because proto3 leaves default values off the wire.
std::string Text(const std::string& s) {
  StringValue v;
  v.set_value(s);
  return v.SerializeAsString();
}

// Gives a marker text on a parse failure, so that a broken body can't pass for an empty string. An
// empty body does parse, and gives "".
std::string TextOf(const std::string& body) {
  StringValue v;
  return v.ParseFromString(body) ? v.value() : "<not a StringValue>";
}

// Gates that the Wait method blocks on until the test opens them.
class Gates {
 public:
  std::shared_ptr<base::Event> Get(const std::string& name) {
    // The test thread and the method tasks both look gates up. The lock covers the map alone;
    // callers wait on the returned event after it is released, so one blocked method doesn't stop
    // another lookup.
    std::lock_guard lock(mu_);
    auto& g = gates_[name];
    // Whichever side asks first creates the gate, so a test may open it before the method has
    // reached it.
    if (!g) g = std::make_shared<base::Event>();
    return g;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::Event>> gates_;
};

// A reply record without fields, and not a protobuf message; a method that fills it is expected to
// be answered with an empty body.
struct Nothing {};

// The service under test. Its state sits behind shared pointers so that the fixture's echo_ and
// any copy held by the receiver use the same gates, counter and queue. The methods are const
// because the receiver is registered by value, and the method table skips non-const methods of a
// value.
struct Echo {
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // One entry per call of Wait that has begun to wait.
  std::shared_ptr<base::Chan<std::string>> waiting = std::make_shared<base::Chan<std::string>>(64);

  base::Status Upper(const base::Context&, const StringValue* in, StringValue* out) const {
    ++*calls;
    std::string s = in->value();
    // The lambda takes unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char above 0x7F may become.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    out->set_value(s);
    return {};
  }
  base::Status Fail(const base::Context&, const StringValue& in, StringValue*) const {
    ++*calls;
    // The error text is the request's own text, so a test picks the message it expects back.
    return base::Fail(in.value());
  }
  // Ends by exception instead of by a status, to show that the server turns a throw into an error
  // reply.
  base::Status Raise(const base::Context&, const StringValue*, StringValue*) const {
    throw base::Panic("boom");
  }
  // Gives the caller's metadata entry "app".
  base::Status App(const base::Context& ctx, StringValue, StringValue* out) const {
    MetaDataPtr md = GetMetaData(ctx);
    out->set_value(md ? md->at("app") : "<no metadata>");
    return {};
  }
  // Gives the host of the caller's address.
  base::Status Peer(const base::Context& ctx, const StringValue*, StringValue* out) const {
    std::optional<std::string> peer = PeerAddr(ctx);
    out->set_value(peer ? peer->substr(0, peer->rfind(':')) : "<no peer>");
    return {};
  }
  base::Status Drop(const base::Context&, const StringValue*, Nothing*) const { return {}; }
  // Answers once the gate named by the argument opens.
  base::Status Wait(const base::Context&, const StringValue* gate, StringValue* out) const {
    (void)waiting->TrySend(gate->value());
    // The wait is bounded, so a gate that is not opened shows up as an error reply and not as a
    // hung test.
    if (!gates->Get(gate->value())->WaitFor(kTestTimeout)) return base::Fail("gate timed out");
    out->set_value(gate->value());
    return {};
  }
};

// Runs a server on a loopback port for each test. SetUp fills the global slots, starts Serve on
// its own task and waits for the listener; TearDown closes the server and collects the result of
// Serve from served_.
class ServerLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The codec, protocol and transport slots have to be filled before NewServer, which refuses to
    // create a server while one of them is empty.
    codec::proto::Init();
    protocol::tcp::Init();
    transport::socket::Init();
    // A local copy lets the maker below capture the event and not the fixture. TearDown leaves the
    // transporter slot filled, so the maker can outlive this object.
    auto listening = listening_;
    RegisterTransporter([] { return std::make_shared<transport::socket::Socket>(); },
                        [listening] {
                          return std::make_shared<servertest::ListenNotifier>(
                              std::make_shared<transport::socket::ServerSocket>(), listening);
                        });
    RegisterLogger(log_);
    RegisterRegistry(std::make_shared<servertest::FakeRegistry>());

    base::Result<std::shared_ptr<Server>> s = NewServer("echo");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = *s;
    Receiver rcvr = NewReceiver(echo_, Method("Upper", &Echo::Upper), Method("Fail", &Echo::Fail),
                                Method("Raise", &Echo::Raise), Method("App", &Echo::App),
                                Method("Peer", &Echo::Peer), Method("Drop", &Echo::Drop),
                                Method("Wait", &Echo::Wait));
    ASSERT_TRUE(server_->Register(rcvr, {}).has_value());
    port_ = testsupport::FreePort();
    // Serve blocks until the server closes, so it gets its own task. The captures are copies of
    // shared pointers, which keep the server and the queue alive for as long as the task runs.
    base::Go([server = server_, served = served_, port = port_] {
      served->Send(server->Serve("tcp", "127.0.0.1:" + std::to_string(port)));
    });
    // Without this wait a client could try to connect before the port is open.
    ASSERT_TRUE(listening_->WaitFor(kTestTimeout));
  }

  void TearDown() override {
    // server_ is still null when SetUp stopped before creating it, and then there is nothing to
    // close.
    if (!server_) return;
    EXPECT_TRUE(server_->Close().has_value());
    base::Status served;
    // Close must make Serve return, and with ErrShutdown instead of success. The receive is
    // asserted first because served holds no result from Serve until then.
    ASSERT_EQ(served_->RecvFor(served, kTestTimeout), base::ChanOp::kOk);
    ASSERT_FALSE(served.has_value());
    EXPECT_TRUE(served.error().Is(ErrShutdown()));
    RegisterRegistry(nullptr);
    RegisterLogger(nullptr);
  }

  Echo echo_;
  std::shared_ptr<servertest::RecordingLogger> log_ =
      std::make_shared<servertest::RecordingLogger>();
  std::shared_ptr<base::Event> listening_ = std::make_shared<base::Event>();
  // Room for one result lets the serving task finish without waiting for TearDown to receive it.
  std::shared_ptr<base::Chan<base::Status>> served_ = std::make_shared<base::Chan<base::Status>>(1);
  std::shared_ptr<Server> server_;
  int port_ = 0;
};

using testsupport::Bytes;

TEST_F(ServerLoopbackTest, HeartbeatEchoIsTheRequestFrameItself) {
  // Seq 7, type 9, no body.
  const std::string heartbeat = Bytes({0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                                       0x00, 0x04, 0x28, 0x07, 0x30, 0x09});
  FrameClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.SendBytes(heartbeat));
  // Compares raw bytes, not decoded messages, so a changed type, status or length in the echo
  // would show.
  EXPECT_EQ(client.RecvBytes(heartbeat.size()), heartbeat);
}

TEST_F(ServerLoopbackTest, AnswersEveryKindOfRequestOnOneConnection) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> request;
    uint32_t status;
    std::string error;
    std::string body;  // the reply's StringValue; "" for no body
  };
  // The reply checks below expect both entries back, on a success (seq 2) as well as on a refusal
  // (seq 5).
  auto with_meta = [](std::unique_ptr<Message> m) {
    m->SetMeta("app", "fishing");
    m->SetMeta("appkey", "k1");
    return m;
  };
  // A request that already carries an error. The server is expected to answer with StatusError and
  // that same text.
  auto filter_error = [] {
    std::unique_ptr<Message> m = Request(6, "echo", "Upper");
    m->SetType(MessageTypeFilterError);
    m->SetError("denied by the caller's filter");
    return m;
  };
  // Case holds a unique_ptr and can't be copied, which rules out an initializer list; the cases
  // are moved in one by one.
  std::vector<Case> cases;
  cases.push_back({"method", Request(1, "echo", "Upper", Text("abc")), StatusOK, "", "ABC"});
  cases.push_back({"metadata reaches the method", with_meta(Request(2, "echo", "App", Text(""))),
                   StatusOK, "", "fishing"});
  cases.push_back({"empty reply record", Request(3, "echo", "Drop", Text("x")), StatusOK, "", ""});
  cases.push_back({"the caller's address reaches the method", Request(11, "echo", "Peer", Text("")),
                   StatusOK, "", "127.0.0.1"});
  cases.push_back({"unknown service", Request(4, "nosuch", "Upper", Text("abc")), StatusError,
                   "can not find service: nosuch", ""});
  cases.push_back({"unknown method", with_meta(Request(5, "echo", "Nope", Text("abc"))),
                   StatusError, "can not find method: Nope", ""});
  cases.push_back(
      {"filter error", filter_error(), StatusError, "denied by the caller's filter", ""});
  // Both bytes have the varint continuation bit set, so the first field tag never ends and
  // protobuf parsing fails.
  cases.push_back({"body that does not decode", Request(7, "echo", "Upper", "\xff\xff"),
                   StatusError, "can not decode request", ""});
  cases.push_back({"method error", Request(8, "echo", "Fail", Text("out of stock")), StatusError,
                   "out of stock", ""});
  cases.push_back({"method raises", Request(9, "echo", "Raise", Text("")), StatusError,
                   "method Raise failed: boom", ""});

  FrameClient client(port_);
  ASSERT_TRUE(client.connected());
  // All requests go out before a reply is read. Closing the writing side then tells the server
  // that no more will come, and RecvAll can read up to the end of the connection.
  for (const Case& c : cases) ASSERT_TRUE(client.Send(*c.request));
  client.CloseWrite();
  std::map<uint64_t, std::unique_ptr<Message>> replies;
  // Replies may arrive in any order, so they are matched to requests by sequence number, which
  // must be unique among the cases. A lost reply leaves the map smaller than the case list.
  for (std::unique_ptr<Message>& m : client.RecvAll()) replies[m->GetSeq()] = std::move(m);
  ASSERT_EQ(replies.size(), cases.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Message& reply = *replies.at(c.request->GetSeq());
    EXPECT_EQ(reply.GetType(), MessageTypeResponse);
    EXPECT_EQ(reply.GetStatus(), c.status);
    EXPECT_EQ(reply.GetError(), c.error);
    EXPECT_EQ(reply.GetService(), c.request->GetService());
    EXPECT_EQ(reply.GetMethod(), c.request->GetMethod());
    EXPECT_EQ(reply.GetMeta("app"), c.request->GetMeta("app"));
    EXPECT_EQ(reply.GetMeta("appkey"), c.request->GetMeta("appkey"));
    // An empty body is checked on the raw bytes, because TextOf would also give "" for a body that
    // holds nothing but unknown fields.
    if (c.body.empty()) {
      EXPECT_EQ(reply.Data, "");
    } else {
      EXPECT_EQ(TextOf(reply.Data), c.body);
    }
    if (!c.error.empty()) {
      EXPECT_TRUE(
          log_->Has("[ERROR] pelmar.server.writeErrorResponse: server.requestHandle: " + c.error));
    }
  }

  // The method that raised ended only its own request.
  FrameClient again(port_);
  // Needs a second connection, since the first one has closed its writing side.
  ASSERT_TRUE(again.Send(*Request(10, "echo", "Upper", Text("still"))));
  base::Result<std::unique_ptr<Message>> reply = again.Recv();
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(TextOf((*reply)->Data), "STILL");
}

// With the ignore-reply entry set, a method that ran sends nothing back, whether it succeeded (seq
// 1) or failed (seq 2). Requests that reach no method (seq 3 and 4) are still answered with their
// error.
TEST_F(ServerLoopbackTest, IgnoreReplyRequestsGetOnlyTheRefusals) {
  std::vector<std::unique_ptr<Message>> requests;
  requests.push_back(Request(1, "echo", "Upper", Text("a")));
  requests.push_back(Request(2, "echo", "Fail", Text("failed quietly")));
  requests.push_back(Request(3, "echo", "Nope", Text("a")));
  requests.push_back(Request(4, "nosuch", "Upper", Text("a")));
  FrameClient client(port_);
  for (auto& r : requests) {
    r->SetMeta(std::string(kIgnoreReplyKey), "yes");
    ASSERT_TRUE(client.Send(*r));
  }
  client.CloseWrite();
  std::vector<std::unique_ptr<Message>> replies = client.RecvAll();
  std::map<uint64_t, std::string> errors;
  for (auto& m : replies) errors[m->GetSeq()] = m->GetError();
  EXPECT_EQ(errors, (std::map<uint64_t, std::string>{{3, "can not find method: Nope"},
                                                     {4, "can not find service: nosuch"}}));
  // Upper and Fail each raise the counter, so 2 shows that the silence for seq 1 and 2 doesn't
  // mean they were skipped.
  EXPECT_EQ(echo_.calls->load(), 2) << "both methods ran";
}

TEST_F(ServerLoopbackTest, RepliesLeaveInTheOrderTheirMethodsFinish) {
  FrameClient client(port_);
  ASSERT_TRUE(client.Send(*Request(1, "echo", "Wait", Text("slow"))));
  ASSERT_TRUE(client.Send(*Request(2, "echo", "Wait", Text("fast"))));
  // The method may not have reached this gate yet. The test needs the event to stay set, so that a
  // WaitFor that starts later returns at once.
  echo_.gates->Get("fast")->Set();
  base::Result<std::unique_ptr<Message>> first = client.Recv();
  ASSERT_TRUE(first.has_value());
  // Seq 2 overtakes seq 1, which was sent first but is still waiting on "slow".
  EXPECT_EQ((*first)->GetSeq(), 2u);
  EXPECT_EQ(TextOf((*first)->Data), "fast");

  echo_.gates->Get("slow")->Set();
  base::Result<std::unique_ptr<Message>> second = client.Recv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->GetSeq(), 1u);
  EXPECT_EQ(TextOf((*second)->Data), "slow");
}

// The requests written together with one whose method blocks, and one written afterwards, are
// all answered while it still blocks.
TEST_F(ServerLoopbackTest, ABlockedMethodHoldsUpNoOtherRequestOfItsConnection) {
  FrameClient client(port_);
  // EncodeMessage appends, so the six frames collect in one buffer and can reach the server in a
  // single read.
  std::string burst;
  ASSERT_TRUE(GetProtocol()->EncodeMessage(*Request(1, "echo", "Wait", Text("held")), burst));
  for (uint64_t seq = 2; seq <= 6; ++seq) {
    ASSERT_TRUE(GetProtocol()->EncodeMessage(
        *Request(seq, "echo", "Upper", Text("r" + std::to_string(seq))), burst));
  }
  ASSERT_TRUE(client.SendBytes(burst));
  std::map<uint64_t, std::string> answers;
  // Five replies are due, for seq 2 to 6. They go into a map because their order among themselves
  // is not fixed; seq 1 turning up here would mean that the gate didn't hold.
  for (int i = 0; i < 5; ++i) {
    base::Result<std::unique_ptr<Message>> reply = client.Recv();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    answers[(*reply)->GetSeq()] = TextOf((*reply)->Data);
  }
  EXPECT_EQ(answers, (std::map<uint64_t, std::string>{
                         {2, "R2"}, {3, "R3"}, {4, "R4"}, {5, "R5"}, {6, "R6"}}));

  // Sent after the burst was answered, to show that the connection is still being read while seq 1
  // blocks.
  ASSERT_TRUE(client.Send(*Request(7, "echo", "Upper", Text("later"))));
  base::Result<std::unique_ptr<Message>> later = client.Recv();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)->GetSeq(), 7u);
  EXPECT_EQ(TextOf((*later)->Data), "LATER");

  echo_.gates->Get("held")->Set();
  base::Result<std::unique_ptr<Message>> held = client.Recv();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*held)->GetSeq(), 1u);
  EXPECT_EQ(TextOf((*held)->Data), "held");
}

TEST_F(ServerLoopbackTest, RepliesFinishedTogetherArriveWhole) {
  FrameClient client(port_);
  std::string burst;
  // Has to stay within the 64 entries of the waiting queue: Wait drops a name that doesn't fit,
  // and the loop that counts the waiting calls would then time out.
  constexpr uint64_t kRequests = 40;
  for (uint64_t seq = 1; seq <= kRequests; ++seq) {
    ASSERT_TRUE(GetProtocol()->EncodeMessage(*Request(seq, "echo", "Wait", Text("all")), burst));
  }
  ASSERT_TRUE(client.SendBytes(burst));
  // Every request waits on a task of its own before they all finish at once.
  for (uint64_t i = 0; i < kRequests; ++i) {
    std::string gate;
    ASSERT_EQ(echo_.waiting->RecvFor(gate, kTestTimeout), base::ChanOp::kOk);
  }
  // All 40 calls share one gate, so a single Set lets them write their replies at about the same
  // time. Interleaved writes would break the framing or the text checked below.
  echo_.gates->Get("all")->Set();
  std::set<uint64_t> seqs;
  for (uint64_t i = 0; i < kRequests; ++i) {
    base::Result<std::unique_ptr<Message>> reply = client.Recv();
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(TextOf((*reply)->Data), "all");
    // The set drops duplicates, so a size of 40 after 40 replies means that each request was
    // answered once.
    seqs.insert((*reply)->GetSeq());
  }
  EXPECT_EQ(seqs.size(), kRequests);
}

TEST_F(ServerLoopbackTest, BadFrameEndsOnlyItsConnection) {
  // Opened before the bad frame is sent, so the test shows that an existing connection survives
  // it, not just that new ones are accepted.
  FrameClient good(port_);
  FrameClient bad(port_);
  ASSERT_TRUE(bad.SendBytes("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(bad.RecvAll().empty()) << "the server closes the connection";
  // 71 and 69 are the character codes of "G" and "E", the first bytes sent. The check doesn't
  // wait, so the line must be logged before the server closes the connection.
  EXPECT_TRUE(
      log_->Has("[ERROR] pelmar.server.serveTransport: failed to read request: protocol invalid, "
                "4, 71, 69"));

  ASSERT_TRUE(good.Send(*Request(1, "echo", "Upper", Text("ok"))));
  base::Result<std::unique_ptr<Message>> reply = good.Recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(TextOf((*reply)->Data), "OK");
}

}  // namespace
}  // namespace pelmar
