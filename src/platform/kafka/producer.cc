/*
 * Sends messages to Kafka and makes each Send block until the delivery report for its message
 * arrives or the time runs out. Create configures the client, checks that a broker answers and
 * starts a polling thread; that thread runs the report callback, which fills the record the sender
 * waits on and wakes it. Senders hold a shared lock for their whole wait and Close takes the same
 * lock exclusively, so the client is not torn down under a running Send. After Close the client
 * pointer is null, which is how a later Send knows to fail.
 */
#include "platform/kafka/producer.h"

#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace platform::kafka {
namespace {

// What one Send waits for; the delivery report fills it.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Written and read under mu together with the fields below; the waiter tests it, so a spurious
  // wake-up does not end the wait.
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  std::string error_text;
  Delivery delivery;
};

// Hands each report to the Send that waits for it. The message's opaque is a heap-held
// shared_ptr of the Pending, released here, so a Send that stopped waiting leaves nothing
// dangling.
class Reports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    auto* holder = static_cast<std::shared_ptr<Pending>*>(message.msg_opaque());
    if (holder == nullptr) return;
    // The local pointer keeps the record alive through notify_all, even when the sender has timed
    // out and dropped its own reference.
    std::shared_ptr<Pending> p = std::move(*holder);
    delete holder;
    {
      std::lock_guard lock(p->mu);
      p->done = true;
      p->err = message.err();
      if (message.err() != RdKafka::ERR_NO_ERROR) p->error_text = message.errstr();
      p->delivery.partition = message.partition();
      p->delivery.offset = message.offset();
    }
    p->cv.notify_all();
  }
};

base::Error ConfigError(std::string text) { return ErrInvalidConfig().WithText(std::move(text)); }

}  // namespace

const base::Error& ErrInvalidConfig() {
  static const base::Error e = base::Error::Sentinel("kafka: invalid settings");
  return e;
}

const base::Error& ErrProducerClosed() {
  static const base::Error e = base::Error::Sentinel("kafka: producer is closed");
  return e;
}

class Producer::Impl {
 public:
  Impl(const ProducerOptions& options, std::unique_ptr<Reports> reports)
      : options_(options), reports_(std::move(reports)) {}

  // Destroying a std::thread that is still joinable ends the process, so the poller must be joined
  // by Close first.
  ~Impl() { Close(); }

  // Serves the delivery reports while the producer lives.
  void StartPolling(std::unique_ptr<RdKafka::Producer> producer) {
    // Set before the thread starts and reset only after it has been joined, so the poller reads it
    // without taking close_mu_.
    producer_ = std::move(producer);
    poller_ = std::thread([this] {
      while (!stop_.load()) producer_->poll(100);
    });
  }

  base::Result<Delivery> Send(std::string_view topic, std::string_view value) {
    // Shared, so that many threads can send at once; it is held until the report arrives or the
    // wait ends.
    std::shared_lock lock(close_mu_);
    if (!producer_) return base::Fail(ErrProducerClosed());
    auto pending = std::make_shared<Pending>();
    auto* holder = new std::shared_ptr<Pending>(pending);
    // RK_MSG_COPY makes the client copy the payload, so value need not outlive this call even when
    // the wait below times out. Once the message is accepted, holder belongs to the report
    // callback.
    RdKafka::ErrorCode err = producer_->produce(
        std::string(topic), RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, holder);
    // A message refused here gets no delivery report, so the holder has to be freed on this path.
    if (err != RdKafka::ERR_NO_ERROR) {
      delete holder;
      return base::Fail(RdKafka::err2str(err));
    }
    std::unique_lock wait(pending->mu);
    // Running out of time says only that no report came; the message may still be delivered. The
    // callback's reference keeps the record valid for a late report.
    if (!pending->cv.wait_for(wait, options_.send_timeout, [&] { return pending->done; })) {
      return base::Fail("kafka: no delivery report within " +
                        std::to_string(options_.send_timeout.count()) + "ms");
    }
    if (pending->err != RdKafka::ERR_NO_ERROR) return base::Fail(pending->error_text);
    return pending->delivery;
  }

  void Close() {
    // Waits for the running Sends to finish, so what is left to flush are messages whose senders
    // have already given up. A second call finds producer_ null and returns.
    std::unique_lock lock(close_mu_);
    if (!producer_) return;
    producer_->flush(static_cast<int>(options_.flush_timeout.count()));
    // Messages the brokers did not take in time are given up, so that their reports run (with
    // the purge error) and free what they hold before the client goes.
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    // The poller sees the flag once its current poll returns, which takes up to about 100 ms when
    // nothing arrives.
    stop_.store(true);
    if (poller_.joinable()) poller_.join();
    // With the poller gone, this serves reports still queued after its last round, so that their
    // holders are freed.
    producer_->poll(0);
    producer_.reset();
  }

 private:
  const ProducerOptions options_;
  // Declared before producer_ and so destroyed after it, because the client keeps only a raw
  // pointer to the callback.
  std::unique_ptr<Reports> reports_;
  std::shared_mutex close_mu_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

Producer::Producer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Producer::~Producer() { Close(); }

void Producer::Close() {
  if (impl_) impl_->Close();
}

base::Result<Delivery> Producer::Send(std::string_view topic, std::string_view value) {
  return impl_->Send(topic, value);
}

base::Result<std::unique_ptr<Producer>> Producer::Create(const ProducerOptions& options) {
  // Declared ahead of the client for the same order on an early return: the client goes first,
  // then the callback object it points to.
  auto reports = std::make_unique<Reports>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string error;
  // The client's message timeout is the same span Send waits, so both give up on a message at
  // about the same time.
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", options.brokers},
      {"security.protocol", "plaintext"},
      {"message.timeout.ms", std::to_string(options.send_timeout.count())},
  };
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, error) != RdKafka::Conf::CONF_OK) {
      return base::Fail(ConfigError(error));
    }
  }
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(reports.get()), error) !=
      RdKafka::Conf::CONF_OK) {
    return base::Fail(ConfigError(error));
  }
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), error));
  if (!producer) return base::Fail(error);

  // A broker must answer a metadata request within the bound, or nobody is there.
  RdKafka::Metadata* metadata = nullptr;
  RdKafka::ErrorCode err = producer->metadata(false, nullptr, &metadata,
                                              static_cast<int>(options.connect_timeout.count()));
  delete metadata;
  if (err != RdKafka::ERR_NO_ERROR) {
    return base::Fail("kafka: no broker of " + options.brokers + " answered within " +
                      std::to_string(options.connect_timeout.count()) +
                      "ms: " + RdKafka::err2str(err));
  }
  auto impl = std::make_unique<Impl>(options, std::move(reports));
  impl->StartPolling(std::move(producer));
  return std::unique_ptr<Producer>(new Producer(std::move(impl)));
}

}  // namespace platform::kafka
