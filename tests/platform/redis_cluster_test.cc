/*
 * Checks the cluster client's key hashing and its handling of redirects against a running Redis
 * cluster. KeySlot is compared first with fixed values, then with the server's own CLUSTER KEYSLOT
 * answers. The redirect tests pick a key that the first node does not own, start a ClusterClient
 * from chosen addresses, and ask single nodes directly what reached them. One cluster serves the
 * whole fixture, so the redirect tests use unique key names and slot states must be put back.
 */
#include "support/redis_cluster.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/redis/cluster.h"
#include "support/env.h"

namespace platform::redis {
namespace {

using testsupport::RedisCluster;

TEST(RedisClusterSlots, KnownKeysHashToTheirSlots) {
  // The slot is the CRC16 modulo 16384, so 12739 stays as it is. The last two keys share slot 2515
  // because just the text between the braces is hashed.
  struct Case {
    std::string key;
    uint16_t slot;
  } cases[] = {
      {"123456789", 12739},  // the CRC16 check value 0x31C3
      {"", 0},
      {"somekey", 11058},
      {"foo{hash_tag}", 2515},
      {"bar{hash_tag}", 2515},
  };
  for (const auto& tc : cases) EXPECT_EQ(KeySlot(tc.key), tc.slot) << tc.key;
}

class RedisClusterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = std::make_unique<RedisCluster>(); }
  static void TearDownTestSuite() { cluster_.reset(); }
  static std::unique_ptr<RedisCluster> cluster_;
};
std::unique_ptr<RedisCluster> RedisClusterTest::cluster_;

TEST_F(RedisClusterTest, SlotsAgreeWithTheServer) {
  // The brace cases are the edges of the tag rule: an empty tag as in a{}b hashes the whole key,
  // and {{a}} hashes "{a", up to the first closing brace.
  for (std::string key : {"foo", "bar", "uidgen", "{tag}x", "x{tag}", "a{}b", "{{a}}", "é€"}) {
    EXPECT_EQ(std::to_string(KeySlot(key)), cluster_->Command(0, {"CLUSTER", "KEYSLOT", key}))
        << key;
  }
}

TEST_F(RedisClusterTest, FollowsMovedFromAnUnreachableAndAWrongNode) {
  std::string key = cluster_->KeyAwayFromFirst(testsupport::UniqueName("moved"));
  size_t owner = cluster_->Owner(key);
  auto addrs = cluster_->Addrs();
  ClusterOptions o;
  // Nothing is expected to listen on the free port, so the client must move on to the second
  // address, a live node that does not own the key.
  o.addrs = {"127.0.0.1:" + std::to_string(testsupport::FreePort()), addrs[0]};
  ClusterClient c(o);
  // Clears the counters, so the INCR line read below covers just the two calls that follow.
  cluster_->Command(0, {"CONFIG", "RESETSTAT"});
  EXPECT_EQ(c.Incr(key).value(), 1);
  EXPECT_EQ(c.Incr(key).value(), 2);
  std::string stats = cluster_->Command(0, {"INFO", "commandstats"});
  auto incr = stats.find("cmdstat_incr:");
  ASSERT_NE(incr, std::string::npos) << stats;
  // A command answered with MOVED counts as rejected. The comma keeps a count such as 12 from
  // matching, and a client that forgot the new owner would show 2.
  EXPECT_NE(stats.substr(incr, stats.find('\n', incr) - incr).find("rejected_calls=1,"),
            std::string::npos)
      << "only the first command went to the first node: " << stats;
  EXPECT_EQ(cluster_->Command(owner, {"GET", key}), "2");
  ASSERT_TRUE(c.HSet(key + "h", "f", "v"));
  EXPECT_EQ(c.HGet(key + "h", "f").value(), "v");
  EXPECT_EQ(c.Ping().value(), "PONG");
  auto missing = c.Get(key + "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNil()));
}

TEST_F(RedisClusterTest, FollowsAskWhileASlotMoves) {
  std::string key = cluster_->KeyAwayFromFirst(testsupport::UniqueName("ask"));
  // Node 0 can be the target because the key was chosen away from it, so from and to differ.
  size_t from = cluster_->Owner(key), to = 0;
  std::string slot = cluster_->Command(0, {"CLUSTER", "KEYSLOT", key});
  // The target must accept the slot first: a redirected client would otherwise be sent back by a
  // node that is not importing.
  cluster_->Command(to, {"CLUSTER", "SETSLOT", slot, "IMPORTING", cluster_->NodeId(from)});
  cluster_->Command(from, {"CLUSTER", "SETSLOT", slot, "MIGRATING", cluster_->NodeId(to)});

  ClusterOptions o;
  o.addrs = {cluster_->Addrs()[from]};
  ClusterClient c(o);
  // The key is not on the old owner, which sends the client to the importing node.
  EXPECT_EQ(c.Incr(key).value(), 1);
  // ASK moves one command, not the slot, so the second call is redirected again and must find the
  // value the first one left.
  EXPECT_EQ(c.Incr(key).value(), 2);
  EXPECT_EQ(cluster_->Command(to, {"CLUSTER", "COUNTKEYSINSLOT", slot}), "1");
  EXPECT_EQ(cluster_->Command(from, {"CLUSTER", "COUNTKEYSINSLOT", slot}), "0");

  // Ends the half-done move on both nodes, since later tests share this cluster.
  for (size_t i : {from, to}) cluster_->Command(i, {"CLUSTER", "SETSLOT", slot, "STABLE"});
}

}  // namespace
}  // namespace platform::redis
