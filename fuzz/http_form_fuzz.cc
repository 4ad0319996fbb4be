// The HTTP layer's parsing of what a client sends: the request target (path and query), the
// percent-decoding of path segments and the route match, and the form body. The input is the
// target, a line feed, a content type, a line feed and the body.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/http/exchange.h"
#include "platform/http/server.h"
#include "platform/http/url.h"

namespace {

namespace http = platform::http;

const http::detail::Router& Routes() {
  static const http::detail::Router* r = [] {
    auto* router = new http::detail::Router;
    const http::Handler none = [](http::Context&) {};
    router->Add("GET", "/open/:dorun", none);
    router->Add("POST", "/pay/:channel/notify/:app", none);
    router->Add("", "/health", none);
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  http::detail::Exchange ex;
  ex.method = "POST";
  ex.target = std::string(fuzz::NextLine(in));
  ex.headers["Content-Type"] = {std::string(fuzz::NextLine(in))};
  ex.headers["X-Forwarded-For"] = {ex.target};
  ex.body = std::string(in);
  ex.remote_addr = "[::1]:8080";
  http::detail::SplitTarget(ex.target, ex.path, ex.raw_query);
  http::detail::Router::Match m = Routes().Find(ex.method, ex.path);
  ex.params = m.params;
  (void)http::PathUnescape(ex.path);
  for (const auto& [name, values] : http::ParseQuery(ex.body)) {
    // Every parsed value escapes to a text that parses back to it.
    for (const std::string& v : values) {
      http::Values back = http::ParseQuery(http::QueryEscape(name) + "=" + http::QueryEscape(v));
      FUZZ_CHECK(back.size() == 1 && back.begin()->first == name &&
                 back.begin()->second.size() == 1 && back.begin()->second[0] == v);
    }
  }
  http::Context c(ex, {});
  (void)c.FormValues();
  (void)c.GetQuery("n");
  (void)c.GetPostForm("sign");
  (void)c.ClientIP();
  (void)c.BindingKind();
  return 0;
}
