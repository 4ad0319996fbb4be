/*
 * Tests the generator against real Redis servers, single and cluster. A load increments a key and
 * uses the result as the high part of the ids, above a 40-bit counter that starts again at 1; a
 * renewal repeats that load. Since each load gets a new number from the server, ids made before
 * and after a renewal cannot meet. Tests reach a renewal quickly by resetting the core's counter
 * to just below kRenewPoint, and wait on the recording logger for background results.
 */
#include "common/uidgen/uidgen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/redis.h"
#include "support/redis_cluster.h"
#include "uidgen_test_logger.h"

namespace common::uidgen {
namespace {

using testing::RecordingLogger;
using testsupport::RedisCluster;
using testsupport::RedisServer;
using testsupport::TestRedis;

constexpr uint64_t kRenewPoint = 884763262976;  // 103 x 2^33, the first renewal point

// An empty string stands for success, so one comparison covers both outcomes in the tables below.
std::string ErrorText(const base::Status& st) { return st ? "" : st.error().Text(); }

TEST(UidGen, LoadTakesTheNextHighPartAndRenewRepeatsIt) {
  TestRedis r;
  auto g = NewUidGen("t");
  ASSERT_TRUE(g->LoadH24FromRedis(r.addr().Text(), "", "uidgen", r.db()));
  // INCR on a missing key gives 1, so the first id is (1 << 40) + 1 = 1099511627777.
  EXPECT_EQ(g->Next(), 1099511627777u);
  EXPECT_EQ(g->Next(), 1099511627778u);
  EXPECT_EQ(r.Command({"GET", "uidgen"}), "1") << "INCR in the given database";

  ASSERT_TRUE(g->RenewNow());
  EXPECT_EQ(g->Next(), (2ull << 40) + 1);
  EXPECT_EQ(r.Command({"GET", "uidgen"}), "2");
}

// The stored value is one less than the high part that gets checked: "-1" becomes 0, and
// "16777214" becomes 16777215 (0xFFFFFF), the largest allowed. "-10" becomes -9, which as an
// unsigned number is far above the limit. With "abc" the server itself refuses to increment.
TEST(UidGen, RefusedHighPartsLeaveTheGeneratorAsItWas) {
  TestRedis r;
  struct Case {
    uint8_t section;
    std::string stored;  // the key's value before the load
    std::string error;
    uint64_t first_id;  // after a load that succeeded
  } cases[] = {
      {0, "-1", "the h24 should not be 0. tag: t", 0},
      {0, "16777215", "the h24 should not exceed 0xFFFFFF. tag: t", 0},
      {0, "-10", "the h24 should not exceed 0xFFFFFF. tag: t", 0},
      {0, "abc", "ERR value is not an integer or out of range", 0},
      {0, "16777214", "", (16777215ull << 40) + 1},
      {2, "1048575", "the h20 should not exceed 0x0FFFFF. tag: t", 0},
      {2, "1048574", "", (2ull << 60) + (1048575ull << 40) + 1},
  };
  for (const auto& tc : cases) {
    auto g = NewUidGen("t", nullptr, {core::WithSection(tc.section)});
    // Gives the generator a known state first: after a refused load the next id must carry on from
    // 5 to 6 under high part 9.
    g->Core().Reset((9ull << 40) | 5);
    r.Command({"SET", "uidgen", tc.stored});
    EXPECT_EQ(ErrorText(g->LoadH24FromRedis(r.addr().Text(), "", "uidgen", r.db())), tc.error)
        << tc.stored;
    // The section shows up in the ids even when the load failed, because it is set when the
    // generator is made.
    uint64_t base = tc.section ? (uint64_t{tc.section} << 60) : 0;
    EXPECT_EQ(g->Next(), tc.error.empty() ? tc.first_id : (base | (9ull << 40) | 6)) << tc.stored;
  }
}

// The address is checked before the key: with both empty the error names the address, and only
// with an address given does it name the key.
TEST(UidGen, EmptyArgumentsAreRefusedInOrder) {
  auto g = NewUidGen("t");
  EXPECT_EQ(ErrorText(g->LoadH24FromRedis("", "", "", 0)), "addr cannot be empty. tag: t");
  EXPECT_EQ(ErrorText(g->LoadH24FromRedis("127.0.0.1:1", "", "", 0)),
            "key cannot be empty. tag: t");
  EXPECT_EQ(ErrorText(g->LoadH24FromRedisCluster({}, "", "")), "addrs cannot be empty. tag: t");
  EXPECT_EQ(ErrorText(g->LoadH24FromRedisCluster({"127.0.0.1:1"}, "", "")),
            "key cannot be empty. tag: t");
  EXPECT_EQ(ErrorText(Init("", "", "uidgen", 0)), "addr cannot be empty. tag: default");
}

TEST(UidGen, InitMakesTheDefaultThatGetIdUses) {
  TestRedis r;
  r.Command({"SET", "uidgen", "41"});
  ASSERT_TRUE(Init(r.addr().Text(), "", "uidgen", r.db()));
  EXPECT_EQ(GetId(), (42ull << 40) + 1);
  EXPECT_EQ(GetId(), (42ull << 40) + 2);
  EXPECT_FALSE(Init(r.addr().Text(), "", "", r.db())) << "an empty key";
  EXPECT_EQ(GetId(), (42ull << 40) + 3) << "a failed Init keeps the working default";
}

TEST(UidGen, RenewalReplacesTheHighPartInTheBackground) {
  TestRedis r;
  auto logger = std::make_shared<RecordingLogger>();
  auto g = NewUidGen("t", logger);
  ASSERT_TRUE(g->LoadH24FromRedis(r.addr().Text(), "", "uidgen", r.db()));
  // Reset moves only the id; the renewal function installed by the load stays, so the next call to
  // Next sets off a background INCR.
  g->Core().Reset((1ull << 40) | (kRenewPoint - 1));
  EXPECT_EQ(g->Next(), (1ull << 40) | kRenewPoint);
  // Waiting here is what makes the next check reliable: without it Next could still issue an id
  // under high part 1.
  EXPECT_EQ(logger->WaitFor(1), std::vector<std::string>{"INFO <uidgen> renew succeeded. tag: t"});
  EXPECT_EQ(g->Next(), (2ull << 40) + 1);
}

TEST(UidGen, RenewalAgainstAnUnreachableServerKeepsTheOldHighPart) {
  // A server of its own, as the test stops it after the first load.
  RedisServer s;
  auto logger = std::make_shared<RecordingLogger>();
  auto g = NewUidGen("t", logger);
  ASSERT_TRUE(g->LoadH24FromRedis(s.addr().Text(), "", "uidgen", 0));
  s.Stop();
  g->Core().Reset((1ull << 40) | (kRenewPoint - 1));
  EXPECT_EQ(g->Next(), (1ull << 40) | kRenewPoint);
  EXPECT_EQ(logger->WaitFor(1),
            std::vector<std::string>{"WARN <uidgen> renew failed. tag: t, reason: dial tcp " +
                                     s.addr().Text() + ": connection refused"});
  // A failed renewal costs nothing yet: the counter is still below the stop threshold, so ids go
  // on under the old high part.
  EXPECT_EQ(g->Next(), (1ull << 40) | (kRenewPoint + 1));
}

TEST(UidGen, IdsAreUniqueAcrossTasksAndARenewal) {
  TestRedis r;
  auto logger = std::make_shared<RecordingLogger>();
  auto g = NewUidGen("t", logger);
  ASSERT_TRUE(g->LoadH24FromRedis(r.addr().Text(), "", "uidgen", r.db()));
  constexpr int kTasks = 16, kEach = 10000;
  // The renewal point is crossed a quarter of the way through.
  g->Core().Reset((1ull << 40) | (kRenewPoint - kTasks * kEach / 4));
  // Each thread appends only to its own vector, so no lock is needed, and the vectors are read
  // after the joins.
  std::vector<std::vector<uint64_t>> ids(kTasks);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      ids[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) ids[t].push_back(g->Next());
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(logger->WaitFor(1), std::vector<std::string>{"INFO <uidgen> renew succeeded. tag: t"});

  std::vector<uint64_t> all;
  for (const auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was issued twice";
  EXPECT_EQ(all.size(), size_t{kTasks} * kEach);
  // How many ids fall under each high part depends on when the renewal finishes, so the test
  // accepts both and counts neither.
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint64_t id) {
    return (id >> 40) == 1 || (id >> 40) == 2;
  })) << "the old high part or the renewed one";
}

TEST(UidGen, ClusterLoadFollowsTheKeyToItsNode) {
  RedisCluster cluster("cluster-pw");
  // A key held by another node than the first makes the client find the right node instead of
  // succeeding by luck.
  std::string key = cluster.KeyAwayFromFirst("uidgen");
  auto g = NewUidGen("t");
  // The refused password also shows that a failed load does not spoil the generator, which loads
  // normally right after.
  EXPECT_EQ(ErrorText(g->LoadH24FromRedisCluster(cluster.Addrs(), "wrong", key)),
            "WRONGPASS invalid username-password pair or user is disabled.");
  ASSERT_TRUE(g->LoadH24FromRedisCluster(cluster.Addrs(), "cluster-pw", key));
  EXPECT_EQ(g->Next(), 1099511627777u);
  // Still 1, so the attempt with the wrong password did not increment the key.
  EXPECT_EQ(cluster.Command(cluster.Owner(key), {"GET", key}), "1");
  ASSERT_TRUE(g->RenewNow());
  EXPECT_EQ(g->Next(), (2ull << 40) + 1);
}

}  // namespace
}  // namespace common::uidgen
