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

// librdkafka starts its threads with C11 thrd_create, which ThreadSanitizer does not follow: in a
// thread-sanitizer build the first librdkafka thread crashes. Tests that start a producer, a
// consumer or the mock cluster skip themselves there:
//   if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
#ifdef PAY_THREAD_SANITIZER
inline constexpr bool kKafkaThreadsUntraced = true;
#else
inline constexpr bool kKafkaThreadsUntraced = false;
#endif
inline constexpr const char* kKafkaSkipReason =
    "librdkafka's threads (thrd_create) are not followed by ThreadSanitizer";

}  // namespace testsupport
