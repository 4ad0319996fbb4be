/*
 * Keeps the process's Kafka producer in one owning pointer that is built on first use and not
 * destroyed at exit.
 */
#include "configs/kafka.h"

#include <utility>

#include "base/no_destructor.h"

namespace configs {
namespace {

std::unique_ptr<platform::kafka::Producer>& Held() {
  static base::NoDestructor<std::unique_ptr<platform::kafka::Producer>> p;
  return *p;
}

}  // namespace

platform::kafka::Producer* KafkaProducer() { return Held().get(); }

// The previous producer is destroyed here, so pointers obtained earlier from KafkaProducer become
// invalid.
void SetKafkaProducer(std::unique_ptr<platform::kafka::Producer> producer) {
  Held() = std::move(producer);
}

}  // namespace configs
