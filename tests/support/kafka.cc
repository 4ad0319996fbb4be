/*
 * Reads one partition directly from a given offset and collects messages until n have come or the
 * wait is over. Setup errors throw, while errors during reading are skipped and end in a shorter
 * result.
 */
#include "support/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <memory>
#include <stdexcept>

#include "support/env.h"

namespace testsupport {

std::vector<KafkaMessage> ReadKafka(const std::string& brokers, const std::string& topic,
                                    int32_t partition, int64_t offset, size_t n,
                                    std::chrono::milliseconds wait) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string error;
  // The group is never joined (assign, not subscribe), but the consumer wants one named.
  for (const auto& [k, v] : {std::pair<std::string, std::string>{"bootstrap.servers", brokers},
                             {"group.id", UniqueName("reader")},
                             {"enable.auto.commit", "false"}}) {
    if (conf->set(k, v, error) != RdKafka::Conf::CONF_OK) throw std::runtime_error(error);
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf.get(), error));
  if (!consumer) throw std::runtime_error(error);
  std::unique_ptr<RdKafka::TopicPartition> tp(
      RdKafka::TopicPartition::create(topic, partition, offset));
  // Holds a plain pointer; tp keeps ownership and frees the partition object.
  std::vector<RdKafka::TopicPartition*> assignment = {tp.get()};
  if (RdKafka::ErrorCode err = consumer->assign(assignment); err != RdKafka::ERR_NO_ERROR) {
    throw std::runtime_error(RdKafka::err2str(err));
  }
  std::vector<KafkaMessage> out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    // Waits at most 100 ms a time, so the deadline is checked often and overrun by about that much
    // at most.
    std::unique_ptr<RdKafka::Message> m(consumer->consume(100));
    // A timeout also arrives as a message with an error code, so an empty poll just leads to the
    // next round.
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    out.push_back({m->partition(), m->offset(),
                   std::string(static_cast<const char*>(m->payload()), m->len())});
  }
  consumer->close();
  return out;
}

}  // namespace testsupport
