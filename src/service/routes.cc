#include "service/routes.h"

#include "handler/customer_query.h"
#include "handler/good_times.h"
#include "handler/goods_publish.h"
#include "handler/operator.h"
#include "handler/pay_order.h"
#include "handler/pay_pages.h"
#include "handler/yanxuan_notify.h"

namespace service {

// The table in its registration order. Rows are added as their handlers are written:
//   POST  /order/new/:app_id/:channel_id/:version/:region  PayOrder
//   GET   /order/new/:app_id/:channel_id/:version/:region  PayOrder
//   POST  /goods/times/:app_id/:channel_id/:version/:region  GoodTimes
//   POST  /place/order          PayOrder
//   POST  /qrcode/pay/:app_id   QrcCode
//   GET   /pay/link             LinkHandler
//   GET   /open/:dorun          Open
//   GET   /goods/load           HandlerLoadGoods
//   GET   /goodsload/redis      ActionLoad
//   GET   /fishconfig/redis     FishConfigRedis
//   GET   /goods/redis          GoodsConfigRedis
//   POST  /yxpay/notify         YanXuanNotify
//   POST  /customer/query       CustomerQuery
//   GET   /index/redis          HandleRedis
//   GET   /test/order           TestPayOrder
//   any   /image/arrow          ArrowHandler
//   any   /image/tips           TipsHandler
//   any   /image/menu           MenuHandler
// Rows marked kInternal are the operator, customer-service and publishing routes.
const std::vector<Route>& Routes() {
  constexpr bool kInternal = true;
  static const std::vector<Route> routes = {
      {"POST", "/order/new/:app_id/:channel_id/:version/:region", handler::PayOrder},
      {"GET", "/order/new/:app_id/:channel_id/:version/:region", handler::PayOrder},
      {"POST", "/goods/times/:app_id/:channel_id/:version/:region", handler::GoodTimes},
      {"POST", "/place/order", handler::PayOrder},
      {"POST", "/qrcode/pay/:app_id", handler::QrcCode},
      {"GET", "/pay/link", handler::LinkHandler},
      {"GET", "/open/:dorun", handler::Open},
      {"GET", "/goods/load", handler::HandlerLoadGoods, kInternal},
      {"GET", "/goodsload/redis", handler::ActionLoad, kInternal},
      {"GET", "/fishconfig/redis", handler::FishConfigRedis, kInternal},
      {"GET", "/goods/redis", handler::GoodsConfigRedis, kInternal},
      {"POST", "/yxpay/notify", handler::YanXuanNotify},
      {"POST", "/customer/query", handler::CustomerQuery, kInternal},
      {"GET", "/index/redis", handler::HandleRedis, kInternal},
      {"GET", "/test/order", handler::TestPayOrder, kInternal},
      {kAnyMethod, "/image/arrow", handler::ArrowHandler},
      {kAnyMethod, "/image/tips", handler::TipsHandler},
      {kAnyMethod, "/image/menu", handler::MenuHandler},
  };
  return routes;
}

void RegisterRoutes(platform::http::Server& server, const std::vector<Route>& routes) {
  for (const Route& r : routes) {
    if (r.method == kAnyMethod) {
      server.Any(r.path, r.handler);
    } else {
      server.Handle(r.method, r.path, r.handler);
    }
  }
}

}  // namespace service
