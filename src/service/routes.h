// The HTTP route table: one row per registration, binding a method and a path to a handler of
// src/handler. This is the one place of the service that names the handlers; a handler that is
// not written yet has no row, so its path is answered 404 until its row is added here.
//
//   {"POST", "/order/new/:app_id/:channel_id/:version/:region", handler::PayOrder},
//   {kAnyMethod, "/image/arrow", handler::ArrowHandler},
#pragma once

#include <string_view>
#include <vector>

#include "platform/http/server.h"

namespace service {

// The method of a row that answers every method.
inline constexpr std::string_view kAnyMethod = "";

struct Route {
  std::string_view method;  // "GET", "POST", or kAnyMethod
  std::string_view path;    // ":name" segments are path parameters the handler reads by name
  platform::http::Handler handler;
  // A route of the service's own operators and back ends (the handler admits only callers of
  // deploy.allowed_networks): its answers carry no cross-origin headers.
  bool internal = false;
};

// The service's rows in registration order.
const std::vector<Route>& Routes();

// Registers the rows on the server in their order.
void RegisterRoutes(platform::http::Server& server, const std::vector<Route>& routes);

}  // namespace service
