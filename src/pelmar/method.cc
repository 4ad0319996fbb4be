/*
 * Turns type names into readable form and decides from the last part of a name whether it counts
 * as exported.
 */
#include "pelmar/method.h"

#include <cxxabi.h>

#include <cstdlib>

namespace pelmar::detail {

std::string Demangle(const std::type_info& t) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

bool IsExportedName(std::string_view name) {
  if (name.starts_with("std::")) return true;
  // Drop a trailing template argument list, then every enclosing scope.
  if (name.ends_with('>')) {
    // The arguments must go before the scopes because they may hold "::" themselves:
    // app::Box<std::map<int, int>> has to become app::Box and then Box, not map<int, int>>.
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++depth;
      if (name[i] == '<' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  if (size_t scope = name.rfind("::"); scope != std::string_view::npos) {
    name = name.substr(scope + 2);
  }
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

}  // namespace pelmar::detail
