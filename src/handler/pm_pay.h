// The payment receiver: the RPC service through which the pay platform confirms a paid order.
// Its one method, Callback, is reached as "<server.name>.Callback".
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "paysdk/protocol/pay.h"

namespace handler {

struct PmPay {
  // Confirms a paid order. Until the confirmation path is in place every call is refused with
  // "callback not available", so the pay platform keeps the confirmation and repeats it later.
  base::Status Callback(const base::Context& ctx, const paysdk::protocol::VerifyOrder* args,
                        paysdk::protocol::ReplyCommon* reply) const;
};

}  // namespace handler
