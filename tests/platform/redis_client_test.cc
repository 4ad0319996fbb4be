/*
 * Runs the Redis client against a live server and checks both its commands and its connection
 * pool. Most tests write through the client and look at the result through the support helper's
 * own commands, or the other way round, so a mistake in the client cannot hide itself. Tests that
 * set a password or stop the server start a RedisServer, while the others work in the database
 * TestRedis gives them. Stats() shows how many connections are open and how many of those are
 * idle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "platform/redis/client.h"
#include "support/redis.h"

namespace platform::redis {
namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::TestRedis;

// Passes the database number on, so that the client and r.Command see the same keys.
Options For(const TestRedis& r) {
  Options o;
  o.addr = r.addr().Text();
  o.db = r.db();
  return o;
}

Options For(const RedisServer& s) {
  Options o;
  o.addr = s.addr().Text();
  return o;
}

// Polls a state of the server or the pool that cannot be awaited otherwise.
bool WaitUntil(const std::function<bool()>& done) {
  // The state is tested before the clock, so one already reached returns at once. False means ten
  // seconds went by.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

template <class T>
std::string ErrorText(const base::Result<T>& r) {
  // Success gives an empty text, so a command that unexpectedly works shows up as a mismatch in a
  // table of errors.
  return r ? "" : r.error().Text();
}

TEST(RedisClient, CommandsWorkOnTheSelectedDatabase) {
  TestRedis r;
  Client c(For(r));
  EXPECT_EQ(c.Ping().value(), "PONG");

  // The length is given because the zero byte would otherwise end the text after "a".
  const std::string binary("a\0b\r\n", 5);
  ASSERT_TRUE(c.Set("k", binary));
  EXPECT_EQ(c.Get("k").value(), binary);
  EXPECT_EQ(r.Command({"STRLEN", "k"}), "5") << "written in the test's own database";
  ASSERT_TRUE(c.Set("t", "v", 100s));
  int ttl = std::stoi(r.Command({"TTL", "t"}));
  EXPECT_TRUE(ttl > 90 && ttl <= 100) << ttl;

  EXPECT_EQ(c.Incr("n").value(), 1);
  EXPECT_EQ(c.Incr("n").value(), 2);

  EXPECT_EQ(c.HSet("h", "a", "1").value(), 1);
  // HSet counts new fields only: overwriting a returns 0, though the value does change.
  EXPECT_EQ(c.HSet("h", "a", "2").value(), 0);
  EXPECT_EQ(c.HGet("h", "a").value(), "2");
  EXPECT_EQ(c.HIncrBy("h", "n", 5).value(), 5);
  // A missing field counts from 0, so 5 and then -7 leave -2.
  EXPECT_EQ(c.HIncrBy("h", "n", -7).value(), -2);
  EXPECT_EQ(c.HGetAll("h").value(), (std::map<std::string, std::string>{{"a", "2"}, {"n", "-2"}}));
  EXPECT_EQ(c.HDel("h", {"a", "absent"}).value(), 1);
  EXPECT_EQ(r.Command({"HKEYS", "h"}), "n");

  EXPECT_TRUE(c.Expire("h", 50s).value());
  EXPECT_FALSE(c.Expire("absent", 50s).value());
  EXPECT_EQ(r.Command({"TTL", "h"}), "50");
  EXPECT_EQ(c.Del({"k", "t", "absent"}).value(), 2);
  EXPECT_EQ(c.Publish(r.prefix() + "nobody", "x").value(), 0);

  auto pushed = c.Do({"RPUSH", "l", "a", "b"});
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->type, Reply::Type::kInteger);
  EXPECT_EQ(pushed->integer, 2);
  auto range = c.Do({"LRANGE", "l", "0", "-1"});
  ASSERT_TRUE(range);
  ASSERT_EQ(range->type, Reply::Type::kArray);
  ASSERT_EQ(range->elements.size(), 2u);
  EXPECT_EQ(range->elements[1].str, "b");
}

TEST(RedisClient, MissingValuesAndErrorRepliesKeepTheServersText) {
  TestRedis r;
  Client c(For(r));
  r.Command({"SET", "s", "abc"});
  r.Command({"HSET", "h", "f", "v"});

  // A missing key, a missing field and a missing hash all end in the same ErrNil.
  for (auto missing : {c.Get("absent"), c.HGet("h", "absent"), c.HGet("absent", "f")}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(ErrNil()));
    EXPECT_EQ(missing.error().Text(), "redis: nil");
  }
  // Absence is no error here: HGetAll gives an empty map, and the raw Do hands back a nil reply.
  EXPECT_TRUE(c.HGetAll("absent").value().empty());
  EXPECT_EQ(c.Do({"GET", "absent"}).value().type, Reply::Type::kNil);

  const std::string wrong_type =
      "WRONGTYPE Operation against a key holding the wrong kind of value";
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {ErrorText(c.Incr("s")), "ERR value is not an integer or out of range"},
      {ErrorText(c.HIncrBy("h", "f", 1)), "ERR hash value is not an integer"},
      {ErrorText(c.HGet("s", "f")), wrong_type},
      {ErrorText(c.Get("h")), wrong_type},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
  EXPECT_EQ(ErrorText(c.Do({})), "redis: empty command");
  EXPECT_EQ(c.Ping().value(), "PONG") << "an error reply leaves the connection usable";
  EXPECT_EQ(c.Stats().open, 1);
}

TEST(RedisClient, PasswordIsSentAndRefusalsCarryTheServersText) {
  RedisServer s;
  // The password applies to the whole server, so this test needs one of its own.
  testsupport::RedisCommand(s.addr(), {"CONFIG", "SET", "requirepass", "s3cret"});
  struct Case {
    std::string password;
    std::string error;
  } cases[] = {
      {"s3cret", ""},
      {"wrong", "WRONGPASS invalid username-password pair or user is disabled."},
      {"", "NOAUTH Authentication required."},
  };
  for (const auto& tc : cases) {
    Options o = For(s);
    o.password = tc.password;
    o.db = 2;
    // Constructing a client reports no error. A refused password comes out of the first command
    // instead.
    Client c(o);
    auto set = c.Set("k", tc.password);
    if (tc.error.empty()) {
      EXPECT_TRUE(set) << set.error().Text();
      // Asks the server which database the connection is on. The spaces around db=2 keep db=20
      // from matching.
      EXPECT_NE(c.Do({"CLIENT", "INFO"}).value().str.find(" db=2 "), std::string::npos);
    } else {
      ASSERT_FALSE(set) << tc.password;
      EXPECT_EQ(set.error().Text(), tc.error);
    }
  }
}

TEST(RedisClient, DialFailuresAndBadAddresses) {
  RedisServer s;
  // Taken before the stop, so the address is well formed and nothing listens on its port.
  std::string addr = s.addr().Text();
  s.Stop();
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {addr, "dial tcp " + addr + ": connection refused"},
      {"127.0.0.1", "dial tcp 127.0.0.1: address must be host:port"},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http: address must be host:port"},
  };
  for (const auto& tc : cases) {
    Options o;
    o.addr = tc.addr;
    Client c(o);
    auto ping = c.Ping();
    ASSERT_FALSE(ping) << tc.addr;
    EXPECT_EQ(ping.error().Text(), tc.error);
    EXPECT_EQ(c.Stats().open, 0) << "a failed dial gives its place in the pool back";
  }
}

TEST(RedisClient, IdleConnectionsDroppedByTheServerAreReplaced) {
  RedisServer s;
  Client c(For(s));
  ASSERT_TRUE(c.Set("k", "v"));
  EXPECT_EQ(c.Stats().idle, 1);

  s.Stop();
  // The idle connection died with the server. The error comes from dialling a new one, not from
  // reading on the old one.
  auto down = c.Ping();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "dial tcp " + s.addr().Text() + ": connection refused");

  s.Start();
  ASSERT_TRUE(c.Ping());  // a fresh connection
  // A restart between two commands: the address answers again, but the peer of the idle connection
  // is gone.
  s.Stop();
  s.Start();
  EXPECT_EQ(c.Ping().value(), "PONG") << "the dead idle connection is not handed out";
  EXPECT_EQ(c.Stats().open, 1);
}

TEST(RedisClient, TasksShareThePoolUpToItsSizeAndTheTimeout) {
  TestRedis r;
  Options o = For(r);
  // read_timeout has to exceed the 8 seconds BLPOP may wait, or the waiters could fail by
  // themselves. The short pool_timeout makes the third command give up while both are still
  // waiting.
  o.pool_size = 2;
  o.pool_timeout = 200ms;
  o.read_timeout = 10s;
  Client c(o);

  // Two commands that wait server-side hold both connections.
  base::Result<Reply> popped[2];
  std::thread waiters[2];
  for (int i = 0; i < 2; ++i) {
    waiters[i] = std::thread([&, i] { popped[i] = c.Do({"BLPOP", "q", "8"}); });
  }
  // Open counts connections in use as well, so two open and none idle means both are busy and the
  // next command has to wait.
  ASSERT_TRUE(WaitUntil([&] { return c.Stats().open == 2 && c.Stats().idle == 0; }));
  auto third = c.Ping();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrPoolTimeout()));
  EXPECT_EQ(third.error().Text(), "redis: connection pool timeout");

  // Two values release both waiters. Which waiter gets which value is not fixed, so the results
  // are compared as a set.
  r.Command({"RPUSH", "q", "x", "y"});
  for (auto& w : waiters) w.join();
  std::set<std::string> got;
  for (auto& p : popped) {
    ASSERT_TRUE(p) << p.error().Text();
    // BLPOP answers with the key and then the value, so the value is element 1.
    ASSERT_EQ(p->elements.size(), 2u);
    got.insert(p->elements[1].str);
  }
  EXPECT_EQ(got, (std::set<std::string>{"x", "y"}));

  // Many tasks at once: every command lands, on at most pool_size connections.
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  // 24 tasks with 100 increments each must add up to 2400. A command lost or sent twice would
  // change the sum.
  for (int t = 0; t < 24; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (!c.Incr("n")) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(r.Command({"GET", "n"}), "2400");
  EXPECT_LE(c.Stats().open, 2);
}

TEST(RedisClient, ReadTimeoutDropsTheConnectionAndCloseRefusesCommands) {
  TestRedis r;
  Options o = For(r);
  // Far shorter than the 2 seconds BLPOP waits, so the client gives up before the server has
  // replied.
  o.read_timeout = 100ms;
  Client c(o);
  auto slow = c.Do({"BLPOP", "q", "2"});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrTimeout()));
  EXPECT_EQ(slow.error().Text(), "read tcp " + r.addr().Text() + ": i/o timeout");
  EXPECT_EQ(c.Stats().open, 0) << "a connection that still owes a reply is closed";
  // On the old connection, the late BLPOP reply could be taken for the answer to this ping.
  EXPECT_EQ(c.Ping().value(), "PONG");

  // Closes the idle connection left by the ping as well, so none is open afterwards, and later
  // commands fail without dialling again.
  c.Close();
  auto closed = c.Ping();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrClosed()));
  EXPECT_EQ(c.Stats().open, 0);
}

}  // namespace
}  // namespace platform::redis
