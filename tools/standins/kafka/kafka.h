// The Kafka broker for tests and local runs: librdkafka's mock cluster, a real Kafka-protocol
// broker inside this process, behind the stand-in interface. Producers and consumers reach it
// through its bootstrap list.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standins/standin.h"

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_mock_cluster_s rd_kafka_mock_cluster_t;

namespace standins {

class KafkaMock : public StandIn {
 public:
  // brokers: how many brokers the cluster has.
  explicit KafkaMock(int brokers = 1);
  ~KafkaMock() override;

  std::string_view Name() const override { return "kafka"; }
  using StandIn::Start;
  // The cluster picks its own ports: port must be 0.
  base::Status Start(int port) override;
  void Stop() override;
  // The bootstrap list, "127.0.0.1:PORT[,127.0.0.1:PORT...]".
  std::string Address() const override;

  // --- test API ---
  // Creates a topic with this many partitions (before Start: once the cluster starts). A topic
  // nobody created is made when a client first asks for it, which costs that client a metadata
  // round of about a second.
  base::Status CreateTopic(const std::string& topic, int partitions);
  // Takes a broker down (connections refused and closed) or brings it back.
  base::Status SetBrokerUp(int broker_id, bool up);

 private:
  const int brokers_;
  mutable std::mutex mu_;
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
  std::vector<std::pair<std::string, int>> topics_;  // asked for before Start
};

}  // namespace standins
