/*
 * Checks a Redis subscription from its first message to its end by Close or by loss of the server.
 * A Client both opens the subscription and publishes to it, so the receiver count that Publish
 * returns tells what the server has registered. Receive and ReceiveFor hand out messages and the
 * confirmations of later subscribes in one ordered stream, which the tests read step by step.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/redis/client.h"
#include "platform/redis/subscription.h"
#include "support/redis.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::TestRedis;

TEST(RedisSubscription, DeliversMessagesAndFollowsLaterSubscribes) {
  TestRedis r;
  Options o;
  o.addr = r.addr().Text();
  o.db = r.db();
  Client c(o);
  // Channels are shared by every database of the server: give them the test's prefix.
  const std::string ch1 = r.prefix() + "one", ch2 = r.prefix() + "two";

  auto sub = c.Subscribe({ch1});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(c.Publish(ch1, "first").value(), 1) << "subscribed once Subscribe returns";
  // The length is given because the payload holds a NUL: three bytes, the NUL and three more make
  // 7. Without it the string would end at "sec".
  ASSERT_TRUE(c.Publish(ch1, std::string("sec\0ond", 7)));

  struct Want {
    Message::Kind kind;
    std::string channel;
    std::string payload;
    int64_t count;
  };
  // Takes the next item from the stream, so calls must follow the order of events. A failed ASSERT
  // leaves just this lambda, not the test.
  auto expect = [&](const Want& w) {
    auto m = (*sub)->ReceiveFor(5s);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->kind, w.kind);
    EXPECT_EQ(m->channel, w.channel);
    EXPECT_EQ(m->payload, w.payload);
    EXPECT_EQ(m->count, w.count);
  };
  expect({Message::Kind::kMessage, ch1, "first", 0});
  expect({Message::Kind::kMessage, ch1, std::string("sec\0ond", 7), 0});

  ASSERT_TRUE((*sub)->Subscribe({ch2}));
  // For confirmations the count is the number of channels still subscribed: 2 after adding ch2,
  // then 1 after dropping ch1. Messages carry 0.
  expect({Message::Kind::kSubscribe, ch2, "", 2});
  ASSERT_TRUE((*sub)->Unsubscribe({ch1}));
  expect({Message::Kind::kUnsubscribe, ch1, "", 1});
  EXPECT_EQ(c.Publish(ch1, "unheard").value(), 0);

  // Shows both that "unheard" never arrived and that a time-out is an error which leaves the
  // subscription usable, as the next message proves.
  auto quiet = (*sub)->ReceiveFor(50ms);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(quiet.error().Is(ErrTimeout()));
  ASSERT_TRUE(c.Publish(ch2, "after a time-out"));
  expect({Message::Kind::kMessage, ch2, "after a time-out", 0});
}

TEST(RedisSubscription, CloseFromAnotherTaskEndsAReceiveWithoutTimeOut) {
  TestRedis r;
  Options o;
  o.addr = r.addr().Text();
  Client c(o);
  auto sub = c.Subscribe({r.prefix() + "ch"});
  ASSERT_TRUE(sub);
  // The task captures its own copy of the handle, while the test closes through the other one.
  auto received = std::async(std::launch::async, [s = *sub] { return s->Receive(); });
  // Still no result after 50 ms: Receive is waiting when Close is called, rather than failing by
  // itself.
  ASSERT_EQ(received.wait_for(50ms), std::future_status::timeout);
  (*sub)->Close();
  ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
  auto m = received.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrClosed()));
  EXPECT_TRUE((*sub)->Receive().error().Is(ErrClosed()));
  EXPECT_TRUE((*sub)->Subscribe({"x"}).error().Is(ErrClosed()));
}

TEST(RedisSubscription, ServerLossIsAReceiveErrorAndResubscribingNeedsTheServer) {
  // A server of the test's own, as it gets stopped; the plain channel name needs no prefix here.
  RedisServer s;
  Options o;
  o.addr = s.addr().Text();
  Client c(o);
  auto sub = c.Subscribe({"ch"});
  ASSERT_TRUE(sub);
  s.Stop();
  auto m = (*sub)->ReceiveFor(10s);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrEOF()));
  EXPECT_EQ(m.error().Text(), "read tcp " + s.addr().Text() + ": EOF");

  auto again = c.Subscribe({"ch"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "dial tcp " + s.addr().Text() + ": connection refused");
  // The client keeps its configured address, so the server has to come back on the same one.
  s.Start();
  again = c.Subscribe({"ch"});
  ASSERT_TRUE(again);
  // One receiver: the new subscription counts and the lost one does not.
  EXPECT_EQ(c.Publish("ch", "back").value(), 1);
  EXPECT_EQ((*again)->ReceiveFor(5s).value().payload, "back");
}

}  // namespace
}  // namespace platform::redis
