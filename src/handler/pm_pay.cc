#include "handler/pm_pay.h"

namespace handler {

base::Status PmPay::Callback(const base::Context&, const paysdk::protocol::VerifyOrder*,
                             paysdk::protocol::ReplyCommon*) const {
  return base::Fail("callback not available");
}

}  // namespace handler
