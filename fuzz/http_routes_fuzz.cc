// Requests on the service's own route table: the route match and path parameters of every row,
// the request logger, and the form, query, header and body reading the handlers do. The
// handlers that answer without a store (pay pages, images, the partner notification, which
// stops at its signature) run as they are; the others, which would wait for MySQL or Redis,
// are stood in for by a handler that reads the request as they do. The input is the method, a
// line feed, the target, a line feed, the content type, a line feed and the body.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "handler/working_set.h"
#include "platform/http/exchange.h"
#include "platform/http/server.h"
#include "service/routes.h"

namespace {

namespace http = platform::http;

void ReadLikeAHandler(http::Context& c) {
  for (const auto& [name, value] : c.Params()) (void)c.Param(name);
  (void)c.FormValues();
  (void)c.PostFormValues();
  (void)c.Query("userid");
  (void)c.GetPostForm("request_authcode_body");
  (void)c.ClientIP();
  (void)c.BindingKind();
  c.JSON(200, R"({"status":0})");
}

const http::detail::Router& Routes() {
  static const http::detail::Router* r = [] {
    const std::set<std::string_view> storeless = {
        "/open/:dorun", "/pay/link",   "/qrcode/pay/:app_id", "/yxpay/notify",
        "/image/arrow", "/image/tips", "/image/menu"};
    auto* router = new http::detail::Router;
    for (const service::Route& row : service::Routes()) {
      router->Add(row.method, row.path,
                  storeless.contains(row.path) ? row.handler : http::Handler(ReadLikeAHandler));
    }
    return router;
  }();
  return *r;
}

const std::vector<http::Handler>& Middleware() {
  static const std::vector<http::Handler> m = {
      http::RequestLogger([](std::string_view) {}, handler::SecretKey)};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  http::detail::Exchange ex;
  ex.method = std::string(fuzz::NextLine(in));
  ex.target = std::string(fuzz::NextLine(in));
  ex.headers["Content-Type"] = {std::string(fuzz::NextLine(in))};
  ex.headers["X-Forwarded-For"] = {ex.target};
  ex.body = std::string(in);
  ex.remote_addr = "127.0.0.1:40000";
  http::detail::SplitTarget(ex.target, ex.path, ex.raw_query);
  http::detail::Serve(ex, Middleware(), Routes());
  FUZZ_CHECK(ex.status >= 100 && ex.status <= 599);
  return 0;
}
