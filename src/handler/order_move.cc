#include "handler/order_move.h"

#include <chrono>
#include <thread>

#include "common/logs/logs.h"
#include "configs/config.h"
#include "platform/mysql/pool.h"

namespace handler {

Moved MoveOrder(const options::OrderStore& orders, std::string_view orderID, std::string_view token,
                int64_t from, int64_t to, const std::function<base::Result<int64_t>()>& update) {
  namespace logs = common::logs;
  base::Result<int64_t> done = update();
  if (done) return {.moved = *done > 0, .unknown = false, .rows = *done, .error = {}};
  if (!done.error().Is(platform::mysql::ErrOutcomeUnknown()) || token.empty()) {
    return {.moved = false, .unknown = false, .rows = 0, .error = done.error().Text()};
  }
  logs::Error(orderID, ",订单状态更新结果未知,重新读取订单:", done.error().Text());
  std::string last = done.error().Text();
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::seconds(configs::GetDeploy().PaidRecheckTimeout);
  for (;;) {
    bool answered = false;
    if (base::Result<dao::LogPayModel::ConfirmState> mark = orders.confirm_mark(orderID); !mark) {
      last = mark.error().Text();
    } else if (mark->status != from) {
      return {.moved = mark->status == to && mark->token == token,
              .unknown = false,
              .rows = 0,
              .error = {}};
    } else if (base::Result<int64_t> again = update(); !again) {
      last = again.error().Text();
    } else if (*again > 0) {
      return {.moved = true, .unknown = false, .rows = *again, .error = {}};
    } else {
      answered = true;  // nothing changed: the row, read at once, tells why
    }
    if (std::chrono::steady_clock::now() >= until) break;
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  logs::Error(orderID, ",订单状态更新结果仍未知,需核对订单,confirm_token:", token);
  return {.moved = false, .unknown = true, .rows = 0, .error = last};
}

}  // namespace handler
