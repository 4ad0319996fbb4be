#include "handler/yanxuan_notify.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/record.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "common/logs/logs.h"
#include "configs/config.h"
#include "handler/pm_pay.h"
#include "handler/working_set.h"
#include "paysdk/protocol/pay.h"
#include "payutils/utils.h"

namespace handler {
namespace {

constexpr const char* kMissingParams = "缺少参数";
constexpr const char* kSignFailed = "加签失败";
constexpr const char* kVerifyFailed = "验证签名失败";

// The keys left out of the signed text.
const std::set<std::string, std::less<>>& Exclude() {
  static const std::set<std::string, std::less<>> keys = {"sign"};
  return keys;
}

// The notification's fields.
struct NotifyParm {
  std::string OrderNo;
  int64_t Price = 0;
  std::string Sign;

  static const base::FieldTable<NotifyParm>& Fields() {
    static const base::FieldTable<NotifyParm> t{
        "NotifyParm",
        {
            {&NotifyParm::OrderNo, "OrderNo", {.json = "orderNo"}},
            {&NotifyParm::Price, "Price", {.json = "money"}},
            {&NotifyParm::Sign, "Sign", {.json = "sign"}},
        },
    };
    return t;
  }
};

// The fields from a JSON body or from the form (body fields, then the query); none when one is
// missing, empty, zero, or not of its kind. A money that a 32-bit price cannot carry is refused
// too: cut to its low bits it could equal another amount.
std::optional<NotifyParm> Bind(platform::http::Context& c) {
  NotifyParm p;
  if (c.BindingKind() == platform::http::Binding::kJson) {
    if (!base::DecodeJson(c.Body(), p)) return std::nullopt;
  } else {
    p.OrderNo = c.GetForm("orderNo").value_or("");
    p.Sign = c.GetForm("sign").value_or("");
    std::string money = c.GetForm("money").value_or("");
    if (!money.empty()) {
      std::optional<int64_t> v = base::ParseInt64(money);
      if (!v) return std::nullopt;
      p.Price = *v;
    }
  }
  if (p.OrderNo.empty() || p.Sign.empty() || p.Price == 0) return std::nullopt;
  if (p.Price < 0 || p.Price > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return p;
}

}  // namespace

// For money 100, orderNo A1 and a sign, the result is "money=100&orderNo=A1". The separator
// depends on text already written, so a skipped key leaves no stray "&".
std::pair<std::string, base::Status> JoinStr(const std::map<std::string, std::string>& params) {
  std::string text;
  for (const auto& [key, value] : params) {  // std::map: ascending by bytes
    if (Exclude().contains(key)) continue;
    if (!text.empty()) text += '&';
    text += key;
    text += '=';
    text += value;
  }
  return {text, {}};
}

std::pair<std::string, base::Status> AddMd5(const std::map<std::string, std::string>& params,
                                            std::string_view key) {
  auto [text, st] = JoinStr(params);
  if (!st) return {"", st};
  // The key goes last, after the sorted fields, and is not sorted among them.
  std::string digest = payutils::Md5(text + "&key=" + std::string(key));
  for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return {digest, {}};
}

std::pair<bool, std::string> VerifyMd5(const std::map<std::string, std::string>& params,
                                       std::string_view key) {
  auto [sign, st] = AddMd5(params, key);
  if (!st) return {false, kSignFailed};
  auto got = params.find("sign");
  if (base::ConstantTimeEqual(base::AsciiLower(got == params.end() ? "" : got->second),
                              base::AsciiLower(sign))) {
    return {true, ""};
  }
  common::logs::Infof("验证签名失败 failed:%+v", base::Value(Masked(params)));
  return {false, kVerifyFailed};
}

void YanXuanNotify(platform::http::Context& c) {
  std::optional<NotifyParm> p = Bind(c);
  if (!p) return c.String(200, kMissingParams);
  const std::map<std::string, std::string> params = {
      {"orderNo", p->OrderNo}, {"money", std::to_string(p->Price)}, {"sign", p->Sign}};
  // A key anyone could guess (the empty default above all) would let anyone sign: without a key
  // of the partner's form nothing is confirmed.
  const std::string key = configs::GetDeploy().PartnerKey;
  if (!configs::IsPartnerKey(key)) {
    common::logs::Error(
        "[YanXuanNotify] deploy.partner_key is not 32 hex digits: notification refused");
    return c.String(200, kVerifyFailed);
  }
  if (auto [ok, msg] = VerifyMd5(params, key); !ok) return c.String(200, msg);
  paysdk::protocol::VerifyOrder verify;
  verify.set_orderno(p->OrderNo);
  verify.set_transactionid(kPartnerTransactionID);
  verify.set_price(static_cast<uint32_t>(p->Price));
  verify.set_status(0);
  paysdk::protocol::ReplyCommon reply;
  if (base::Status st = PmPay{}.Callback(base::Context::Background(), &verify, &reply); !st) {
    return c.String(200, st.error().Text());
  }
  c.String(200, "success");
}

}  // namespace handler
