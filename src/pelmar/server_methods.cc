// The RPC server's method table: which methods of a receiver can be called, the registration of
// a service, and the lookup of a request's service.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/sprintf.h"
#include "pelmar/logger.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"

namespace pelmar {
namespace {

bool IsExportedMethodName(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

}  // namespace

std::map<std::string, methodType, std::less<>> suitableMethods(const Receiver& rcvr,
                                                               bool as_pointer, bool report) {
  std::map<std::string, methodType, std::less<>> methods;
  Logger& log = *GetLogger();
  for (const MethodDesc& m : rcvr.methods()) {
    if (!IsExportedMethodName(m.name)) continue;
    // A non-const member function is not in the method set of a receiver held by value.
    if (m.needs_pointer && !as_pointer) continue;
    if (m.in.size() != 4) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: method %q has %d input parameters; needs exactly four",
                   {m.name, m.in.size()});
      }
      continue;
    }
    if (!m.in[1].is_context) {
      if (report) {
        log.Errorf(
            "pelmar.suitableMethods: method %s must take the call context as its first "
            "parameter",
            {m.name});
      }
      continue;
    }
    const TypeDesc& arg = m.in[2];
    if (!arg.exported) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: argument type of method %q is not exported: %q",
                   {m.name, arg.name});
      }
      continue;
    }
    const TypeDesc& reply = m.in[3];
    if (!reply.is_pointer) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: reply type of method %q is not a pointer: %q",
                   {m.name, reply.name});
      }
      continue;
    }
    if (!reply.exported) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: reply type of method %q is not exported: %q",
                   {m.name, reply.name});
      }
      continue;
    }
    if (m.out.size() != 1) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: method %q has %d output parameters; needs exactly one",
                   {m.name, m.out.size()});
      }
      continue;
    }
    if (!m.out[0].is_error) {
      if (report) {
        log.Errorf("pelmar.suitableMethods: return type of method %q is %q, must be error",
                   {m.name, m.out[0].name});
      }
      continue;
    }
    methodType mt;
    mt.method = m;
    mt.ArgType = arg.name;
    mt.ReplyType = reply.name;
    mt.IsDummyReply = reply.is_dummy_reply;
    methods.emplace(m.name, std::move(mt));
  }
  return methods;
}

base::Status server::Register(std::any rcvr, const MetaData&) {
  const Receiver* r = std::any_cast<Receiver>(&rcvr);
  std::string name = info().Name;
  if (r != nullptr) {
    auto methods = suitableMethods(*r, r->by_pointer(), true);
    if (!methods.empty()) {
      auto svc = std::make_shared<service>();
      svc->name = name;
      svc->methods = std::move(methods);
      std::lock_guard lock(mu_);
      if (serviceMap_.contains(name)) {
        return base::Fail("pelmar.server.Register: service already defined: " + name);
      }
      serviceMap_.emplace(name, std::move(svc));
      return {};
    }
  }
  std::string text =
      "pelmar.server.Register: type " + name + " has no exported methods of suitable type";
  if (r != nullptr && !r->by_pointer() && !suitableMethods(*r, true, false).empty()) {
    text += " (hint: pass a pointer to value of that type)";
  }
  return base::Fail(text);
}

std::shared_ptr<const service> server::findService(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = serviceMap_.find(name);
  return it == serviceMap_.end() ? nullptr : it->second;
}

}  // namespace pelmar
