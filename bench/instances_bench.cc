// Confirmations of one buyer's orders through two instances of the service sharing every store,
// against the same confirmations through one instance. Every confirmation of one buyer changes
// the same per-user values (the recharge count, the paid total, the day's money of the
// accumulated-recharge activity and its award levels); inside one instance they run one at a
// time under the per-user lock, across instances the compare-and-set at the store keeps them
// exact, retrying a write that another instance got in first.
//
// BM_ConfirmOneBuyerTwoInstances: 16 threads confirm, alternating between the two instances.
// Baseline BM_ConfirmOneBuyerOneInstance: the same through the first instance only. Before each
// run 256 orders of the buyer are placed; "conflicts_per_confirm" counts the compare-and-set
// tries that lost to another writer ("cas conflict" lines of both instances) per confirmation,
// "failed" the confirmations that did not answer 0. Needs PAY_TEST_MYSQL and PAY_TEST_REDIS, as
// dev/bench exports them.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/utils/utils.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"
#include "service_bench.h"
#include "latency.h"
#include "platform/http/client.h"

namespace {

constexpr int kCallsPerRun = 256;
constexpr int kThreads = 16;
constexpr int64_t kBuyer = 7301;
constexpr uint32_t kPrice = 600;  // goods18
constexpr char kOrderForm[] = "userid=7301&goods=goods18&type=wxpay";

struct Env {
  e2e::ServiceRig rig;
  std::string service;
  std::vector<std::string> toConfirm;
  std::atomic<size_t> next{0};
  std::string error;

  Env() {
    rig.config()["logs"]["level"] = 2;  // information: the conflict lines are counted
    rig.apps().Exec(
        "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
        "(7, 1001, 5, 2, 'Ab12Cd34Ef56Ab12Cd34Ef56Ab12Cd34')");
    rig.vantu().SetPlayer(kBuyer,
                          R"({"id":7301,"appid":1001,"channelid":5,"regdate":"2020-01-02"})");
    // An accumulated-recharge activity of two levels for the goods.
    rig.redis().Command(
        {"HSET", "ActiveSwitch", "f0",
         R"([{"id":"5","status":"1","active_id":"lcshl","open_condition":"{\"region\":\"0\"}",)"
         R"("open_times":"{\"time_start\":\"0:00:00\",\"time_end\":\"23:59:59\",\"type\":\"day\"}",)"
         R"("is_debug":"0","data":"{\"goodids\":\"goods18\",\"grand_total\":[{\"level_value\":)"
         R"(\"100\",\"props\":[{\"props_id\":\"15\",\"num\":\"1\"}]},{\"level_value\":\"1000\",)"
         R"(\"props\":[{\"props_id\":\"19\",\"num\":\"1\"}]}]}"}])"});
    rig.Start();
    if (testing::Test::HasFatalFailure() || rig.StartInstance() != 1 ||
        testing::Test::HasFatalFailure()) {
      error = "the service did not start";
      return;
    }
    service = rig.config()["server"]["name"].as<std::string>();
  }

  // Places n orders of the buyer (the daily cap's record of earlier runs forgotten first).
  void PlaceOrders(int n) {
    rig.orders().Exec("DELETE FROM idcard_for_recharge_" + dao::MonthOf(base::Now()));
    platform::http::Client http;
    toConfirm.clear();
    for (int i = 0; i < n; ++i) {
      auto r = http.PostForm("http://" + rig.HttpAddress(i % 2) + "/order/new/1001/5/1.0.0/0",
                             kOrderForm);
      auto v = r ? common::utils::JsonDecode(r->body) : std::nullopt;
      const base::Value* no = v ? v->Find("orderid") : nullptr;
      if (no == nullptr || !no->AsString()) {
        error = "an order was not placed";
        return;
      }
      toConfirm.push_back(*no->AsString());
    }
    next = 0;
  }

  bool Confirm(int instance) {
    size_t i = next++;
    if (i >= toConfirm.size()) return false;
    paysdk::protocol::VerifyOrder v;
    v.set_orderno(toConfirm[i]);
    v.set_transactionid("wx-" + toConfirm[i]);
    v.set_price(kPrice);
    auto r = rig.payplatform().Callback(rig.RpcAddress(instance), service, v);
    return r && r->status() == 0;
  }

  int64_t Conflicts() const {
    int64_t n = 0;
    for (int instance : {0, 1}) {
      for (const std::string& line : rig.Lines(instance)) {
        n += line.find("cas conflict: ") != std::string::npos;
      }
    }
    return n;
  }
};

Env* made = nullptr;  // the environment, once a run made it

Env* Environment() {
  if (!std::getenv("PAY_TEST_MYSQL") || !std::getenv("PAY_TEST_REDIS")) return nullptr;
  static Env* env = made = new Env();  // lives until the process ends; main stops its services
  return env;
}

Env* Usable(benchmark::State& state) { return bench::Usable(state, Environment()); }

std::atomic<int64_t> conflicts_before{0};

void PlaceRunOrders(const benchmark::State&) {
  Env* env = Environment();
  if (env == nullptr || !env->error.empty()) return;
  env->PlaceOrders(kCallsPerRun);
  conflicts_before = env->Conflicts();
}

bench::LatencyRecorder one_latency, two_latency;

void Run(benchmark::State& state, bench::LatencyRecorder& latency, int instances) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  int turn = state.thread_index();
  bench::TimeCalls(state, latency, [&] { return env->Confirm(turn++ % instances); });
  // Counters are summed over the threads: only thread 0 counts the conflicts of the run. The
  // other instance's last lines may still be on their way: the count is a lower bound.
  state.counters["conflicts_per_confirm"] =
      state.thread_index() == 0 ? double(env->Conflicts() - conflicts_before) / double(kCallsPerRun)
                                : 0;
}

void BM_ConfirmOneBuyerTwoInstances(benchmark::State& state) { Run(state, two_latency, 2); }
void BM_ConfirmOneBuyerOneInstance(benchmark::State& state) { Run(state, one_latency, 1); }

const int registered = [] {
  for (auto fn : {BM_ConfirmOneBuyerTwoInstances, BM_ConfirmOneBuyerOneInstance}) {
    benchmark::RegisterBenchmark(fn == BM_ConfirmOneBuyerOneInstance
                                     ? "BM_ConfirmOneBuyerOneInstance"
                                     : "BM_ConfirmOneBuyerTwoInstances",
                                 fn)
        ->Iterations(kCallsPerRun / kThreads)
        ->Threads(kThreads)
        ->UseRealTime()
        ->Setup(PlaceRunOrders);
  }
  return 0;
}();

}  // namespace

int main(int argc, char** argv) {
  bench::RunThenStopServices(argc, argv, [] {
    return made != nullptr ? std::vector<e2e::ServiceRig*>{&made->rig}
                           : std::vector<e2e::ServiceRig*>{};
  });
}
