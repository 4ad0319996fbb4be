// The process-wide Kafka producer of the recharge events. Start-up creates it when
// enable_sync_recharge is on and sets it once, before any request is served; it stays empty
// when the setting is off or creation failed, and the senders then send nothing.
//
//   if (platform::kafka::Producer* p = configs::KafkaProducer()) p->Send("advertising", text);
#pragma once

#include <memory>

#include "platform/kafka/producer.h"

namespace configs {

// The producer, or nullptr.
platform::kafka::Producer* KafkaProducer();
// Replaces the producer (start-up; tests point it at their own). Not safe while senders run.
void SetKafkaProducer(std::unique_ptr<platform::kafka::Producer> producer);

}  // namespace configs
