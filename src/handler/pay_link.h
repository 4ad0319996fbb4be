// The pay links of an order reply: for a WeChat payment inside a mobile web page the platform's
// callback address gains a redirect to the brand's open page (which opens the game app again
// once paid), and for brand 3's official-account payments the whole address is wrapped in the
// pay link that keeps the payment out of the in-app browser.
//
//   handler::detailReply(reply, parm);  // reply.ext()["callbackurl"] rewritten for "wechath5"
#pragma once

#include <cstdint>
#include <string>

#include "handler/working_set.h"
#include "paysdk/protocol/pay.h"

namespace handler {

// For "type" "wechath5" only: appends "&redirect_url=" and the brand's open link (on the brand's
// pay host of the deploy section, product id from "productid") to the reply's Ext entry
// "callbackurl" (created when absent); with "is_wechatpub" exactly "1" and brand 3 the result
// becomes "http://<brand 3 host>/pay/link?url=" followed by its standard Base64.
void detailReply(paysdk::protocol::ReplyOrder& reply, const ParmMap& parmMap);

// The open link of a brand for a product: "http://<host>/open/<prefix><id>?n=<prefix><id>"
// (brand 3 with a slash before the query), its query written back in form encoding.
std::string OpenLink(int64_t brandID, const std::string& productID);

}  // namespace handler
