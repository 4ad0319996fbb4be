// The server's method table, creation, address completion, accept loop and close, over
// transports and a registry held in memory.
#include "pelmar/server.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>

#include "base/chan.h"
#include "base/task.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/slots.h"
#include "pelmar/util/local_ipv4.h"
#include "server_fixtures.h"

namespace pelmar {
namespace {

using google::protobuf::StringValue;
using servertest::FakeRegistry;
using servertest::kTestTimeout;
using servertest::RecordingLogger;

// The table test expects methods that use either of these two types to be reported as not
// exported. The reported type names include the anonymous namespace, so moving the structs changes
// the expected texts.
struct lowerArg {};
struct lowerReply {};
// Reply type of ByValue, whose table entry must come out with IsDummyReply set; Good, with a real
// message as reply, must not.
struct Nothing {};

// One method of each shape the table meets.
struct Shapes {
  base::Status Good(const base::Context&, const StringValue*, StringValue*) const { return {}; }
  // Context and argument may come by value, but the reply must still be a pointer.
  base::Status ByValue(base::Context, StringValue, Nothing*) const { return {}; }
  // Neither a plain int nor a library container counts as a hidden type, so this method is
  // accepted.
  base::Status Builtin(const base::Context&, int, std::map<std::string, int>*) const { return {}; }
  // The table counts the receiver as an input: two declared parameters plus the receiver are
  // reported as 3, where four are needed (receiver, context, argument, reply).
  base::Status TwoInputs(const base::Context&, const StringValue*) const { return {}; }
  // Has the right number of inputs, so it gets past the count and is refused for the type of its
  // first parameter.
  base::Status NoContext(int, const StringValue*, StringValue*) const { return {}; }
  base::Status HiddenArg(const base::Context&, const lowerArg*, StringValue*) const { return {}; }
  // Refused although the callee could write through the reference: the reply has to be a pointer.
  base::Status ReplyByRef(const base::Context&, const StringValue*, StringValue&) const {
    return {};
  }
  base::Status HiddenReply(const base::Context&, const StringValue*, lowerReply*) const {
    return {};
  }
  void NoResult(const base::Context&, const StringValue*, StringValue*) const {}
  // A Result<int> counts as two outputs, the value and the error, while void in NoResult counts as
  // none.
  base::Result<int> TwoResults(const base::Context&, const StringValue*, StringValue*) const {
    return 1;
  }
  int WrongResult(const base::Context&, const StringValue*, StringValue*) const { return 0; }
  // Has the same signature as Good, so its name alone keeps it out of the table.
  base::Status unexported(const base::Context&, const StringValue*, StringValue*) const {
    return {};
  }
  // Not const, so a receiver held by value does not offer it; one held by shared_ptr does.
  base::Status Mutating(const base::Context&, const StringValue*, StringValue*) { return {}; }
};

// R is Shapes or std::shared_ptr<Shapes>, so one method list serves both the value and the pointer
// receiver.
template <class R>
Receiver ShapesReceiver(R rcvr) {
  // The refusals are logged in the order of this list, and the table test compares the whole log,
  // so reordering the methods means reordering its expected lines.
  return NewReceiver(
      std::move(rcvr), Method("Good", &Shapes::Good), Method("ByValue", &Shapes::ByValue),
      Method("Builtin", &Shapes::Builtin), Method("TwoInputs", &Shapes::TwoInputs),
      Method("NoContext", &Shapes::NoContext), Method("HiddenArg", &Shapes::HiddenArg),
      Method("ReplyByRef", &Shapes::ReplyByRef), Method("HiddenReply", &Shapes::HiddenReply),
      Method("NoResult", &Shapes::NoResult), Method("TwoResults", &Shapes::TwoResults),
      Method("WrongResult", &Shapes::WrongResult), Method("unexported", &Shapes::unexported),
      Method("Mutating", &Shapes::Mutating));
}

// A listener held in memory: Accept hands out the scripted outcomes in order, then waits until
// Close.
class FakeListener final : public ServerTransporter {
 public:
  // The test passes the same log to the registry double, which makes the order of listener and
  // registry calls visible in one list.
  explicit FakeListener(std::shared_ptr<servertest::EventLog> events)
      : events_(std::move(events)) {}

  std::string listen_error;
  std::string close_error;
  // Tests fill this before Serve starts, because they push without taking mu_.
  std::deque<base::Result<std::shared_ptr<Transporter>>> accepts;
  base::Event listening;

  // The attempt is recorded even when it fails, but listening is set only on success, so waiting
  // for it means the listener is really up.
  base::Status Listen(const std::string& network, const std::string& address) override {
    events_->Add("listen " + network + " " + address);
    if (!listen_error.empty()) return base::Fail(listen_error);
    listening.Set();
    return {};
  }
  base::Result<std::shared_ptr<Transporter>> Accept() override {
    {
      // The lock covers just the queue and is released before the wait below, so a blocked Accept
      // does not hold mu_.
      std::lock_guard lock(mu_);
      if (!accepts.empty()) {
        auto next = std::move(accepts.front());
        accepts.pop_front();
        return next;
      }
    }
    // The wait is bounded and its outcome ignored: a close and a timeout both end in the same
    // error, so a test that forgets to close fails instead of hanging.
    closed_.WaitFor(kTestTimeout);
    return base::Fail("accept: listener closed");
  }
  base::Status Close() override {
    events_->Add("close listener");
    // Set before close_error is looked at, so a Close that reports failure still wakes a waiting
    // Accept.
    closed_.Set();
    if (!close_error.empty()) return base::Fail(close_error);
    return {};
  }

 private:
  std::mutex mu_;
  std::shared_ptr<servertest::EventLog> events_;
  base::Event closed_;
};

// A connection held in memory: reads the given bytes, then the end of the stream; keeps what is
// written.
class FakeConn final : public Transporter {
 public:
  explicit FakeConn(std::string input) : in_(std::move(input)) {}
  base::Status Close() override { return {}; }
  base::Status Dial(const std::string&, const std::string&) override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  base::Result<size_t> Read(std::span<char> buf) override { return in_.Read(buf); }
  // Takes the whole of data in one call, so the server does not meet a partial write here. The
  // lock allows writes from several tasks.
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    out_ += data;
    return data.size();
  }

 private:
  StringReader in_;
  std::mutex mu_;
  std::string out_;
};

// Encodes through the registered protocol, so it works only after SetUp has filled that slot. A
// failed encoding marks the test as failed but does not stop it.
std::string Frame(const Message& m) {
  std::string buf;
  EXPECT_TRUE(GetProtocol()->EncodeMessage(m, buf).has_value());
  return buf;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codec::proto::Init();
    protocol::tcp::Init();
    // The maker reads listener_ when it is called, not now, so a test may put a new listener in
    // place before it creates a server.
    RegisterTransporter(nullptr, [this] { return listener_; });
    RegisterLogger(log_);
    RegisterRegistry(registry_);
  }
  void TearDown() override {
    // The registered maker holds a pointer to this fixture, which is destroyed after the test, so
    // the slot must be emptied here.
    RegisterTransporter(nullptr, nullptr);
    RegisterRegistry(nullptr);
    RegisterLogger(nullptr);
  }

  // Hands back the concrete class because tests use Addr and SetSleep on it. If creation fails,
  // the test is marked as failed and the result is null.
  std::shared_ptr<server> NewTestServer(const std::string& name = "svc") {
    base::Result<std::shared_ptr<Server>> s = NewServer(name);
    EXPECT_TRUE(s.has_value());
    return s ? std::static_pointer_cast<server>(*s) : nullptr;
  }

  // Serves on a task of its own; the result arrives in the returned queue.
  std::shared_ptr<base::Chan<base::Status>> ServeInBackground(std::shared_ptr<server> s,
                                                              const std::string& addr) {
    // Room for one result lets the task finish its Send even if the test has stopped waiting. The
    // lambda holds its own reference to the server, which keeps it alive while Serve runs.
    auto done = std::make_shared<base::Chan<base::Status>>(1);
    base::Go([s, addr, done] { done->Send(s->Serve("tcp", addr)); });
    return done;
  }

  // On a timeout st keeps its preset error, so callers that look for ErrShutdown fail with a
  // telling text instead of blocking.
  static base::Status Await(const std::shared_ptr<base::Chan<base::Status>>& done) {
    base::Status st = base::Fail("serve did not return");
    done->RecvFor(st, kTestTimeout);
    return st;
  }

  // Must stay declared before listener_ and registry_: members are initialised in declaration
  // order, and both take this log.
  std::shared_ptr<servertest::EventLog> events_ = std::make_shared<servertest::EventLog>();
  std::shared_ptr<FakeListener> listener_ = std::make_shared<FakeListener>(events_);
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>(events_);
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
};

// Shapes lists 13 methods: 3 enter the table, 8 are logged with a reason, and 2 (unexported and
// Mutating) are dropped without a word.
TEST_F(ServerTest, MethodTableTakesTheSuitableMethodsAndLogsTheRest) {
  std::map<std::string, methodType, std::less<>> table =
      suitableMethods(ShapesReceiver(Shapes{}), false, true);
  std::vector<std::string> names;
  // The map iterates in name order, hence Builtin, ByValue, Good, whatever the order in
  // ShapesReceiver.
  for (const auto& [name, mt] : table) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Builtin", "ByValue", "Good"}));
  EXPECT_TRUE(table.at("ByValue").IsDummyReply);
  EXPECT_FALSE(table.at("Good").IsDummyReply);
  EXPECT_EQ(table.at("Good").ArgType, "google::protobuf::StringValue const*");
  EXPECT_EQ(table.at("Good").ReplyType, "google::protobuf::StringValue*");

  const std::string p = "[ERROR] pelmar.suitableMethods: ";
  EXPECT_EQ(log_->Lines(),
            (std::vector<std::string>{
                p + "method \"TwoInputs\" has 3 input parameters; needs exactly four",
                p + "method NoContext must take the call context as its first parameter",
                p + "argument type of method \"HiddenArg\" is not exported: "
                    "\"pelmar::(anonymous namespace)::lowerArg const*\"",
                p + "reply type of method \"ReplyByRef\" is not a pointer: "
                    "\"google::protobuf::StringValue&\"",
                p + "reply type of method \"HiddenReply\" is not exported: "
                    "\"pelmar::(anonymous namespace)::lowerReply*\"",
                p + "method \"NoResult\" has 0 output parameters; needs exactly one",
                p + "method \"TwoResults\" has 2 output parameters; needs exactly one",
                p + "return type of method \"WrongResult\" is \"int\", must be error",
            }))
      << "the unexported name and the method of the pointer receiver are skipped silently";

  // The log is not cleared between the two calls, so a count that stays at 8 shows that the second
  // call added nothing.
  table = suitableMethods(ShapesReceiver(std::make_shared<Shapes>()), true, false);
  EXPECT_TRUE(table.contains("Mutating")) << "a receiver held by pointer offers every method";
  EXPECT_EQ(log_->Lines().size(), 8u) << "no report asked for";
}

// Both methods lack one parameter, a different one in each. With the receiver counted, both are
// reported as having 3 inputs.
struct OnlyThreeInputs {
  base::Status Pay(const base::Context&, const StringValue*) const { return {}; }
  base::Status Refund(const base::Context&, StringValue*) const { return {}; }
};

// The signature is suitable, but the method is not const, so it can be served only from a receiver
// held by pointer.
struct PointerOnly {
  base::Status Pay(const base::Context&, const StringValue*, StringValue*) { return {}; }
};

TEST_F(ServerTest, RegisterRefusesWhatItCannotServe) {
  const std::string none =
      "pelmar.server.Register: type svc has no exported methods of suitable type";
  struct Case {
    const char* name;
    std::any rcvr;
    std::string error;
  };
  // The second case gets a hint because the same type would work through a pointer. The third
  // holds a plain int and gets the same refusal as a receiver with no suitable methods, not an
  // error of its own.
  Case cases[] = {
      {"only three inputs",
       NewReceiver(OnlyThreeInputs{}, Method("Pay", &OnlyThreeInputs::Pay),
                   Method("Refund", &OnlyThreeInputs::Refund)),
       none},
      {"pointer methods on a value", NewReceiver(PointerOnly{}, Method("Pay", &PointerOnly::Pay)),
       none + " (hint: pass a pointer to value of that type)"},
      {"not a receiver", std::any(42), none},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<server> s = NewTestServer();
    base::Status st = s->Register(c.rcvr, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.error);
  }
  const std::string p = "[ERROR] pelmar.suitableMethods: ";
  // Both lines come from the first case; the pointer-only receiver and the int are refused without
  // being logged.
  EXPECT_EQ(log_->Lines(),
            (std::vector<std::string>{
                p + "method \"Pay\" has 3 input parameters; needs exactly four",
                p + "method \"Refund\" has 3 input parameters; needs exactly four"}));

  // The type refused above is accepted once it is held by shared_ptr.
  std::shared_ptr<server> s = NewTestServer();
  ASSERT_TRUE(
      s->Register(NewReceiver(std::make_shared<PointerOnly>(), Method("Pay", &PointerOnly::Pay)),
                  {})
          .has_value());
  // This receiver has suitable methods, so the refusal comes only from the earlier registration: a
  // server takes one service.
  base::Status again = s->Register(ShapesReceiver(Shapes{}), {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "pelmar.server.Register: service already defined: svc");
}

// Each case fills one slot more than the one before, which pins the order of the checks:
// transporter, then protocol, then codec. With all three missing, only the transporter is named.
TEST_F(ServerTest, NewServerNeedsEverySlot) {
  struct Case {
    const char* name;
    bool transport, protocol, codec;
    const char* error;
  };
  const Case cases[] = {
      {"no transport", false, false, false, "transporter undefined"},
      {"no protocol", true, false, false, "protocol undefined"},
      {"no codec", true, true, false, "codec undefined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty maker clears the slot that SetUp filled.
    RegisterTransporter(nullptr, c.transport ? ServerTransporterMaker([this] { return listener_; })
                                             : ServerTransporterMaker());
    RegisterProtocol(c.protocol ? std::make_shared<protocol::tcp::TCPProtocol>() : nullptr);
    RegisterCodec(c.codec ? std::make_shared<codec::proto::codec>() : nullptr);
    base::Result<std::shared_ptr<Server>> s = NewServer("svc");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // The last case leaves the codec slot empty and TearDown does not touch protocol or codec, so
  // both are set up again here.
  codec::proto::Init();
  protocol::tcp::Init();
}

TEST_F(ServerTest, ServeCompletesTheAddress) {
  const std::string local = util::GetLocalIPv4();
  struct Case {
    std::string addr;
    std::string served;  // "" when refused
  };
  const Case cases[] = {
      {":9000", local + ":9000"},
      {"0.0.0.0:9000", local + ":9000"},
      {"10.1.2.3:9000", "10.1.2.3:9000"},
      {"9000", ""},
      {"a:1:2", ""},
      {"::1:8080", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    events_->Clear();
    // The fake's closed_ event stays set after Close, so a reused listener would end its next
    // Accept at once.
    listener_ = std::make_shared<FakeListener>(events_);
    std::shared_ptr<server> s = NewTestServer();
    if (c.served.empty()) {
      base::Status st = s->Serve("tcp", c.addr);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), "serve addr invalid");
      // A bad address is refused before anything is registered or listened on.
      EXPECT_TRUE(events_->Get().empty());
      continue;
    }
    auto done = ServeInBackground(s, c.addr);
    // Closing before Serve has got this far could take the path where Serve on a closed server
    // returns without error, and the address might not be set yet.
    ASSERT_TRUE(listener_->listening.WaitFor(kTestTimeout));
    EXPECT_EQ(s->Addr(), c.served);
    ASSERT_TRUE(s->Close().has_value());
    base::Status st = Await(done);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrShutdown()));
    // The service is registered before the listener opens and deregistered after it closes, under
    // the completed address both times.
    EXPECT_EQ(events_->Get(),
              (std::vector<std::string>{"register svc " + c.served, "listen tcp " + c.served,
                                        "close listener", "deregister svc " + c.served}));
  }
}

TEST_F(ServerTest, AcceptBacksOffOnTemporaryErrorsWithoutReset) {
  auto temporary = [] {
    return base::Fail(ErrTemporary().WithText("accept tcp 127.0.0.1:1: too many open files"));
  };
  // The script is 3 temporary errors, one connection, 9 temporary errors and a lasting one. The 12
  // temporary errors give 12 delays, and the lasting error ends Serve.
  for (int i = 0; i < 3; ++i) listener_->accepts.push_back(temporary());
  listener_->accepts.push_back(std::make_shared<FakeConn>(""));
  for (int i = 0; i < 9; ++i) listener_->accepts.push_back(temporary());
  listener_->accepts.push_back(base::Fail("accept tcp 127.0.0.1:1: bad file descriptor"));

  std::shared_ptr<server> s = NewTestServer();
  std::vector<int64_t> delays;
  // Records the delay instead of sleeping; the expected delays add up to 5275 ms. Serve runs on
  // the test's own thread, so delays outlives its use by the accept loop.
  s->SetSleep([&](std::chrono::nanoseconds d) {
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  });
  base::Status st = s->Serve("tcp", "127.0.0.1:1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "failed to accept connection: accept tcp 127.0.0.1:1: bad file descriptor");
  // The delay doubles from 5 ms: the eighth is 5 * 128 = 640, and the ninth would be 1280 but is
  // capped at 1000. The connection accepted after the third error does not reset it, so the fourth
  // is 40, not 5.
  EXPECT_EQ(delays,
            (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000, 1000}));
  const std::string p =
      "[ERROR] pelmar.server.serve: Accept error: accept tcp 127.0.0.1:1: too "
      "many open files; retrying in ";
  EXPECT_TRUE(log_->Has(p + "5ms"));
  EXPECT_TRUE(log_->Has(p + "640ms"));
  EXPECT_TRUE(log_->Has(p + "1s"));
}

// A connection that counts what the server does with it.
class WatchedConn final : public Transporter {
 public:
  explicit WatchedConn(std::string remote) : remote_(std::move(remote)) {}
  base::Status Close() override {
    ++closes;
    return {};
  }
  base::Status Dial(const std::string&, const std::string&) override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return remote_; }
  // Counts the attempt and fails at once, so a read by the server leaves a trace without blocking
  // it.
  base::Result<size_t> Read(std::span<char>) override {
    ++reads;
    return base::Fail("EOF");
  }
  base::Result<size_t> Write(std::string_view data) override { return data.size(); }

  std::atomic<int> reads{0}, closes{0};

 private:
  std::string remote_;
};

TEST_F(ServerTest, TheAcceptCheckClosesARefusedPeerBeforeReadingAnything) {
  std::vector<std::string> asked;
  RegisterAcceptCheck([&](const std::string& remote) {
    asked.push_back(remote);
    return remote.starts_with("127.");
  });
  auto outside = std::make_shared<WatchedConn>("10.0.0.9:5");
  listener_->accepts.push_back(outside);
  // A lasting accept error ends Serve, so the test can call it directly and inspect the connection
  // afterwards.
  listener_->accepts.push_back(base::Fail("accept tcp 127.0.0.1:1: bad file descriptor"));
  base::Status st = NewTestServer()->Serve("tcp", "127.0.0.1:1");
  // The check refers to the local asked, so it is removed before the first ASSERT, which could
  // otherwise return early and leave it registered.
  RegisterAcceptCheck(nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"10.0.0.9:5"});
  EXPECT_EQ(outside->closes.load(), 1);
  EXPECT_EQ(outside->reads.load(), 0);
}

TEST_F(ServerTest, ServeFailures) {
  {
    SCOPED_TRACE("registry refuses");
    registry_->register_error = "nacos down";
    base::Status st = NewTestServer()->Serve("tcp", "127.0.0.1:1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "failed to register service: nacos down");
    // Cleared so that the next block gets past registration and reaches Listen.
    registry_->register_error.clear();
  }
  {
    SCOPED_TRACE("listen fails");
    listener_->listen_error = "listen tcp 127.0.0.1:1: bind: address already in use";
    base::Status st = NewTestServer()->Serve("tcp", "127.0.0.1:1");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), listener_->listen_error);
  }
  {
    SCOPED_TRACE("already closed");
    events_->Clear();
    std::shared_ptr<server> s = NewTestServer();
    ASSERT_TRUE(s->Close().has_value());
    EXPECT_TRUE(s->Serve("tcp", "127.0.0.1:1").has_value());
    // The listener still has listen_error set, yet Serve succeeds: on a closed server it returns
    // before registering or listening. The deregistration carries no address because Serve had not
    // set one.
    EXPECT_EQ(events_->Get(), (std::vector<std::string>{"close listener", "deregister svc "}));
  }
}

TEST_F(ServerTest, CloseCombinesTheListenerAndRegistryErrors) {
  struct Case {
    std::string listener, registry, result;
  };
  // A registry error alone does not make Close fail. It shows only beside a listener error, and
  // then its text goes in front.
  const Case cases[] = {
      {"", "", ""},
      {"close: bad listener", "", "close: bad listener"},
      {"", "nacos down", ""},
      {"close: bad listener", "nacos down", "nacos down: close: bad listener"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    listener_->close_error = c.listener;
    registry_->deregister_error = c.registry;
    std::shared_ptr<server> s = NewTestServer();
    base::Status st = s->Close();
    EXPECT_EQ(st.has_value() ? "" : st.error().Text(), c.result);
    // Holds even when the first close returned an error: the failure is reported once and not
    // repeated.
    EXPECT_TRUE(s->Close().has_value()) << "a second close does nothing";
  }
}

// Records when each of its wrapped functions is entered; sets entered_close on close.
class TracingFilter final : public ServerFilter {
 public:
  TracingFilter(std::string name, std::shared_ptr<servertest::EventLog> events)
      : name_(std::move(name)), events_(std::move(events)) {}
  base::Event entered_close;

  CloseFunc FilterClose(CloseFunc c) override {
    // The wrapper captures a plain this, as do the two below, so the filter must outlive the
    // functions it returns.
    return [this, c] {
      events_->Add(name_ + " close");
      // Set before the call is passed on, so a waiting test learns that Close has begun, not that
      // it has finished.
      entered_close.Set();
      return c();
    };
  }
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc h) override {
    return [this, h](const base::Context& ctx, Message& req, Message& rep,
                     const std::shared_ptr<Transporter>& tr) {
      events_->Add(name_ + " request");
      h(ctx, req, rep, tr);
    };
  }
  ServeFunc FilterServe(ServeFunc s) override {
    return [this, s](const std::string& n, const std::string& a) {
      events_->Add(name_ + " serve");
      return s(n, a);
    };
  }

 private:
  std::string name_;
  std::shared_ptr<servertest::EventLog> events_;
};

// The receiver gets a copy of this struct. The members are shared pointers, so the copy and the
// test's own object use the same events and log.
struct Gated {
  std::shared_ptr<servertest::EventLog> events;
  std::shared_ptr<base::Event> entered = std::make_shared<base::Event>();
  std::shared_ptr<base::Event> release = std::make_shared<base::Event>();
  // Holds the request open until the test sets release, for at most kTestTimeout, and logs just
  // before it returns.
  base::Status Hold(const base::Context&, const StringValue*, StringValue*) const {
    entered->Set();
    release->WaitFor(kTestTimeout);
    events->Add("method done");
    return {};
  }
};

TEST_F(ServerTest, FiltersWrapInListOrderAndCloseWaitsForRequests) {
  std::unique_ptr<Message> req = servertest::Request(1, "svc", "Hold", "");
  listener_->accepts.push_back(std::make_shared<FakeConn>(Frame(*req)));

  std::shared_ptr<server> s = NewTestServer();
  auto second = std::make_shared<TracingFilter>("second", events_);
  s->AddFilter(std::make_shared<TracingFilter>("first", events_));
  s->AddFilter(second);
  Gated gated{.events = events_};
  ASSERT_TRUE(s->Register(NewReceiver(gated, Method("Hold", &Gated::Hold)), {}).has_value());
  auto done = ServeInBackground(s, "127.0.0.1:1");
  // Close must not start until the method is running, or there would be no request for it to wait
  // for.
  ASSERT_TRUE(gated.entered->WaitFor(kTestTimeout));

  // Close begins (the innermost filter has passed it on) while the request is in flight.
  auto closed = std::make_shared<base::Chan<base::Status>>(1);
  // Close runs on its own task because it waits for the held request; called here, it would block
  // the very thread that has to set release.
  base::Go([s, closed] { closed->Send(s->Close()); });
  // Releasing the method before this point could put "method done" ahead of the close entries and
  // break the expected order.
  ASSERT_TRUE(second->entered_close.WaitFor(kTestTimeout));
  gated.release->Set();
  base::Status st = base::Fail("close did not return");
  ASSERT_EQ(closed->RecvFor(st, kTestTimeout), base::ChanOp::kOk);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(Await(done).error().Is(ErrShutdown()));

  // Read after both Close and Serve have returned, so the list is complete. The filter added first
  // is the outermost for serve, request and close, and registration happens inside the innermost
  // serve.
  EXPECT_EQ(events_->Get(),
            (std::vector<std::string>{"first serve", "second serve", "register svc 127.0.0.1:1",
                                      "listen tcp 127.0.0.1:1", "first request", "second request",
                                      "first close", "second close", "method done",
                                      "close listener", "deregister svc 127.0.0.1:1"}))
      << "close waits for the request before it closes the listener";
}

}  // namespace
}  // namespace pelmar
