// The client instance against the Vantu stand-in: the signed request prefix, the client info of
// OpDataX, reconnect and retry, the slow-call line, defaults and live settings, counters.
#include "vantuclient/instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/panic.h"
#include "base/stdout.h"
#include "platform/net/conn.h"
#include "vantuclient/vantu_rig.h"

namespace vantuclient {
namespace {

namespace hp = platform::hprose;
using std::chrono::milliseconds;
using testing::Raised;
using testing::VantuRig;

// The stand-in closes the connection on the next request: that call fails with the read error,
// and the client is closed from then on.
void DropConnection(VantuRig& rig) {
  rig.vantu.CloseOnNext(1);
  // Raised gives the text of the error the call ended with, or "" when it ended without one.
  EXPECT_EQ(Raised([&] { rig.Client().Test("drop"); }), "EOF");
}

TEST(VantuInstance, SignsEveryRequestWithThePrefixBytes) {
  VantuRig rig;
  ASSERT_TRUE(rig.Connect());
  rig.vantu.SetReply("Test", "pong");
  EXPECT_EQ(rig.Client().Test("hi"), "pong");

  // The expected payload is the application id, the seconds and the digest parted by bars, then a
  // zero byte, then the call. Strings carry their length: s4 stands before Test and s2 before hi,
  // and a1 opens a list of one argument.
  auto r = rig.Last();
  // md5("1001&1700000000&k3y-secret")
  const std::string want = std::string("1001|1700000000|c842f3995b4d4cd0c8d1f32bbd944988") + '\0' +
                           "Cs4\"Test\"a1{s2\"hi\"}z";
  EXPECT_EQ(r.payload, want);
  EXPECT_TRUE(r.signature_ok);

  // A later second signs anew.
  rig.clock.Advance(std::chrono::seconds(5));
  // Five seconds after 1700000000 the prefix must read 1700000005 with a digest that fits it, so a
  // signature kept from the first call would fail here.
  rig.Client().Test("hi");
  EXPECT_EQ(rig.Last().seconds, "1700000005");
  EXPECT_TRUE(rig.Last().signature_ok);

  // A service that holds another key refuses the request; the key appears in no error text.
  rig.vantu.SetKey(testing::kAppID, "another-key");
  // Just the service's key has changed; the client still signs with the old one.
  std::string err = Raised([&] { rig.Client().Test("hi"); });
  EXPECT_EQ(err, "invalid signature");
  EXPECT_EQ(err.find(testing::kAuthKey), std::string::npos);
}

TEST(VantuInstance, OnlyOpDataXCarriesClientInfoInThePrefix) {
  VantuRig rig;
  ASSERT_TRUE(rig.Connect());
  // One entry for id 15, whose three fields must arrive in LastOpDataRet as DataValue{1, 2, 3}.
  hp::Map ret{{15, hp::Object{"DataValue", {{"before", 1}, {"value", 2}, {"after", 3}}}}};
  rig.vantu.SetReply("OpDataX", hp::List{"ok", hp::Value(ret)});
  rig.vantu.SetReply("OpData", hp::List{"ok", hp::Value(ret)});

  VANTU v = rig.Client();
  v.SetClientInfo(105, 3, 1);
  ASSERT_TRUE(v.OpDataX("add", 42, {{15, 100}}, {"e1"}, {1, 2, 8}));
  auto x = rig.Last();
  EXPECT_TRUE(x.signature_ok);
  EXPECT_EQ(x.client_info, "|105|3|1");
  // Searching for the joined text proves that the client info stands directly between the
  // signature and the zero byte.
  const std::string sig_and_info = x.signature + "|105|3|1" + '\0';
  EXPECT_NE(x.payload.find(sig_and_info), std::string::npos);
  // The five remaining arguments: type, player, data, options (1|2|8), ext.
  EXPECT_EQ(x.args,
            (hp::List{"add", 42, hp::Value(hp::Map{{15, 100}}), 11, hp::Value(hp::List{"e1"})}));
  // The first element of the reply, "ok", makes the call return true; the map after it fills
  // LastOpDataRet.
  EXPECT_EQ(v.LastOpDataRet, (std::map<int64_t, DataValue>{{15, DataValue{1, 2, 3}}}));

  // The same wrapper's other operations have nothing between signature and zero byte.
  ASSERT_TRUE(v.OpData("add", 42, {{15, 100}}));
  auto d = rig.Last();
  EXPECT_EQ(d.client_info, "");
  EXPECT_NE(d.payload.find(d.signature + '\0'), std::string::npos);
  EXPECT_EQ(d.args.size(), 6u);
}

TEST(VantuInstance, ReconnectsAndRetriesCountingOnlyFailedReconnects) {
  struct Case {
    const char* what;
    int64_t retry_count;
    std::function<void(VantuRig&)> setup;
    // Compared as a part of the error text, since a dial error may say more.
    std::string raised;  // "" = the call returns "pong"
    size_t pauses;
    int reconnects;  // connections the stand-in accepted besides the first
  };
  auto down = [](VantuRig& rig) {
    // The drop comes first because it needs a running service; after Down the closed client finds
    // nothing to reconnect to.
    DropConnection(rig);
    rig.vantu.Down();
  };
  // With retry_count 2 a service that is down gives reconnect, pause, reconnect, pause, reconnect,
  // error: two pauses and no accepted connection. A service that stops each call lets the
  // reconnects succeed, so there is no pause, and the call gives up after three of them. The exact
  // text "service stopped" leads to a reconnect; a longer text or a read error goes straight to
  // the caller.
  const std::vector<Case> cases = {
      {"closed client, reconnect succeeds", -1, DropConnection, "", 0, 1},
      {"service down, retry_count 2", 2, down, "connection refused", 2, 0},
      {"service down, retry_count -1", -1, down, "connection refused", 0, 0},
      {"service back during the second pause", 2,
       [&](VantuRig& rig) {
         down(rig);
         // The service returns in the second pause, so the third reconnect succeeds: two pauses,
         // one new connection.
         rig.on_pause = [&rig](int n) {
           if (n == 2) {
             ASSERT_TRUE(rig.vantu.Up());
           }
         };
       },
       "", 2, 1},
      {"service stopped once", 2, [](VantuRig& rig) { rig.vantu.StopServiceFor(1); }, "", 0, 1},
      // A service that stops every fresh connection: successful reconnects are bounded too.
      {"service stopped always", 2, [](VantuRig& rig) { rig.vantu.StopServiceFor(1000); },
       "service stopped", 0, 3},
      {"service stopped and more", 2,
       [](VantuRig& rig) { rig.vantu.SetErrorReply("Test", "service stopped: maintenance"); },
       "service stopped: maintenance", 0, 0},
      {"read error", 2, [](VantuRig& rig) { rig.vantu.CloseOnNext(1); }, "EOF", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VantuRig rig;
    Option s = rig.section.Get();
    s.RetryCount = c.retry_count;
    // Replaced before Connect, so that the instance is created with these settings.
    rig.section.Replace(s);
    ASSERT_TRUE(rig.Connect());
    rig.vantu.SetReply("Test", "pong");
    // An answered call: the stand-in has accepted the first connection.
    ASSERT_EQ(rig.Client().Test("x"), "pong");
    c.setup(rig);
    // Read after the setup, so that the difference below counts just the connections made by the
    // call under test.
    int accepted = rig.vantu.Accepted();

    std::string out;
    std::string raised = Raised([&] { out = rig.Client().Test("x"); });
    if (c.raised.empty()) {
      EXPECT_EQ(raised, "");
      EXPECT_EQ(out, "pong");
    } else {
      EXPECT_NE(raised.find(c.raised), std::string::npos) << raised;
    }
    EXPECT_EQ(rig.pauses.size(), c.pauses);
    // No case changes RetryInterval, so each pause has the same length.
    for (milliseconds p : rig.pauses) EXPECT_EQ(p, milliseconds(500));
    EXPECT_EQ(rig.vantu.Accepted() - accepted, c.reconnects);
  }
}

TEST(VantuInstance, AReconnectDialsWithItsTimeOutAndHoldsUpNoOtherCall) {
  VantuRig rig;
  Option s = rig.section.Get();
  s.RetryCount = 0;
  // In milliseconds, as the comparison at the end shows.
  s.DialTimeout = 250;
  rig.section.Replace(s);
  // The next dial after `stall` is set stands for a host that drops connection attempts: it
  // waits until the test lets it go on.
  std::atomic<bool> stall{false};
  // dialing reports that the first call is inside its dial; release lets that dial go on.
  base::Event dialing, release;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> timeouts;
  InstanceHooks hooks = rig.Hooks();
  hooks.dial = [&](std::string_view network, std::string_view address,
                   std::chrono::nanoseconds timeout) {
    {
      // Held just for the push: if the stalled dial kept the lock, the other call would block here
      // in the hook and the test would blame the client.
      std::lock_guard lock(mu);
      timeouts.push_back(timeout);
    }
    // exchange lets a single dial take the stall; the dial of the other call goes straight
    // through.
    if (stall.exchange(false)) {
      dialing.Set();
      EXPECT_TRUE(release.WaitFor(std::chrono::seconds(10)));
    }
    return platform::net::Dial(network, address, timeout);
  };
  ASSERT_TRUE(rig.Connect(hooks));
  rig.vantu.SetReply("Test", "pong");
  DropConnection(rig);

  // Set after the first connection and the drop, so it catches the next reconnect.
  stall = true;
  std::string first;
  std::thread stalled([&] { first = Raised([&] { rig.Client().Test("a"); }); });
  ASSERT_TRUE(dialing.WaitFor(std::chrono::seconds(5)));
  // Another call meanwhile reconnects on its own and is answered.
  base::Event other_done;
  std::string other;
  std::thread caller([&] {
    other = Raised([&] { rig.Client().Test("b"); });
    other_done.Set();
  });
  // The first dial is still held at this point, so a lock kept by the client across a dial would
  // let these five seconds run out. EXPECT goes on after a failure, so both threads are still
  // released and joined.
  EXPECT_TRUE(other_done.WaitFor(std::chrono::seconds(5)));
  release.Set();
  caller.join();
  stalled.join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(first, "");
  std::lock_guard lock(mu);
  // Three dials: the first connection, the stalled reconnect and that of the other call.
  EXPECT_EQ(timeouts, std::vector<std::chrono::nanoseconds>(3, milliseconds(250)));
}

TEST(VantuInstance, DialTimeoutDefaultsToFiveSeconds) {
  VantuRig rig;
  std::chrono::nanoseconds seen{0};
  InstanceHooks hooks = rig.Hooks();
  hooks.dial = [&](std::string_view network, std::string_view address,
                   std::chrono::nanoseconds timeout) {
    seen = timeout;
    return platform::net::Dial(network, address, timeout);
  };
  ASSERT_TRUE(rig.Connect(hooks));
  // The section holds 0 for DialTimeout, and the hook must still be given the default.
  EXPECT_EQ(seen, std::chrono::seconds(5));
  EXPECT_EQ(rig.section.Get().DialTimeout, 0) << "the default is not written into the section";
}

TEST(VantuInstance, WritesTheSlowCallLineFromTheConfiguredLimit) {
  struct Case {
    int64_t slow_limit;
    std::chrono::microseconds takes;
    std::string line;
  };
  // The limit is compared in milliseconds: 1499900 microseconds stay just below 1500 and write
  // nothing, while 1500000 reach it exactly and write the line. The line names the limit and not
  // the time taken, so 9000000 gives the same text. A limit of 0 turns it off.
  const std::vector<Case> cases = {
      {1500, std::chrono::microseconds(1499900), ""},
      {1500, std::chrono::microseconds(1500000), "[Test] vantu call times exceeds 1500 seconds\n"},
      {1500, std::chrono::microseconds(9000000), "[Test] vantu call times exceeds 1500 seconds\n"},
      {0, std::chrono::microseconds(9000000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slow_limit);
    VantuRig rig;
    Option s = rig.section.Get();
    s.SlowLimit = c.slow_limit;
    rig.section.Replace(s);

    std::mutex mu;
    base::SteadyTime now{};
    int clock_reads = 0;
    std::string lines;
    InstanceHooks hooks = rig.Hooks();
    hooks.steady_now = [&] {
      // The clock hook, the sink and the request handler share these variables, hence the lock in
      // each.
      std::lock_guard lock(mu);
      ++clock_reads;
      return now;
    };
    base::SetStdoutSink([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines += std::string(line) + "\n";
    });
    ASSERT_TRUE(rig.Connect(hooks));
    rig.vantu.SetReply("Test", "pong");
    rig.vantu.OnRequest([&](const standins::Vantu::Request&) {
      std::lock_guard lock(mu);
      now += c.takes;
    });

    rig.Client().Test("x");
    // The sink refers to variables of this round, so it has to go before they do.
    base::SetStdoutSink(nullptr);
    EXPECT_EQ(lines, c.line);
    // Without a limit the call is not timed at all.
    if (c.slow_limit == 0) {
      EXPECT_EQ(clock_reads, 0);
    }
  }
}

TEST(VantuInstance, WritesDefaultsBackAndFollowsLiveSettings) {
  struct Case {
    int64_t max_concurrent, retry_interval, retry_count;
    int64_t want_max_concurrent, want_retry_interval, want_retry_count;
  };
  // MaxConcurrentRequests takes its default for 0 and for negative values. The two retry settings
  // take theirs for 0 alone, so -3 and -1 stay as they are.
  const std::vector<Case> cases = {
      {-5, 0, 0, 51200, 500, 10},
      {0, -3, -1, 51200, -3, -1},
      {7, 20, 3, 7, 20, 3},
  };
  for (const Case& c : cases) {
    VantuRig rig;
    Option s = rig.section.Get();
    s.MaxConcurrentRequests = c.max_concurrent;
    s.RetryInterval = c.retry_interval;
    s.RetryCount = c.retry_count;
    rig.section.Replace(s);
    ASSERT_TRUE(rig.Connect());
    Option got = rig.section.Get();
    EXPECT_EQ(got.MaxConcurrentRequests, c.want_max_concurrent);
    EXPECT_EQ(got.RetryInterval, c.want_retry_interval);
    EXPECT_EQ(got.RetryCount, c.want_retry_count);
    EXPECT_EQ(rig.instance->GetOption().Snapshot().RetryCount, c.want_retry_count);
    // Both must be the same object and not equal copies: the instance reads the live section,
    // which is how a later Replace reaches it.
    EXPECT_EQ(rig.instance->GetOption().get(), rig.section.Ref().get());
  }

  // A configuration change replaces the section: the next calls sign with the new application id
  // and key and tolerate the new retry count, while the retry pause stays that of creation.
  VantuRig rig;
  Option s = rig.section.Get();
  // Differs from the default of 500 and from the 99 set later, so the pause seen below tells which
  // value was used.
  s.RetryInterval = 20;
  rig.section.Replace(s);
  ASSERT_TRUE(rig.Connect());
  rig.vantu.SetReply("Test", "pong");

  Option changed = s;
  changed.AppID = "2002";
  changed.AuthKey = "new-key";
  changed.RetryInterval = 99;
  changed.RetryCount = 1;
  rig.section.Replace(changed);
  rig.vantu.SetKey("2002", "new-key");
  EXPECT_EQ(rig.Client().Test("x"), "pong");
  EXPECT_EQ(rig.Last().appid, "2002");
  EXPECT_TRUE(rig.Last().signature_ok);

  DropConnection(rig);
  rig.vantu.Down();
  EXPECT_NE(Raised([&] { rig.Client().Test("x"); }).find("connection refused"), std::string::npos);
  // RetryCount 1 tolerates one failed reconnect, hence one pause; the second failure is raised.
  // Its length is the 20 ms of creation.
  EXPECT_EQ(rig.pauses, std::vector<milliseconds>{milliseconds(20)});

  // A change that omits retry_count: no failed reconnect is tolerated, no default comes back.
  changed.RetryCount = 0;
  rig.section.Replace(changed);
  // The pause of the call before would otherwise still be in the list.
  rig.pauses.clear();
  EXPECT_NE(Raised([&] { rig.Client().Test("x"); }).find("connection refused"), std::string::npos);
  EXPECT_TRUE(rig.pauses.empty());
  // Defaults are filled in at creation; a replaced section keeps its 0.
  EXPECT_EQ(rig.section.Get().RetryCount, 0);
}

TEST(VantuInstance, CountsCallsInFlightAndTheirPeak) {
  VantuRig rig;
  ASSERT_TRUE(rig.Connect());
  rig.vantu.SetReply("Test", "pong");
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int64_t seen_inside = -1;
  rig.vantu.OnRequest([&](const standins::Vantu::Request&) {
    std::unique_lock lock(mu);
    // The last of the three requests reads the count while none has been answered, so the three
    // calls must all be in flight.
    if (++arrived == 3) {
      seen_inside = rig.instance->GetConcurrent();
      cv.notify_all();
    }
    // Waiting gives up the lock, which lets the next request in. The limit turns a call that does
    // not arrive into a failed check, where the test would otherwise hang.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= 3; });
  });

  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back([&] {
      if (rig.Client().Test("x") == "pong") ++ok;
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(seen_inside, 3);
  EXPECT_EQ(rig.instance->GetConcurrent(), 0);
  // The peak stays at 3 after the count has gone back to 0.
  EXPECT_EQ(rig.instance->GetMaxConcurrent(), 3);

  // A failing call leaves the count as well.
  rig.vantu.OnRequest(nullptr);
  rig.vantu.SetErrorReply("Test", "boom");
  // The count must also go down on the path where the call raises.
  EXPECT_EQ(Raised([&] { rig.Client().Test("x"); }), "boom");
  EXPECT_EQ(rig.instance->GetConcurrent(), 0);
}

TEST(VantuInstance, PooledWrappersKeepTheirStateUntilReset) {
  VantuRig rig;
  ASSERT_TRUE(rig.Connect());
  // A reply other than success makes Dissolve return false and leaves its text in Msg.
  rig.vantu.SetReply("Dissolve", "not yet");
  std::unique_ptr<VANTU> v = rig.instance->GetClient();
  v->SetClientInfo(1, 2, 3);
  EXPECT_FALSE(v->Dissolve(7));
  // Kept just to compare addresses; the wrapper itself moves into the pool.
  VANTU* kept = v.get();
  rig.instance->PutClient(std::move(v));

  std::unique_ptr<VANTU> again = rig.instance->GetClient();
  // The pool gives back the same object with its old message and client info, so whoever takes one
  // must call Reset to start clean.
  ASSERT_EQ(again.get(), kept);
  EXPECT_EQ(again->Msg, "not yet");
  EXPECT_EQ(again->ClientInfo(), "|1|2|3");
  again->Reset();
  EXPECT_EQ(again->Msg, "");
  EXPECT_EQ(again->ClientInfo(), "");
}

TEST(VantuInstance, ProcessWideInstanceServesClient) {
  VantuRig rig;
  rig.vantu.SetReply("Test", "pong");
  // This Connect sets the process-wide instance that the free Client() uses; the rig's own
  // instance is not involved.
  Connect(rig.section.Ref(), rig.Hooks());
  EXPECT_EQ(Client().Test("x"), "pong");
  // Takes the instance away before the rig behind it goes, and shows that Client() then raises an
  // error.
  SetDefaultInstance(nullptr);
  EXPECT_EQ(Raised([] { Client(); }), "vantu client is not connected");
}

TEST(VantuInstanceDeathTest, StopsTheProcessWhenTheServiceCannotBeReached) {
  // This style runs the test program anew for the dying process, since forking one that may have
  // threads is unreliable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Port 0 lets the system pick a free port. Closing the listener leaves a port where nobody
  // listens, so the dial is refused at once.
  auto l = platform::net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = (*l)->Port();
  (*l)->Close();
  l->reset();
  testing::LiveSection section;
  Option s;
  s.IP = "127.0.0.1";
  s.Port = port;
  s.AuthKey = testing::kAuthKey;
  section.Replace(s);
  // The text is looked for in the standard error of the process, which has to end with status 1.
  EXPECT_EXIT(NewInstance(section.Ref()), ::testing::ExitedWithCode(1), "connection refused");
}

}  // namespace
}  // namespace vantuclient
