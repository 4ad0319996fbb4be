#include "options/friend_delivery.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/utf8.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "configs/config.h"
#include "options/prop_delivery.h"
#include "payutils/utils.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/phpserialize/phpserialize.h"

namespace options {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{10};
// An answer longer than this is not the server's "success" and is cut in the failure record.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
constexpr size_t kAnswerInRecord = 200;

platform::http::Client& FriendClient() {
  static platform::http::Client client(
      platform::http::ClientOptions{.timeout = kDefaultTimeout, .max_body_bytes = kMaxAnswerBytes});
  return client;
}

// The friends-circle id as text: a PHP text unchanged, anything else in its default text form.
std::string IdText(const base::Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  return base::Text(v);
}

// The value of the VERIFY-HEADER header: "VERIFYSTRING=<v>;RANDOM=<random>;" with v = md5 of the
// first 16 hex digits of md5(md5(body) + secret + random).
std::string FriendVerifyHeader(std::string_view body, std::string_view secret,
                               std::string_view random) {
  const std::string a = payutils::Md5(body);
  const std::string b = payutils::Md5(a + std::string(secret) + std::string(random));
  return base::Sprintf("VERIFYSTRING=%s;RANDOM=%s;", payutils::Md5(b.substr(0, 16)), random);
}

}  // namespace

bool IsFriendGroupGoods(std::string_view tag) {
  return tag == "friend_group_1" || tag == "friend_group_2";
}

bool FriendDelivery(const dao::LogPayModel& logPay) {
  const std::string& no = logPay.OrderID;
  common::logs::Debug("test:", logPay.Prop);
  base::Result<base::Value> read = platform::phpserialize::Unserialize(logPay.Prop);
  if (!read || !read->AsMap()) {
    common::logs::Error(no, " 亲友圈商品解析失败！");
    RecordPropFail(logPay, "亲友圈商品解析失败！");
    return false;
  }
  const base::Value* entry = read->Find(logPay.GoodsTag);
  if (!entry) {
    RecordPropFail(logPay, "亲友圈商品缺少亲友圈ID");
    return false;
  }
  const std::string id = IdText(*entry);
  const configs::EntityDeploy deploy = configs::GetDeploy();
  // A request signed with a secret anyone could guess (the empty default above all) is not
  // sent: the order is recorded as not delivered instead.
  if (!configs::IsFriendSecret(deploy.FriendSecret)) {
    common::logs::Error(no, " deploy.friend_secret is not 8 letters and digits: delivery not sent");
    RecordPropFail(logPay, "亲友圈密钥未配置");
    return false;
  }

  // The values are escaped as form components before signing, so a player's text stays one
  // field of the form.
  const std::string body =
      platform::http::EncodeForm({{"goods", {logPay.GoodsTag}}, {"orderid", {id}}});
  const std::string random =
      payutils::Uniqid(std::to_string(payutils::GenerateRangeNum(1000, 9999)));
  platform::http::ClientRequest req{
      .method = "POST",
      .url = configs::GetFriendDomain(),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                  {"VERIFY-HEADER", FriendVerifyHeader(body, deploy.FriendSecret, random)}},
      .body = body,
      .timeout = deploy.PeerHTTPTimeout > 0
                     ? std::chrono::milliseconds(std::chrono::seconds(deploy.PeerHTTPTimeout))
                     : std::chrono::milliseconds(kDefaultTimeout),
  };
  base::Result<platform::http::ClientResponse> resp = FriendClient().Do(req);
  if (!resp) {
    common::logs::Error(common::logs::Outside(resp.error().Text()));
    RecordPropFail(logPay, "亲友圈请求失败: " + resp.error().Text());
    return false;
  }
  if (resp->body != "success") {
    common::logs::Error("亲友圈返回错误:", common::logs::Outside(resp->body), " 亲友圈ID:", id,
                        " 订单ID:", no);
    RecordPropFail(logPay, "亲友圈返回错误: " + base::RunePrefix(resp->body, kAnswerInRecord));
    return false;
  }
  return true;
}

}  // namespace options
