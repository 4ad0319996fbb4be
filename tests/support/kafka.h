// Reading Kafka messages back in tests: a consumer that is assigned one partition from an offset
// (no consumer group to join, so it reads at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct KafkaMessage {
  int32_t partition = -1;
  int64_t offset = -1;
  std::string value;
};

// Up to n messages of the topic's partition from offset, waiting at most `wait` for them; fewer
// when they did not come in time (the test then sees what did).
std::vector<KafkaMessage> ReadKafka(const std::string& brokers, const std::string& topic,
                                    int32_t partition, int64_t offset, size_t n,
                                    std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace testsupport
