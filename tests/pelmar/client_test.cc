// The RPC client against a scripted frame server over loopback.
#include "pelmar/client.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "client_fixtures.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/slots.h"
#include "server_fixtures.h"
#include "support/env.h"

namespace pelmar {
namespace {

using clienttest::CountingSocket;
using clienttest::DialLog;
using clienttest::FixedRegistry;
using clienttest::Frame;
using clienttest::FrameServer;
using clienttest::kTestTimeout;
using google::protobuf::StringValue;

// Drives the client against a frame server whose behaviour depends on the method name: some
// methods answer, Hold leaves the call pending, and others fail, send an undecodable body or hang
// up. The fixture fills the process-wide slots with a dial-counting transport, a fixed registry
// and a recording logger, so each test sees both ends of an exchange. Dials are held back where
// callers must overlap. The server's frames and its counts of accepted and ended connections then
// show whether the client shared, kept, dropped or reopened a connection.
StringValue Text(const std::string& s) {
  StringValue v;
  v.set_value(s);
  return v;
}

// Go needs room for the completed call, so tests that wait for one pass 1; the death test passes 0
// to be refused.
CallQueue Queue(size_t capacity) {
  return std::make_shared<base::Chan<std::shared_ptr<Call>>>(capacity);
}

// The completed call from done, or null after the test time-out.
std::shared_ptr<Call> Completed(const CallQueue& done) {
  std::shared_ptr<Call> call;
  return done->RecvFor(call, kTestTimeout) == base::ChanOp::kOk ? call : nullptr;
}

// Success becomes an empty text, so a comparison with "" prints the real error when a call fails.
std::string ErrorText(const base::Status& st) { return st ? "" : st.error().Text(); }

// Records the order in which calls pass and stamps its name into the call's metadata.
class NamingFilter final : public ClientFilter {
 public:
  NamingFilter(std::string name, std::shared_ptr<servertest::EventLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  CallFunc FilterCall(CallFunc next) override {
    // The wrapper keeps a bare this, so the filter must live as long as the chain built from it.
    // The name is logged before next runs, which puts the outermost filter first in the log.
    // SetMeta makes a map on a bare context and writes into the existing one otherwise, so a
    // second filter adds its stamp beside the first.
    return [this, next](const base::Context& ctx, const std::string& sm, ConstRecord args,
                        Record reply) {
      log_->Add(name_);
      return next(SetMeta(ctx, name_, "1"), sm, args, reply);
    };
  }
  GoFunc FilterGo(GoFunc next) override {
    return [this, next](const base::Context& ctx, const std::string& sm, ConstRecord args,
                        Record reply, CallQueue done) {
      // The suffix tells the two paths apart: a log of "first go" proves that the call went
      // through FilterGo and not FilterCall.
      log_->Add(name_ + " go");
      return next(SetMeta(ctx, name_, "1"), sm, args, reply, std::move(done));
    };
  }

 private:
  std::string name_;
  std::shared_ptr<servertest::EventLog> log_;
};

// The default choice, counting the callers that reach it.
class CountingBalancer final : public Balancer {
 public:
  base::Result<ServiceInfo> Next(const std::vector<ServiceInfo>& services, const base::Context& ctx,
                                 const std::string& serviceMethod, ConstRecord arg) override {
    // A caller is counted once it has its list of instances but before it has one to dial. A test
    // can therefore hold a dial until all its callers have come this far.
    callers.Enter();
    return defaultBalancer().Next(services, ctx, serviceMethod, arg);
  }
  testsupport::Gate callers;
};

// The collaborators are members built before SetUp registers them. They are shared pointers
// because the slots hold them as well as the test, which reads their records afterwards.
class RpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codec::proto::Init();
    protocol::tcp::Init();
    // TearDown leaves this factory in its slot, so the lambda owns a share of the dial log and
    // does not reach through the fixture.
    RegisterTransporter([log = dials_] { return std::make_shared<CountingSocket>(log); },
                        [] { return std::make_shared<transport::socket::ServerSocket>(); });
    RegisterRegistry(registry_);
    RegisterLogger(logger_);
    ASSERT_TRUE(server_.Start());
    // Tests that call "echo" rely on this one entry; the server has to be started before its
    // address is published.
    registry_->Set("echo", {server_.Addr()});
  }
  // Null takes the test's own objects out of the slots, so a balancer or logger of one test cannot
  // record the calls of the next.
  void TearDown() override {
    RegisterRegistry(nullptr);
    RegisterLogger(nullptr);
    RegisterBalancer(nullptr);
  }

  // Calls "echo.<method>" with the text and gives the error text, "" on success.
  std::string Echo(Client& c, const std::string& method, const std::string& text,
                   StringValue* out = nullptr, const base::Context& ctx = {}) {
    // Gives the call somewhere to decode into when the caller has no use for the reply.
    StringValue reply;
    base::Status st = c.Call(ctx, "echo." + method, Text(text), out ? *out : reply);
    return ErrorText(st);
  }

  std::shared_ptr<DialLog> dials_ = std::make_shared<DialLog>();
  std::shared_ptr<FixedRegistry> registry_ = std::make_shared<FixedRegistry>();
  std::shared_ptr<servertest::RecordingLogger> logger_ =
      std::make_shared<servertest::RecordingLogger>();
  FrameServer server_;
};

TEST_F(RpcClientTest, TenConcurrentFirstCallsShareOneDialAndOneConnection) {
  std::shared_ptr<Client> c = NewClient();
  dials_->hold_dials = true;
  constexpr int kCallers = 10;
  testsupport::Gate started;
  std::vector<std::string> errors(kCallers), replies(kCallers);
  base::WaitGroup wg;
  wg.Add(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it. Each task writes only
    // its own element, so the vectors need no lock, and Done comes last so that both results are
    // in place when the wait ends.
    base::Go([&, i] {
      started.Enter();
      StringValue out;
      errors[i] = Echo(*c, "Echo", std::to_string(i), &out);
      replies[i] = out.value();
      wg.Done();
    });
  }
  // One dial is at the gate and all ten tasks have started before the gate opens. A task counts
  // itself before its call, so a slow one may still find the connection already open; both ways
  // must end in one dial and one accepted connection.
  ASSERT_TRUE(dials_->dials.WaitEntered(1));
  ASSERT_TRUE(started.WaitEntered(kCallers));
  dials_->dials.release.Set();
  ASSERT_TRUE(wg.WaitFor(kTestTimeout));

  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(replies[i], std::to_string(i));
  }
  EXPECT_EQ(dials_->count, 1);
  EXPECT_EQ(server_.Accepted(), 1);
  // Frames may arrive in any order, so the numbers are sorted first. Getting exactly 1 to 10 shows
  // that the connection numbers its calls from 1 without gaps or repeats.
  std::vector<uint64_t> seqs;
  for (const Frame& f : server_.Frames()) seqs.push_back(f.seq);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(RpcClientTest, ACallToAServiceWhoseOnlyInstanceIsDownFailsToDialUntilItIsUp) {
  // The port is chosen before anything listens on it, because the same address must refuse the
  // first calls and serve the last one.
  const int port = testsupport::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  registry_->Set("down", {addr});
  std::shared_ptr<Client> c = NewClient();
  StringValue reply;
  const std::string refused =
      "failed to create base client: dial tcp " + addr + ": connect: connection refused";
  EXPECT_EQ(ErrorText(c->Call({}, "down.Echo", Text("x"), reply)), refused);

  // Callers that wait for another's dial learn only that it failed; each failure leaves the
  // instance to be dialled again. The dial is held until every caller has chosen the instance,
  // so most of them find the dial under way.
  auto balancer = std::make_shared<CountingBalancer>();
  RegisterBalancer(balancer);
  // The refused call above has already been counted; from here the count covers only the five
  // concurrent callers.
  dials_->count = 0;
  dials_->hold_dials = true;
  constexpr int kCallers = 5;
  std::vector<std::string> errors(kCallers);
  base::WaitGroup wg;
  wg.Add(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    base::Go([&, i] {
      StringValue out;
      errors[i] = ErrorText(c->Call({}, "down.Echo", Text("x"), out));
      wg.Done();
    });
  }
  ASSERT_TRUE(dials_->dials.WaitEntered(1));
  ASSERT_TRUE(balancer->callers.WaitEntered(kCallers));
  dials_->dials.release.Set();
  ASSERT_TRUE(wg.WaitFor(kTestTimeout));
  // A caller that dialled gets the full refusal and one that waited gets the short text, so the
  // long texts must equal the dials. If one caller dials and four wait, both numbers are 1; a
  // caller that comes after the failure dials again and raises both to 2.
  int dialled = 0;
  for (const std::string& e : errors) {
    if (e == refused) {
      ++dialled;
    } else {
      EXPECT_EQ(e, "failed to create base client");
    }
  }
  EXPECT_EQ(dialled, dials_->count);

  FrameServer up;
  ASSERT_TRUE(up.Start(port));
  dials_->hold_dials = false;
  EXPECT_EQ(ErrorText(c->Call({}, "down.Echo", Text("x"), reply)), "");
}

TEST_F(RpcClientTest, RoutesByTheLastDot) {
  registry_->Set("a.b", {server_.Addr()});
  std::shared_ptr<Client> c = NewClient();
  StringValue reply;
  // The service is all that stands before the last dot, here "a.b"; a split at the first dot would
  // look up "a" instead.
  ASSERT_EQ(ErrorText(c->Call({}, "a.b.Echo", Text("x"), reply)), "");
  EXPECT_EQ(server_.Frames().back().service, "a.b");
  EXPECT_EQ(server_.Frames().back().method, "Echo");
  EXPECT_EQ(registry_->Lookups(), std::vector<std::string>{"a.b"});

  // A name without a dot is refused before the registry is asked, so the number of lookups stays
  // at 1.
  EXPECT_EQ(ErrorText(c->Call({}, "Echo", Text("x"), reply)),
            "pelmar.client.selectClient: service.method request ill-formed: Echo");
  EXPECT_EQ(registry_->Lookups().size(), 1u);
  base::Status none = c->Call({}, "nobody.Echo", Text("x"), reply);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrServiceListEmpty()));
  EXPECT_EQ(none.error().Text(), "service list is empty");
}

TEST_F(RpcClientTest, AServiceErrorKeepsTheConnectionAndATimeOutDropsIt) {
  std::shared_ptr<Client> c = NewClient();
  StringValue reply;
  // The failure arrives in a well-formed reply, so the stream is still in step and the connection
  // stays usable. The calls to Fail and StatusOne together therefore leave one accepted
  // connection.
  base::Status failed = c->Call({}, "echo.Fail", Text("x"), reply);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "boom");
  EXPECT_TRUE(IsServiceError(failed.error()));
  // Status 1 without an error text is a success.
  EXPECT_EQ(Echo(*c, "StatusOne", "kept", &reply), "");
  EXPECT_EQ(reply.value(), "kept");
  EXPECT_EQ(server_.Accepted(), 1);

  // Hold sends no answer, so the 50 ms deadline is what ends this call.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(50));
  base::Status late = c->Call(ctx, "echo.Hold", Text("x"), reply);
  cancel();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrClientRequestTimeout()));
  EXPECT_EQ(late.error().Text(), "client request timeout");
  // The server notices the close in its own time, hence the wait. The call after it must open a
  // second connection.
  EXPECT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Ended() == 1; }));
  EXPECT_EQ(Echo(*c, "Echo", "again", &reply), "");
  EXPECT_EQ(server_.Accepted(), 2);
}

TEST_F(RpcClientTest, AReplyThatDoesNotDecodeFailsEveryCallPendingOnItsConnection) {
  std::shared_ptr<Client> c = NewClient();
  StringValue held_reply, reply;
  CallQueue done = Queue(1);
  ASSERT_TRUE(c->Go({}, "echo.Hold", Text("x"), held_reply, done).has_value());
  // The held call must have reached the server before the undecodable reply is asked for;
  // otherwise it might not be pending on the connection that fails.
  ASSERT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Frames().size() == 1; }));

  // The call that owns the bad reply gets the error with the prefix "reading body"; the other
  // pending call gets it without the prefix.
  EXPECT_EQ(Echo(*c, "Garbage", "x", &reply),
            "reading body proto: failed to decode google.protobuf.StringValue");
  std::shared_ptr<Call> held = Completed(done);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->Error.has_value());
  EXPECT_EQ(held->Error->Text(), "proto: failed to decode google.protobuf.StringValue");
  // The next call dials again.
  EXPECT_EQ(Echo(*c, "Echo", "x"), "");
  EXPECT_EQ(server_.Accepted(), 2);
}

TEST_F(RpcClientTest, APeerThatHangsUpFailsThePendingCallsWithUnexpectedEOF) {
  std::shared_ptr<Client> c = NewClient();
  StringValue held_reply;
  CallQueue done = Queue(1);
  // Started first, so that two calls are pending on one connection when the peer hangs up; both
  // must end with the same error.
  ASSERT_TRUE(c->Go({}, "echo.Hold", Text("x"), held_reply, done).has_value());
  EXPECT_EQ(Echo(*c, "Hangup", "x"), "unexpected EOF");
  std::shared_ptr<Call> held = Completed(done);
  ASSERT_NE(held, nullptr);
  // The fallback "none" turns a missing error into a readable mismatch, where reading an empty
  // optional would be undefined.
  EXPECT_EQ(held->Error.value_or(base::Error("none")).Text(), "unexpected EOF");
}

TEST_F(RpcClientTest, HeartbeatsAreNumberedWithTheCallsAndAFailedOneClosesTheConnection) {
  auto order = std::make_shared<servertest::EventLog>();
  std::shared_ptr<Client> c = NewClient({.HeartbeatInterval = 1});
  c->AddFilter(std::make_shared<NamingFilter>("auth", order));
  ASSERT_EQ(Echo(*c, "Echo", "first"), "");
  // No other call has been made, so the second frame can only be the heartbeat. The next call has
  // to arrive before another heartbeat for the exact count of three to hold.
  ASSERT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Frames().size() == 2; }));
  ASSERT_EQ(Echo(*c, "Echo", "third"), "");

  std::vector<Frame> frames = server_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(frames[0].type, MessageTypeRequest);
  const Frame& beat = frames[1];
  EXPECT_EQ(beat.seq, 2u);
  EXPECT_EQ(beat.type, MessageTypeHeartbeat);
  EXPECT_EQ(beat.service, "");
  EXPECT_EQ(beat.method, "");
  EXPECT_EQ(beat.body, "");
  EXPECT_TRUE(beat.meta.empty());  // heartbeats do not pass through the filters
  EXPECT_EQ(frames[2].seq, 3u);
  EXPECT_EQ(order->Get(), (std::vector<std::string>{"auth", "auth"}));

  // From now on the server answers heartbeats with an error. The log is checked without a wait
  // once the connection has ended, so the client has to log the failure before it closes.
  server_.SetFailHeartbeats(true);
  ASSERT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Ended() == 1; }));
  EXPECT_TRUE(logger_->Has("[ERROR] failed to sent heartbeat: heartbeat refused"));
  ASSERT_EQ(Echo(*c, "Echo", "fresh"), "");
  EXPECT_EQ(server_.Accepted(), 2);
  EXPECT_EQ(server_.Frames().back().conn, 2);
  // Numbering belongs to the connection: the second one starts again at 1.
  EXPECT_EQ(server_.Frames().back().seq, 1u);
}

TEST_F(RpcClientTest, ACallWithoutReplyCompletesAtOnceAndLeavesTheCallersMetadataAlone) {
  std::shared_ptr<Client> c = NewClient();
  auto md = std::make_shared<MetaData>(MetaData{{"app", "pay"}});
  base::Context ctx = SetMetaData(base::Context(), md);
  // The flag is a bool in the context; the client turns it into the metadata entry
  // pelmar_ignore_reply=yes that the server receives.
  base::Context quiet = base::WithValue(ctx, std::string(kIgnoreReplyKey), true);
  ASSERT_EQ(Echo(*c, "Echo", "x", nullptr, quiet), "");
  // The call returns without a reply, possibly before the server has recorded its frame.
  ASSERT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Frames().size() == 1; }));
  EXPECT_EQ(server_.Frames()[0].meta, (MetaData{{"app", "pay"}, {"pelmar_ignore_reply", "yes"}}));
  // The entry must go into a copy of the map. Written into the caller's own map, it would go out
  // with the next call on this context too, and that call would lose its reply.
  EXPECT_EQ(*md, (MetaData{{"app", "pay"}}));

  // The caller's next call with the same metadata gets its reply.
  StringValue reply;
  ASSERT_EQ(Echo(*c, "Echo", "answered", &reply, ctx), "");
  EXPECT_EQ(reply.value(), "answered");
  EXPECT_EQ(server_.Frames()[1].meta, (MetaData{{"app", "pay"}}));
}

TEST_F(RpcClientTest, FiltersWrapInOrderAndOnlyConnectionsOpenedAfterThem) {
  auto order = std::make_shared<servertest::EventLog>();
  std::shared_ptr<Client> c = NewClient();
  // No connection exists until the first call, so both filters are part of the chain built for it.
  // The one added first is the outermost.
  c->AddFilter(std::make_shared<NamingFilter>("first", order));
  c->AddFilter(std::make_shared<NamingFilter>("second", order));
  ASSERT_EQ(Echo(*c, "Echo", "x"), "");
  EXPECT_EQ(order->Get(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(server_.Frames().back().meta, (MetaData{{"first", "1"}, {"second", "1"}}));

  // The connection is already open and keeps the chain it was built with. Go uses the same
  // connection, so "late" must be missing from the log.
  c->AddFilter(std::make_shared<NamingFilter>("late", order));
  order->Clear();
  StringValue reply;
  CallQueue done = Queue(1);
  ASSERT_TRUE(c->Go({}, "echo.Echo", Text("go"), reply, done).has_value());
  std::shared_ptr<Call> call = Completed(done);
  ASSERT_NE(call, nullptr);
  EXPECT_FALSE(call->Error.has_value());
  EXPECT_EQ(reply.value(), "go");
  EXPECT_EQ(order->Get(), (std::vector<std::string>{"first go", "second go"}));
}

TEST_F(RpcClientTest, GoRefusesADoneQueueWithoutRoom) {
  // This style runs the test program anew for the death test, which suits a process that may
  // already have other threads; a plain fork would copy only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<Client> c = NewClient();
  StringValue reply;
  // The refusal ends the process with code 1, so no result comes back to look at.
  EXPECT_EXIT((void)c->Go({}, "echo.Echo", Text("x"), reply, Queue(0)),
              ::testing::ExitedWithCode(1), "pelmar.baseClient.Go: done channel is unbuffered");
}

TEST_F(RpcClientTest, CloseShutsEveryConnectionAndRefusesLaterCalls) {
  FrameServer other;
  ASSERT_TRUE(other.Start());
  registry_->Set("other", {other.Addr()});
  std::shared_ptr<Client> c = NewClient();
  StringValue reply, held_reply;
  ASSERT_EQ(Echo(*c, "Echo", "x"), "");
  ASSERT_EQ(ErrorText(c->Call({}, "other.Echo", Text("x"), reply)), "");
  CallQueue done = Queue(1);
  ASSERT_TRUE(c->Go({}, "echo.Hold", Text("x"), held_reply, done).has_value());
  // Both frames must have reached the server before Close, so that one call is surely pending when
  // the connection goes.
  ASSERT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Frames().size() == 2; }));

  EXPECT_TRUE(c->Close().has_value());
  std::shared_ptr<Call> held = Completed(done);
  ASSERT_NE(held, nullptr);
  // The read error of the connection closed on this side.
  const std::string read_error = held->Error.value_or(base::Error("none")).Text();
  // The local port in the middle of the text differs from run to run, so only the beginning and
  // the end are compared.
  EXPECT_TRUE(read_error.starts_with("failed to read tcp message prefix: read tcp 127.0.0.1:"))
      << read_error;
  EXPECT_TRUE(read_error.ends_with(": use of closed network connection")) << read_error;
  EXPECT_TRUE(server_.WaitFor([](const FrameServer& s) { return s.Ended() == 1; }));
  EXPECT_TRUE(other.WaitFor([](const FrameServer& s) { return s.Ended() == 1; }));
  // Close also stops the registry, and does so exactly once.
  EXPECT_EQ(registry_->stops, 1);

  base::Status after = c->Call({}, "echo.Echo", Text("x"), reply);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrShutdown()));
  EXPECT_EQ(after.error().Text(), "connection is shut down");
  // After Close, Go reports the shutdown in its own result, so the caller gets no call record to
  // wait for.
  base::Result<std::shared_ptr<Call>> go = c->Go({}, "echo.Echo", Text("x"), reply, nullptr);
  ASSERT_FALSE(go.has_value());
  EXPECT_TRUE(go.error().Is(ErrShutdown()));
}

}  // namespace
}  // namespace pelmar
