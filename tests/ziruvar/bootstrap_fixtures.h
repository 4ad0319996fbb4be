// What the bootstrap tests share: the settable wait, a payment receiver that orders at the pay
// platform through the shared client, and the naming and pay-platform stand-ins it meets.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/fresh_slots.h"
#include "pelmar/method.h"
#include "standins/nacos/nacos.h"
#include "ziruvar/client.h"

namespace ziruvar::bootstraptest {

// How long a test waits for something that should happen at once (PAY_TEST_WAIT_MS).
inline std::chrono::milliseconds Wait() {
  const char* ms = std::getenv("PAY_TEST_WAIT_MS");
  return std::chrono::milliseconds(ms ? std::atoll(ms) : 10000);
}

// An error's text, "<nil>" for none.
inline std::string ErrText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

// A payment receiver of the service's shape that, like the service's order path, calls the pay
// platform through the shared client: a paid confirmation places an order for the confirmed
// order number and answers with the platform's message.
struct Shop {
  base::Status Callback(const base::Context&, const paysdk::protocol::VerifyOrder* in,
                        paysdk::protocol::ReplyCommon* out) const {
    if (in->status() != 0) return base::Fail("order not paid");
    paysdk::protocol::UnifiedOrder order;
    order.set_tradeno(in->orderno());
    paysdk::protocol::ReplyOrder reply;
    if (base::Status st = Client().Call(base::Context(), "payservice.Order", order, reply); !st) {
      return st;
    }
    out->set_msg(reply.msg());
    return {};
  }
};

inline pelmar::Receiver ShopReceiver() {
  return pelmar::NewReceiver(Shop{}, pelmar::Method("Callback", &Shop::Callback));
}

// Naming-server settings under which nothing expires while a test runs.
inline standins::NacosOptions SteadyNacos() {
  standins::NacosOptions o;
  o.beat_timeout = o.delete_timeout = 10 * Wait();
  return o;
}

// Whether the naming server holds an instance of name at 127.0.0.1:port.
inline bool Registered(const standins::Nacos& nacos, const std::string& name, int port) {
  for (const standins::NacosInstance& i : nacos.Instances("DEFAULT_GROUP@@" + name)) {
    if (i.ip == "127.0.0.1" && i.port == static_cast<uint64_t>(port)) return true;
  }
  return false;
}

}  // namespace ziruvar::bootstraptest
