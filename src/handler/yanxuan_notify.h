// The payment partner's notification: POST /yxpay/notify with the order number, the paid money
// and an MD5 signature made with the key the partner and the service share (deploy.partner_key).
// A notification whose signature holds runs the confirmation of handler/pm_pay.h inside the
// process with the transaction id "yanxuan"; the partner gets a plain-text answer, "success" or
// the reason of the failure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/http/server.h"

namespace handler {

// Handler of POST /yxpay/notify. Fields orderNo, money and sign come from the form (body or
// query) or from a JSON body, as the content type says; all three are required (money a whole
// number from 1 to 4294967295). Answers, always HTTP 200 in plain text: "缺少参数", the
// signature check's message ("验证签名失败" also while deploy.partner_key is not 32 hex digits,
// with an error line), the confirmation's error text, or "success".
void YanXuanNotify(platform::http::Context& c);

// The transaction id of a confirmation made from a partner notification.
inline constexpr const char* kPartnerTransactionID = "yanxuan";

// The signed text: the keys not in the excluded set ("sign"), sorted by their bytes, written
// key=value without encoding and joined with "&". The error is always empty.
std::pair<std::string, base::Status> JoinStr(const std::map<std::string, std::string>& params);
// The signature: MD5 of the signed text + "&key=" + key, 32 upper-case hex digits.
std::pair<std::string, base::Status> AddMd5(const std::map<std::string, std::string>& params,
                                            std::string_view key);
// Whether params' "sign" is the signature of params under key, compared without regard to case
// and in constant time; the message is empty, "加签失败" or "验证签名失败".
std::pair<bool, std::string> VerifyMd5(const std::map<std::string, std::string>& params,
                                       std::string_view key);

}  // namespace handler
