/*
 * Runs librdkafka's mock cluster inside the process, hosted by a producer handle. Topics asked for
 * before the start are queued and created once the cluster is up; later requests go straight to
 * it. A mutex covers each call, and a null cluster or handle pointer means not running.
 */
#include "standins/kafka/kafka.h"

// rdkafka.h must come before rdkafka_mock.h.
#include <librdkafka/rdkafka.h>
// clang-format off
#include <librdkafka/rdkafka_mock.h>
// clang-format on

namespace standins {

KafkaMock::KafkaMock(int brokers) : brokers_(brokers > 0 ? brokers : 1) {}

KafkaMock::~KafkaMock() { Stop(); }

base::Status KafkaMock::Start(int port) {
  if (port != 0) return base::Fail("kafka stand-in: the mock cluster picks its own ports");
  std::lock_guard lock(mu_);
  if (handle_ != nullptr) return base::Fail("kafka stand-in: already started");
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; it sends nothing and needs no broker of its own.
  rd_kafka_conf_set(conf, "log_level", "3", error, sizeof error);
  // On success the handle takes over conf; on failure the caller still owns it, so only that
  // branch destroys it.
  handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  if (handle_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return base::Fail(std::string("kafka stand-in: ") + error);
  }
  cluster_ = rd_kafka_mock_cluster_new(handle_, brokers_);
  if (cluster_ == nullptr) {
    rd_kafka_destroy(handle_);
    handle_ = nullptr;
    return base::Fail("kafka stand-in: the mock cluster did not start");
  }
  bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
  // The list is not emptied, so a start after a stop creates these topics again; those created on
  // a running cluster are not recorded. Replication factor 1 suits even a single broker.
  for (const auto& [topic, partitions] : topics_) {
    rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return base::Fail("kafka stand-in: topic " + topic + ": " + rd_kafka_err2str(err));
    }
  }
  return {};
}

void KafkaMock::Stop() {
  std::lock_guard lock(mu_);
  // The cluster lives on the handle, so it goes first. The null pointers make a second call do
  // nothing and let Start run again.
  if (cluster_ != nullptr) rd_kafka_mock_cluster_destroy(cluster_);
  if (handle_ != nullptr) rd_kafka_destroy(handle_);
  cluster_ = nullptr;
  handle_ = nullptr;
}

std::string KafkaMock::Address() const {
  std::lock_guard lock(mu_);
  return bootstraps_;
}

base::Status KafkaMock::CreateTopic(const std::string& topic, int partitions) {
  std::lock_guard lock(mu_);
  // Queuing always succeeds here; a topic the cluster rejects is reported by Start.
  if (cluster_ == nullptr) {
    topics_.emplace_back(topic, partitions);
    return {};
  }
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Fail(rd_kafka_err2str(err));
  return {};
}

base::Status KafkaMock::SetBrokerUp(int broker_id, bool up) {
  std::lock_guard lock(mu_);
  if (cluster_ == nullptr) return base::Fail("kafka stand-in is not running");
  // The mock numbers its brokers from 1, so three brokers have ids 1 to 3.
  rd_kafka_resp_err_t err = up ? rd_kafka_mock_broker_set_up(cluster_, broker_id)
                               : rd_kafka_mock_broker_set_down(cluster_, broker_id);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return base::Fail(rd_kafka_err2str(err));
  return {};
}

}  // namespace standins
