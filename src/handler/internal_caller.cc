#include "handler/internal_caller.h"

#include "common/logs/logs.h"
#include "configs/config.h"

namespace handler {

bool AllowInternalCaller(platform::http::Context& c) {
  if (configs::IsAllowedCaller(c.RemoteAddr())) return true;
  common::logs::Waringf("caller not allowed: %s %s %s", c.RemoteAddr(), c.Method(), c.Path());
  c.JSON(403, kCallerNotAllowedBody);
  return false;
}

}  // namespace handler
