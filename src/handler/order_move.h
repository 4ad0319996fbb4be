// A status move of a confirmed order's row (0 -> 1 paid, 1 -> 2 delivered) that stays sound when
// the database's answer is lost: the row's confirm_token, written by the confirmation's paid
// update, tells afterwards whether this confirmation's update applied.
//
//   handler::Moved paid = handler::MoveOrder(deps.orders, no, token, 0, 1, [&] {
//     return deps.orders.mark_paid(no, "2.0.0", transactionID, token);
//   });
//   if (!paid.moved) ...  // paid.unknown: the outcome could not be told in time
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "options/confirm_deps.h"

namespace handler {

// What one of the confirmation's status updates did.
struct Moved {
  bool moved = false;    // this confirmation's update applied
  bool unknown = false;  // its answer was lost and the read-back ran out of time
  int64_t rows = 0;      // the count of the update that answered, for the failure line
  std::string error;     // the last failure's text, empty when there was none
};

// Runs update, a status update of the order from `from` to `to`. When its answer was lost (an
// error with the identity platform::mysql::ErrOutcomeUnknown) the row read back with
// orders.confirm_mark tells whether it applied: past `from`, it is at `to` with this token only
// when this confirmation moved it. While it still stands at `from` the update is sent again; a
// resend's count never decides alone (the first statement may still be held by the database and
// apply after it), only a resend that changed the row or the row read afterwards. The read-back
// runs until the row tells or deploy.paid_recheck_timeout runs out (pausing 200 ms after a
// failed read or resend), then gives unknown. Without a token nothing is read back: the lost
// answer is a failure.
Moved MoveOrder(const options::OrderStore& orders, std::string_view orderID, std::string_view token,
                int64_t from, int64_t to, const std::function<base::Result<int64_t>()>& update);

}  // namespace handler
