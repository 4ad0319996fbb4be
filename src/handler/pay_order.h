// Order placement over HTTP: turns a player's request to buy one goods into a pending order at
// the pay platform and a status-0 row of the month's order table, after every goods and
// purchase rule passed, and answers the order number, the platform's extension fields and the
// recharge-limit flag. Bound to POST and GET /order/new/:app_id/:channel_id/:version/:region and
// POST /place/order (parameters and the encrypted body in headers; answered with code/info).
#pragma once

#include "platform/http/server.h"

namespace handler {

// Every way out answers HTTP 200 with the status and message reached (120 "unknow" before any
// exit, a caught failure included): JSON, or for the pay types "wechatpc" and "alipaypc" the
// text form of the platform's Ext2 map as text/html.
void PayOrder(platform::http::Context& c);

}  // namespace handler
