// One synchronous send (produce, then wait for the delivery report) to librdkafka's mock cluster:
// through platform::kafka::Producer (its poll thread hands the report to the waiting caller) and
// with librdkafka called directly, polling on the sending thread until the report comes.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafkacpp.h>

#include <memory>
#include <string>

#include "platform/kafka/producer.h"
#include "standins/kafka/kafka.h"

namespace {

const std::string kValue = R"({"openid":"o-123","type":"pay","__time__":1700000000,"appid":"7"})";

// The cluster starts on the first call and both benches share it. It is never deleted, so no
// destructor runs at exit. Without a broker or the one-partition topic neither bench can run,
// hence the abort.
standins::KafkaMock& Cluster() {
  static standins::KafkaMock* cluster = [] {
    auto* c = new standins::KafkaMock();
    if (!c->Start() || !c->CreateTopic("advertising", 1)) std::abort();
    return c;
  }();
  return *cluster;
}

void BM_LayerSend(benchmark::State& state) {
  platform::kafka::ProducerOptions o;
  o.brokers = Cluster().Address();
  o.send_timeout = std::chrono::seconds(10);
  auto producer = platform::kafka::Producer::Create(o);
  // After SkipWithError the function has to leave by itself; inside the timed loop this takes an
  // explicit return or break.
  if (!producer) return state.SkipWithError(producer.error().Text().c_str());
  for (auto _ : state) {
    auto d = (*producer)->Send("advertising", kValue);
    if (!d) return state.SkipWithError(d.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
// The sending thread spends much of a send waiting, so wall time is the measure; its CPU time
// would leave the wait out.
BENCHMARK(BM_LayerSend)->UseRealTime();

// librdkafka runs dr_cb inside poll or flush, here on the sending thread, so plain fields are
// enough. One message is in flight at a time, so one flag and one error code can hold its outcome.
class Report : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& m) override {
    done = true;
    err = m.err();
  }
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
};

void BM_RawSend(benchmark::State& state) {
  // Declared before the producer so that it is destroyed after it: the producer keeps a pointer to
  // this callback.
  Report report;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string error;
  conf->set("bootstrap.servers", Cluster().Address(), error);
  conf->set("security.protocol", "plaintext", error);
  conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&report), error);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), error));
  if (!producer) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    // Cleared before produce; otherwise the report of the previous message would end the wait at
    // once.
    report.done = false;
    // RK_MSG_COPY makes librdkafka take its own copy, so the const_cast leads to no write to
    // kValue and no free of it. PARTITION_UA leaves the choice to the partitioner, which has one
    // partition to choose from.
    RdKafka::ErrorCode err = producer->produce(
        "advertising", RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char*>(kValue.data()), kValue.size(), nullptr, 0, 0, nullptr);
    if (err != RdKafka::ERR_NO_ERROR) return state.SkipWithError(RdKafka::err2str(err).c_str());
    while (!report.done) producer->poll(100);
    // produce only tells whether the message was queued; whether it was delivered is known from
    // the report.
    if (report.err != RdKafka::ERR_NO_ERROR) {
      return state.SkipWithError(RdKafka::err2str(report.err).c_str());
    }
  }
  producer->flush(10000);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSend)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
