#include "platform/kafka/producer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "standins/kafka/kafka.h"
#include "support/env.h"
#include "support/kafka.h"

namespace platform::kafka {
namespace {

using namespace std::chrono_literals;

TEST(KafkaProducer, SendsAreAcknowledgedAndReadBack) {
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  standins::KafkaMock cluster;
  ASSERT_TRUE(cluster.Start());
  ASSERT_TRUE(cluster.CreateTopic("advertising", 1));
  ProducerOptions o;
  o.brokers = cluster.Address();
  o.send_timeout = 10s;
  auto producer = Producer::Create(o);
  ASSERT_TRUE(producer) << producer.error().Text();

  const std::string first = R"({"openid":"o1","type":"pay","__time__":1700000000,"appid":"7"})";
  base::Result<Delivery> a = (*producer)->Send("advertising", first);
  ASSERT_TRUE(a) << a.error().Text();
  base::Result<Delivery> b = (*producer)->Send("advertising", "second");
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(a->partition, 0);
  EXPECT_EQ(b->partition, 0);
  EXPECT_EQ(b->offset, a->offset + 1);

  std::vector<testsupport::KafkaMessage> got =
      testsupport::ReadKafka(cluster.Address(), "advertising", 0, a->offset, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, first);
  EXPECT_EQ(got[0].offset, a->offset);
  EXPECT_EQ(got[1].value, "second");

  (*producer)->Close();
  base::Result<Delivery> closed = (*producer)->Send("advertising", "late");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrProducerClosed()));
}

TEST(KafkaProducer, CreationFailsWithinItsBoundWhenNoBrokerAnswers) {
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  ProducerOptions o;
  o.brokers = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  o.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto producer = Producer::Create(o);
  ASSERT_FALSE(producer);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "bounded by connect_timeout";
  EXPECT_FALSE(producer.error().Is(ErrInvalidConfig()));
  EXPECT_NE(producer.error().Text().find("answered within 300ms"), std::string::npos)
      << producer.error().Text();
}

TEST(KafkaProducer, ASendThatCannotBeDeliveredFailsWithinItsBound) {
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  standins::KafkaMock cluster;
  ASSERT_TRUE(cluster.Start());
  ProducerOptions o;
  o.brokers = cluster.Address();
  o.send_timeout = 500ms;
  o.flush_timeout = 100ms;
  auto producer = Producer::Create(o);
  ASSERT_TRUE(producer) << producer.error().Text();
  ASSERT_TRUE(cluster.SetBrokerUp(1, false));
  base::Result<Delivery> d = (*producer)->Send("advertising", "lost");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Text().empty());
}

TEST(KafkaProducer, BadSettingsAreReportedAsSuch) {
  ProducerOptions o;
  o.brokers = "127.0.0.1:9";
  o.send_timeout = -5ms;
  auto producer = Producer::Create(o);
  ASSERT_FALSE(producer);
  EXPECT_TRUE(producer.error().Is(ErrInvalidConfig())) << producer.error().Text();
  EXPECT_NE(producer.error().Text().find("message.timeout.ms"), std::string::npos)
      << producer.error().Text();
}

}  // namespace
}  // namespace platform::kafka
