// Bounds of what a client may ask for in an order, checked before the pay platform is asked to
// hold it: every client text that reaches the order row or the platform fits its column (length
// in characters, valid UTF-8), and the quantity of a diamond exchange is small enough that no
// price or amount multiplied by it can overflow. An order the platform holds must never fail to
// be stored because of what the client sent.
//
//   if (std::optional<handler::TextBound> bad = handler::OrderTextOutOfBounds(parm)) exit(123);
//   std::optional<int64_t> n = handler::BuyNum(parm["buy_num"]);        // none: exit 130
//   auto scaled = handler::ScaleExchange(target, *n, targetPropMap);    // none: exit 130
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "configs/goods.h"
#include "handler/working_set.h"
#include "options/order_maps.h"

namespace handler {

// The largest quantity of one diamond exchange.
inline constexpr int64_t kMaxBuyNum = 1000;

// A working-set key whose text is stored in a column: at most `max` characters (bytes when
// `bytes` is set, for TEXT columns) and valid UTF-8. A column of none ("") is a text the pay
// platform receives without a column: only its UTF-8 is checked.
struct TextBound {
  const char* key;
  const char* table;   // "pay_YYMM", "pay_diamond_YYMM" or ""
  const char* column;  // "" with table ""
  size_t max;
  bool bytes;
};

// The bounds of the order row and the diamond sub-order, one per column a key reaches.
const std::vector<TextBound>& OrderTextBounds();

// The first bound that a text of the working set breaks (absent keys break none), also checking
// the pay-type extension fields that travel to the pay platform (GetExtMap) for UTF-8.
std::optional<TextBound> OrderTextOutOfBounds(const ParmMap& parm);

// The exchange quantity of a buy_num text: an integer from 1 to kMaxBuyNum, else none.
std::optional<int64_t> BuyNum(std::string_view text);

// What n of the target goods cost and give: n times its price, and items with every item of the
// goods set to n times its amount (others kept). None when a product overflows.
struct ScaledExchange {
  int64_t price = 0;
  options::PropMap items;
};
std::optional<ScaledExchange> ScaleExchange(const configs::GoodsConfig& target, int64_t n,
                                            options::PropMap items);

}  // namespace handler
