// A synchronous Kafka producer over librdkafka: Send hands one message to the client and waits
// for its delivery report, so the caller learns the partition and offset, or why it failed.
//
//   platform::kafka::ProducerOptions o;
//   o.brokers = "10.0.0.5:9092,10.0.0.6:9092";
//   auto producer = platform::kafka::Producer::Create(o);
//   if (!producer) return base::Fail(producer.error());  // no broker answered, or bad settings
//   base::Result<platform::kafka::Delivery> d = (*producer)->Send("advertising", text);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::kafka {

// The client's default producer settings, but SASL and TLS off (plain TCP) and delivery reports
// on; these options add the broker list and the bounds of the waits.
struct ProducerOptions {
  // "host:port[,host:port...]".
  std::string brokers;
  // Bound of the metadata probe at creation: Create fails when no broker answers within it.
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait of Send for the delivery report; it is also the client's message time-out, so
  // the client gives the message up by then too. The default is the client's own default.
  std::chrono::milliseconds send_timeout{300000};
  // Longest wait of Close for messages still in flight.
  std::chrono::milliseconds flush_timeout{10000};
};

// Where a sent message was stored.
struct Delivery {
  int32_t partition = -1;
  int64_t offset = -1;
};

// The identity of errors about the settings (the client's own text, e.g. an unknown property
// value); other Create errors are about reaching the brokers.
const base::Error& ErrInvalidConfig();
// "kafka: producer is closed": a Send after Close.
const base::Error& ErrProducerClosed();

// Shared by all tasks; Send may be called from many at once.
class Producer {
 public:
  // Applies the settings (errors of the settings have ErrInvalidConfig's identity), creates the
  // client and probes the brokers for metadata within connect_timeout.
  static base::Result<std::unique_ptr<Producer>> Create(const ProducerOptions& options);
  // Closes, as Close does.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends value (no key) to the topic, letting the client pick the partition, and waits up to
  // send_timeout for the delivery report. Errors carry the client's text.
  base::Result<Delivery> Send(std::string_view topic, std::string_view value);

  // Waits up to flush_timeout for messages in flight, then releases the client. Later sends fail
  // with ErrProducerClosed. Safe to call more than once.
  void Close();

  class Impl;

 private:
  explicit Producer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::kafka
