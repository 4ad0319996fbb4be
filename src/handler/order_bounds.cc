#include "handler/order_bounds.h"

#include <string>

#include "base/utf8.h"
#include "common/utils/utils.h"
#include "handler/ext_map.h"

namespace handler {

namespace {

constexpr const char* kPay = "pay_YYMM";
constexpr const char* kDiamond = "pay_diamond_YYMM";
// A TEXT column holds 65535 bytes; the friends-circle id is stored inside a serialize text that
// also carries the goods tag (at most 64 characters) and a few dozen bytes of framing.
constexpr size_t kTextBytes = 65535 - 512;

bool Fits(const TextBound& b, std::string_view text) {
  if (!base::ValidUTF8(text)) return false;
  if (b.max == 0) return true;
  return (b.bytes ? text.size() : base::RuneCount(text)) <= b.max;
}

}  // namespace

const std::vector<TextBound>& OrderTextBounds() {
  static const std::vector<TextBound> bounds = {
      {"type", kPay, "type", 32, false},
      {"version", kPay, "version", 32, false},
      {"region", kPay, "region", 32, false},
      {"region", kDiamond, "region", 32, false},
      {"udid", kPay, "devicecode", 128, false},
      {"ip", kPay, "ip", 64, false},
      {"min_from", kPay, "from", 64, false},
      {"from_type", kPay, "from_type", 32, false},
      {"goods", kPay, "goodstag", 64, false},
      {"goods", kDiamond, "goodstag", 64, false},
      {"target_goodstag", kDiamond, "target_goodstag", 64, false},
      {"data_value", kPay, "prop", kTextBytes, true},
      {"userid", "", "", 0, false},
  };
  return bounds;
}

std::optional<TextBound> OrderTextOutOfBounds(const ParmMap& parm) {
  for (const TextBound& b : OrderTextBounds()) {
    auto it = parm.find(b.key);
    if (it != parm.end() && !Fits(b, it->second)) return b;
  }
  // The extension fields reach the platform only, as protocol-buffer texts: valid UTF-8.
  for (const auto& [key, value] : GetExtMap(parm)) {
    if (!base::ValidUTF8(value)) {
      auto it = parm.find(key);
      const char* name = it != parm.end() ? it->first.c_str() : "ext";
      return TextBound{name, "", "", 0, false};
    }
  }
  return std::nullopt;
}

std::optional<int64_t> BuyNum(std::string_view text) {
  const int64_t n = common::utils::Atoi64(text);
  if (n < 1 || n > kMaxBuyNum) return std::nullopt;
  return n;
}

std::optional<ScaledExchange> ScaleExchange(const configs::GoodsConfig& target, int64_t n,
                                            options::PropMap items) {
  ScaledExchange out{.price = 0, .items = std::move(items)};
  if (__builtin_mul_overflow(target.Price, n, &out.price)) return std::nullopt;
  for (const configs::GoodsProp& p : target.Props) {
    if (__builtin_mul_overflow(p.Amount, n, &out.items[p.PropID])) return std::nullopt;
  }
  return out;
}

}  // namespace handler
