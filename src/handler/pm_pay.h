// The payment receiver: the RPC service through which the pay platform confirms a paid order.
// Its one method, Callback, is reached as "<server.name>.Callback"; the partner notification
// (handler/yanxuan_notify.h) runs the same confirmation inside the process.
//
//   paysdk::protocol::ReplyCommon reply;
//   base::Status st = handler::PmPay{}.Callback(base::Context(), &verify, &reply);
//   // PmPay{&deps} reaches the stores and clients of deps instead of the process-wide ones
//   // st: none once the order is delivered (reply {0, "ok"}), else the refusal's text
#pragma once

#include <cstdint>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "options/confirm_deps.h"
#include "paysdk/protocol/pay.h"

namespace handler {

struct PmPay {
  // The order rows, user data, Kafka producer and Vantu client every step reaches.
  const options::ConfirmDeps* deps = &options::ProcessDeps();

  // Confirms a paid order: checks it against the stored row, moves the row 0 -> 1, delivers by
  // product family, moves it 1 -> 2, then records totals, log records, notices and counters,
  // broadcasts fishing recharges and runs a pending diamond exchange. Only the confirmation that
  // moves the row from 0 goes on, so an order is delivered at most once. A call that came over a
  // connection is refused with "caller not allowed" before anything is read or written unless
  // its peer lies in deploy.allowed_networks and its metadata "app" and "appkey" name a caller
  // of deploy.callback_callers and its key. Refusals: "status err", the order lookup's error,
  // "通知金额与订单金额不符", "订单状态更新失败", or the delivered update's error.
  base::Status Callback(const base::Context& ctx, const paysdk::protocol::VerifyOrder* args,
                        paysdk::protocol::ReplyCommon* reply) const;
};

// The texts and values the confirmation answers and writes.
inline constexpr const char* kCallbackAPIVersion = "2.0.0";
inline constexpr int32_t kConfirmFailStatus = 120;
inline constexpr const char* kCallerNotAllowed = "caller not allowed";
inline constexpr const char* kPriceMismatch = "通知金额与订单金额不符";
inline constexpr const char* kStatusUpdateFailed = "订单状态更新失败";

// The lock that serialises the confirmations of one user from the first counter update to the
// last: one of a fixed set of mutexes, chosen by the user id's hash. Held only around the
// steps that read and write the user's data, never while waiting on the pay platform.
std::mutex& UserLock(int64_t userID);

}  // namespace handler
