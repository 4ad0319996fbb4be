// The gate of the routes only the service's own operators and back ends may use (goods
// publishing, customer service, the operator endpoints): the peer's address must lie in one of
// the networks of deploy.allowed_networks.
//
//   void CustomerQuery(platform::http::Context& c) {
//     if (!AllowInternalCaller(c)) return;  // answered 403
#pragma once

#include "platform/http/server.h"

namespace handler {

// The body of the refusal.
inline constexpr char kCallerNotAllowedBody[] = R"({"status":403,"msg":"caller not allowed"})";

// True when the connection's peer (not a forwarding header, which the caller writes itself) is
// in the allowed networks. Otherwise answers 403 with kCallerNotAllowedBody, writes one warning
// line with the peer's address and the path, and gives false.
bool AllowInternalCaller(platform::http::Context& c);

}  // namespace handler
