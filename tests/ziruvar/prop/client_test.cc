/*
 * Drives the prop client against a PropServer running inside the test and checks both ends: what
 * the server received and what the caller got back. The fixture starts the server, Connect makes a
 * client and waits until the server has accepted it, and operations then go through Recharge or
 * the client itself. The server's switches for answering, listening and result codes bring about
 * timeouts, lost connections and refusals. Background work is followed through log lines collected
 * by TestLogger, not by sleeping. The InitClient tests share one default client per process, so
 * they reset it before and after use.
 */
#include "ziruvar/prop/client.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/yaml.h"
#include "standins/prop/prop_server.h"
#include "support/env.h"
#include "ziruvar/prop/test_logger.h"

namespace ziruvar::prop {
namespace {

using namespace std::chrono_literals;
using standins::PropServer;

const base::Context kCtx;
const std::vector<std::string> kNoExt;

class PropClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start().has_value()); }
  // Closes the client while server and log still exist. client_ is null if a test never connected
  // or NewClient failed.
  void TearDown() override {
    if (client_) client_->Close();
  }

  // The long request timeout keeps a slow machine from turning an answer into a timeout, and the
  // short retry interval lets the reconnect test finish quickly.
  Config TestConfig() {
    Config c;
    c.Addr = server_.Address();
    c.RequestTimeoutInterval = 5s;
    c.RetryInterval = 50ms;
    return c;
  }
  // Takes the configuration by value because NewClient writes defaults into its argument. A failed
  // assertion leaves this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void Connect(Config c) {
    auto made = NewClient(c);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    client_ = *made;
    // Without this wait a test could drop connections or push a message before the server has one.
    ASSERT_TRUE(server_.WaitAccepted(1, 5s));
  }
  Result Recharge(uint32_t user, const ItemMap& data, const std::vector<std::string>& ext = {}) {
    return client_->Action(kCtx, "recharge", user, data, 0, ext);
  }

  // Declared first and so destroyed last: the client may still log while it is going away.
  TestLogger log_;
  PropServer server_;
  std::shared_ptr<Client> client_;
};

TEST_F(PropClientTest, ActionCarriesTheOperationAndGivesTheServersResult) {
  ASSERT_NO_FATAL_FAILURE(Connect(TestConfig()));
  // The server adds to what it holds: 15 goes from 50 to 1050, and 17, which it does not hold,
  // counts from 0 and ends at -2.
  server_.SetItems(1001, {{15, 50}});
  Result r = client_->Action(kCtx, "recharge", 1001, {{15, 1000}, {17, -2}}, 2,
                             {"order-1", "goods", "3", "fourth"});
  EXPECT_TRUE(r.IsOK());
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Data, (ItemMap{{15, 1050}, {17, -2}}));

  ASSERT_EQ(server_.Requests().size(), 1u);
  const standins::PropRequest req = server_.Requests()[0];
  EXPECT_EQ(req.MessageID, 4001);
  EXPECT_EQ(req.UserID, 1001u);
  EXPECT_EQ(req.OpType, "recharge");
  // Three ext values travel with a request, so "fourth" is dropped without an error.
  EXPECT_EQ(req.Ext, (std::vector<std::string>{"order-1", "goods", "3"}));
  EXPECT_EQ(req.Options, 0);
  EXPECT_TRUE(std::regex_match(req.RequestID, std::regex("[0-9a-f]{32}"))) << req.RequestID;
  // This compares order as well as content: the entry for 17 is expected ahead of the one for 15.
  EXPECT_EQ(req.Entries, (std::vector<std::pair<int32_t, int64_t>>{{17, -2}, {15, 1000}}));

  // The session form reaches the server as 4000.
  Result s = client_->ActionWithSession(kCtx, "recharge", 1001, 7,
                                        "000102030405060708090a0b0c0d0e0f", {{15, 1}}, 0, kNoExt);
  EXPECT_TRUE(s.IsOK());
  ASSERT_EQ(server_.Requests().size(), 2u);
  const standins::PropRequest with = server_.Requests()[1];
  EXPECT_EQ(with.MessageID, 4000);
  EXPECT_EQ(with.HallID, 7u);
  // The 32 hex digits arrive as 16 raw bytes. The length is given because the text starts with a
  // zero byte, where a plain literal would end at once.
  EXPECT_EQ(with.Session,
            std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
  EXPECT_NE(with.RequestID, req.RequestID);

  // Refusals come back with the code's error.
  const struct {
    // Code 7 counts as success just as 0 does, and code 9 fails without any error text. Callers
    // therefore have to ask IsOK and not look at Err.
    int8_t code;
    bool ok;
    const char* err;
  } codes[] = {{7, true, nullptr}, {1, false, "need try again"}, {9, false, nullptr}};
  for (const auto& c : codes) {
    server_.SetResultCode(c.code);
    Result got = Recharge(1001, {{15, 1}});
    EXPECT_EQ(got.Code, c.code);
    // The cast prints a number; an int8_t would be printed as a character.
    EXPECT_EQ(got.IsOK(), c.ok) << int(c.code);
    EXPECT_EQ(got.Err ? got.Err->Text() : "", c.err ? c.err : "");
  }
}

TEST_F(PropClientTest, GetOnlinePropsGivesEveryAskedItemOrNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect(TestConfig()));
  server_.SetItems(7, {{19, 500}, {289, 12}});
  const struct {
    std::vector<int32_t> ids;
    int8_t code;
    ItemMap want;
  } cases[] = {
      {{19, 289}, 0, {{19, 500}, {289, 12}}},
      {{19, 290}, 7, {{19, 500}, {290, 0}}},  // an id the server does not send reads 0
      {{19}, 2, {}},                          // a refused read gives an empty map
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    server_.SetResultCode(c.code);
    EXPECT_EQ(client_->GetOnlineProps(kCtx, 7, c.ids), c.want) << int(c.code);
    // Exactly one request per read, so a refused read is not tried again.
    ASSERT_EQ(server_.Requests().size(), ++sent);
    const standins::PropRequest req = server_.Requests().back();
    EXPECT_EQ(req.OpType, "getdata");
    EXPECT_EQ(req.Options, 1);
    EXPECT_EQ(req.Ext, (std::vector<std::string>{"", "", ""}));
    // A read names its items with amount 0, so nothing changes on the server. Options 1 and the
    // operation name mark it as a read.
    for (const auto& [id, amount] : req.Entries) EXPECT_EQ(amount, 0);
    EXPECT_EQ(req.Entries.size(), c.ids.size());
  }
  // An empty list asks the server nothing.
  EXPECT_TRUE(client_->GetOnlineProps(kCtx, 7, {}).empty());
  EXPECT_EQ(server_.Requests().size(), sent);
}

TEST_F(PropClientTest, NoResultWithinTheRequestTimeoutGivesRequestTimeoutAndALateResultIsDropped) {
  Config c = TestConfig();
  // Replaces the five seconds of TestConfig, since this test has to sit through the timeout.
  c.RequestTimeoutInterval = 100ms;
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  server_.SetAnswering(false);
  Result r = Recharge(5, {{15, 1}});
  EXPECT_EQ(r.Code, -1);
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->Text(), "request timeout");
  EXPECT_TRUE(r.Err->Is(ErrTimeout()));

  // The result arriving now finds nobody waiting: dropped without a line.
  ASSERT_EQ(server_.Requests().size(), 1u);
  // A result body written by hand: 8 zero bytes, the 32-character id of the request that timed
  // out, 5 zero bytes. The lengths are explicit because a literal would stop at its first zero
  // byte.
  std::string late =
      std::string("\0\0\0\0\0\0\0\0", 8) + server_.Requests()[0].RequestID + std::string(5, '\0');
  Message m = NewMessage(kResultMsgID);
  m.SetBody(late);
  EXPECT_EQ(server_.SendToAll(m), 1);
  server_.SetAnswering(true);
  // This answer travels behind the late result on the same connection, so the late one has been
  // read before the log is checked.
  EXPECT_TRUE(Recharge(5, {{15, 1}}).IsOK());
  EXPECT_TRUE(log_.Lines().empty()) << testing::PrintToString(log_.Lines());
}

TEST_F(PropClientTest, ADroppedConnectionAnswersWaitingCallsClosedAndReconnects) {
  ASSERT_NO_FATAL_FAILURE(Connect(TestConfig()));
  server_.SetAnswering(false);
  Result waiting;
  // The call blocks until it is answered, so it needs a thread of its own. The result is read
  // after join, which makes the thread's write visible here.
  std::thread caller([&] { waiting = Recharge(9, {{15, 1}}); });
  // The request must have reached the server before the drop; otherwise the call might fail on
  // sending and not while waiting.
  ASSERT_TRUE(server_.WaitRequests(1, 5s));

  // Listening stops before the connections are dropped. The other way round the client could
  // reconnect at once, and the closed state checked below might never be seen.
  ASSERT_TRUE(server_.SetListening(false).has_value());
  server_.DropConnections();
  caller.join();
  EXPECT_EQ(waiting.Code, -1);
  ASSERT_TRUE(waiting.Err.has_value());
  // The waiting call is answered by the drop itself, well before its five-second timeout.
  EXPECT_TRUE(waiting.Err->Is(ErrClientClosed()));

  // Until a connection stands again every operation is answered at once.
  ASSERT_TRUE(log_.WaitFor("INFO reconnection..."));
  EXPECT_TRUE(client_->IsClosed());
  Result closed = Recharge(9, {{15, 1}});
  EXPECT_EQ(closed.Err ? closed.Err->Text() : "", "client has closed");
  EXPECT_TRUE(client_->GetOnlineProps(kCtx, 9, {19}).empty());
  ASSERT_TRUE(log_.WaitFor(
      "ERROR failed to reconn server: failed to dial addr: " + server_.Address() + ": "));

  ASSERT_TRUE(server_.SetListening(true).has_value());
  ASSERT_TRUE(log_.WaitFor("INFO reconnection successfully"));
  server_.SetAnswering(true);
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_TRUE(Recharge(9, {{15, 1}}).IsOK());
  // The first connection and one reconnection; refused attempts are not accepted and do not count.
  EXPECT_EQ(server_.Accepted(), 2);
  // One recharge was applied, the last. The unanswered one left no trace, and the one made while
  // closed was never sent.
  EXPECT_EQ(server_.Items(9), (ItemMap{{15, 1}}));
}

TEST_F(PropClientTest, CloseEndsTheConnectionForGood) {
  ASSERT_NO_FATAL_FAILURE(Connect(TestConfig()));
  client_->Close();
  Result r = Recharge(3, {{15, 1}});
  EXPECT_EQ(r.Code, -1);
  ASSERT_TRUE(r.Err.has_value());
  // A client closed by its owner answers with the network's ErrClosed, unlike the ErrClientClosed
  // given while a lost connection is being restored.
  EXPECT_TRUE(r.Err->Is(platform::net::ErrClosed())) << r.Err->Text();
  // No reconnection follows: nothing else reaches the server, and nothing is logged.
  EXPECT_FALSE(server_.WaitAccepted(2, 200ms));
  EXPECT_TRUE(log_.Lines().empty()) << testing::PrintToString(log_.Lines());
}

TEST_F(PropClientTest, AResultHandlerFailureIsLoggedAndTheClientGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Connect(TestConfig()));
  Message m = NewMessage(kResultMsgID);
  // Nine bytes, fewer than a result needs to carry its 32-character request id, so the handler
  // fails. The connection must survive it.
  m.SetBody("too short");
  EXPECT_EQ(server_.SendToAll(m), 1);
  ASSERT_TRUE(log_.WaitFor("ERROR [4002] handler error: "));
  EXPECT_TRUE(Recharge(4, {{15, 2}}).IsOK());
  EXPECT_FALSE(client_->IsClosed());
}

TEST_F(PropClientTest, ConcurrentActionsGetTheirOwnResults) {
  ASSERT_NO_FATAL_FAILURE(Connect(TestConfig()));
  constexpr int kCallers = 32;
  constexpr int kEach = 25;
  std::vector<std::thread> callers;
  // One slot per thread, so the callers count without a lock, and the values are read after the
  // joins.
  std::vector<int> mismatches(kCallers, 0);
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const uint32_t user = 100 + t;
      const int32_t item = 1 + t;
      for (int i = 1; i <= kEach; ++i) {
        Result r = Recharge(user, {{item, 1}});
        // Every caller has a user and an item of its own, so its i-th recharge must read exactly
        // i. An answer handed to the wrong caller would show another item or amount.
        if (!r.IsOK() || r.Data != ItemMap{{item, i}}) ++mismatches[t];
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < kCallers; ++t) EXPECT_EQ(mismatches[t], 0) << "caller " << t;
  EXPECT_EQ(server_.Requests().size(), size_t{kCallers * kEach});
}

TEST_F(PropClientTest, NewClientWritesItsDefaultsBack) {
  // Covers three kinds of input: -3 is replaced by 7, a field left unset gets its default, and the
  // 4 given for Heartbeat is kept.
  Config given;
  given.Addr = server_.Address();
  given.Heartbeat = 4;
  given.RequestTimeout = -3;
  auto made = NewClient(given);
  ASSERT_TRUE(made.has_value());
  client_ = *made;
  EXPECT_EQ(given.RequestTimeout, 7);
  EXPECT_EQ(given.RetryConnInterval, 5);
  EXPECT_EQ(given.Heartbeat, 4);
  EXPECT_EQ(given.MaxConcurrentRequests, 2048);
  EXPECT_EQ(given.TcpReadBufSize, 0);  // substituted only when applied
  EXPECT_EQ(given.TcpWriteBufSize, 0);
  EXPECT_EQ(client_->GetConfig().RequestTimeout, 7);
}

TEST(PropConfigTest, YamlAndJsonShareTheirKeys) {
  // The values are all different, so two keys mixed up in either format would fail a check.
  const char* yaml =
      "addr: 10.0.0.1:9001\nmax_concurrent_requests: 64\nheartbeat: 3\nrequest_timeout: 4\n"
      "retry_conn_interval: 6\ntcp_read_buf_size: 1024\ntcp_write_buf_size: 2048\n";
  const char* json = R"({"addr":"10.0.0.1:9001","max_concurrent_requests":64,"heartbeat":3,)"
                     R"("request_timeout":4,"retry_conn_interval":6,"tcp_read_buf_size":1024,)"
                     R"("tcp_write_buf_size":2048})";
  Config from_yaml, from_json;
  ASSERT_TRUE(base::DecodeYaml(yaml, from_yaml).has_value());
  ASSERT_TRUE(base::DecodeJson(json, from_json).has_value());
  for (const Config* c : {&from_yaml, &from_json}) {
    EXPECT_EQ(c->Addr, "10.0.0.1:9001");
    EXPECT_EQ(c->MaxConcurrentRequests, 64);
    EXPECT_EQ(c->Heartbeat, 3);
    EXPECT_EQ(c->RequestTimeout, 4);
    EXPECT_EQ(c->RetryConnInterval, 6);
    EXPECT_EQ(c->TcpReadBufSize, 1024);
    EXPECT_EQ(c->TcpWriteBufSize, 2048);
  }
}

TEST(PropInitClientTest, AFailedFirstConnectionAnswersAsClosedAndKeepsDialling) {
  TestLogger log;
  PropServer server;
  ASSERT_TRUE(server.Start().has_value());
  // Starting and then stopping gives an address that is known but refuses connections, and the
  // same server can listen there again later.
  ASSERT_TRUE(server.SetListening(false).has_value());
  const std::string refused = server.Address();
  const struct {
    std::string addr;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {"127.0.0.1", "failed to resolve center address: address 127.0.0.1: missing port in address",
       ""},
      {refused, "failed to dial addr: " + refused + ": ", "connection refused"},
  };
  for (const auto& c : cases) {
    // InitClient keeps an existing default client, so without the reset the second case would
    // never dial its own address.
    ResetDefaultClient();
    Config config;
    config.Addr = c.addr;
    config.RequestTimeout = 3;
    config.RetryInterval = 30ms;
    auto st = InitClient(config);
    ASSERT_FALSE(st.has_value());
    // The middle of the text comes from the system and is left open; the start and the end are
    // fixed.
    EXPECT_TRUE(st.error().Text().starts_with(c.prefix)) << st.error().Text();
    EXPECT_TRUE(st.error().Text().ends_with(c.suffix)) << st.error().Text();
    // A failed InitClient still leaves a client behind. Package functions answer as closed, not on
    // a null client, while it dials on.
    ASSERT_NE(DefaultClient(), nullptr);
    EXPECT_TRUE(DefaultClient()->IsClosed());

    Result r = Action(kCtx, "recharge", 1, {{15, 1}}, 0, kNoExt);
    EXPECT_EQ(r.Code, -1);
    EXPECT_TRUE(r.Err && r.Err->Is(ErrClientClosed()));
    EXPECT_TRUE(GetOnlineProps(kCtx, 1, {19}).empty());
  }

  // The prop server comes up: the default client's background dialling connects to it, and a
  // later InitClient keeps that client without an error.
  ASSERT_TRUE(log.WaitFor("ERROR failed to reconn server: failed to dial addr: " + refused));
  ASSERT_TRUE(server.SetListening(true).has_value());
  ASSERT_TRUE(log.WaitFor("INFO reconnection successfully"));
  EXPECT_FALSE(DefaultClient()->IsClosed());
  server.SetItems(7, {{19, 5}});
  EXPECT_EQ(GetOnlineProps(kCtx, 7, {19}), (ItemMap{{19, 5}}));
  std::shared_ptr<Client> first = DefaultClient();
  Config later;
  // Nothing needs to listen there: with a default client in place this address is not dialled, so
  // InitClient succeeds and the server still counts one connection.
  later.Addr = "127.0.0.1:1";
  EXPECT_TRUE(InitClient(later).has_value());
  EXPECT_EQ(DefaultClient(), first);
  EXPECT_EQ(server.Accepted(), 1);
  ResetDefaultClient();
}

TEST(PropInitClientTest, TheDefaultClientServesThePackageFunctions) {
  PropServer server;
  ASSERT_TRUE(server.Start().has_value());
  server.SetItems(42, {{19, 77}});
  ResetDefaultClient();
  Config config;
  config.Addr = server.Address();
  ASSERT_TRUE(InitClient(config).has_value());
  EXPECT_EQ(GetOnlineProps(kCtx, 42, {19}), (ItemMap{{19, 77}}));
  EXPECT_TRUE(Action(kCtx, "recharge", 42, {{19, 3}}, 0, kNoExt).IsOK());
  // The 77 held before plus the 3 recharged.
  EXPECT_EQ(server.Items(42), (ItemMap{{19, 80}}));
  ResetDefaultClient();
}

}  // namespace
}  // namespace ziruvar::prop
